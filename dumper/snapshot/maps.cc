// /proc/PID/maps into the map list.
#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/dlog.h"
#include "common/list.h"
#include "output/output.h"
#include "snapshot/line_reader.h"
#include "snapshot/proc_parse.h"
#include "snapshot/snapshot.h"

// Storage of a loaded list: its entries and names are carved out of blocks that go only with the
// list (in the dumper, never), so that thousands of maps cost a few allocations.
struct MapBlock {
  MapBlock* next;
  size_t used;
  size_t size;
};

namespace {

constexpr size_t MAPS_LINE_SIZE = 512;
constexpr size_t MAP_BLOCK_SIZE = 64 * 1024 - sizeof(MapBlock);
constexpr size_t MAP_ALIGN = 8;
static_assert(sizeof(MapBlock) % MAP_ALIGN == 0, "block contents must stay aligned");

// The fields of sscanf's "%lx-%lx %4s %lx %*x:%*x %*d%n", read by one chain of calls that fails
// as a whole: each takes the position after the previous field (scan_number's way) and passes a
// null position on.
const char* scan_decimal(const char* p) {
  uint64_t unused;
  return scan_number(p, 10, &unused);
}

// Up to size - 1 characters that are not white space.
const char* scan_word(const char* p, char* out, size_t size) {
  if (p == nullptr) return nullptr;
  p = skip_space(p);
  size_t n = 0;
  while (n < size - 1 && p[n] != '\0' && !is_c_space(p[n])) {
    out[n] = p[n];
    ++n;
  }
  out[n] = '\0';
  return n > 0 ? p + n : nullptr;
}

const char* scan_literal(const char* p, char c) { return p != nullptr && *p == c ? p + 1 : nullptr; }

// The fields as the kernel writes them, each one right after a single separator, read without the
// general chain: true only for a line that the chain reads the same (no blank to skip, no sign,
// no 0x, no number that overflows), the others go to it.
bool fields_as_written(char* line, MapsLine* out) {
  uint64_t start, end, offset, unused;
  const char* p = plain_digits<16>(line, &start);
  if (p == nullptr || *p != '-') return false;
  p = plain_digits<16>(p + 1, &end);
  if (p == nullptr || *p != ' ') return false;
  const char* const perms = p + 1;
  for (int i = 0; i < 4; ++i) {
    if (perms[i] == '\0' || is_c_space(perms[i])) return false;
  }
  if (perms[4] != ' ') return false;
  p = plain_digits<16>(perms + 5, &offset);
  if (p == nullptr || *p != ' ') return false;
  p = plain_digits<16>(p + 1, &unused);
  if (p == nullptr || *p != ':') return false;
  p = plain_digits<16>(p + 1, &unused);
  if (p == nullptr || *p != ' ') return false;
  p = plain_digits<10>(p + 1, &unused);
  if (p == nullptr) return false;
  memcpy(out->perms, perms, 4);
  out->perms[4] = '\0';
  out->start = start;
  out->end = end;
  out->offset = offset;
  out->name = line + (p - line);
  return true;
}

void* block_take(MapList* list, size_t size) {
  size = (size + MAP_ALIGN - 1) & ~(MAP_ALIGN - 1);
  MapBlock* block = list->blocks;
  if (block == nullptr || block->size - block->used < size) {
    const size_t bytes = size > MAP_BLOCK_SIZE ? size : MAP_BLOCK_SIZE;
    block = static_cast<MapBlock*>(malloc(sizeof(MapBlock) + bytes));
    if (block == nullptr) return nullptr;
    block->next = list->blocks;
    block->used = 0;
    block->size = bytes;
    list->blocks = block;
  }
  void* at = reinterpret_cast<char*>(block + 1) + block->used;
  block->used += size;
  return at;
}

// One line (or the first piece of an overlong one) into an entry. STATUS_NOT_FOUND: not a map line.
StatusCode parse_line(MapList* list, char* line, MapEntry** out) {
  MapsLine fields;
  RETURN_IF_FAILED(maps_line_parse(line, &fields));
  const char* perms = fields.perms;
  char* name = trim_space(fields.name);
  MapEntry* entry = static_cast<MapEntry*>(block_take(list, sizeof(MapEntry)));
  if (entry == nullptr) return STATUS_NO_MEMORY;
  memset(entry, 0, sizeof *entry);
  entry->start = fields.start;
  entry->end = fields.end;
  entry->offset = fields.offset;
  if (perms[0] == 'r') entry->flags |= MAP_READ;
  if (perms[0] != '\0' && perms[1] == 'w') entry->flags |= MAP_WRITE;
  if (perms[0] != '\0' && perms[1] != '\0' && perms[2] == 'x') entry->flags |= MAP_EXEC;
  if (name != nullptr && name[0] != '\0') {
    if (strncmp(name, "/dev/", 5) == 0 && strncmp(name + 5, "ashmem/", 7) != 0) {
      entry->flags |= MAP_DEVICE;
    }
    const size_t length = strlen(name);
    entry->name = static_cast<char*>(block_take(list, length + 1));
    if (entry->name == nullptr) return STATUS_NO_MEMORY;
    memcpy(entry->name, name, length + 1);
  }
  *out = entry;
  return STATUS_OK;
}

// The index holds the list as it is now: nothing was appended or put before it since.
bool index_is_current(const MapList* maps) {
  return maps->index_count > 0 && maps->index[0] == maps->first &&
         maps->index[maps->index_count - 1] == maps->last;
}

// The kernel lists the maps sorted and apart; only such a list gets an index to search.
void build_index(MapList* list) {
  list->index = nullptr;
  list->index_count = 0;
  uint64_t count = 0;
  for (const MapEntry* map = list->first; map != nullptr; map = map->next) {
    if (map->start > map->end) return;
    if (map->prev != nullptr && map->prev->end > map->start) return;
    count++;
  }
  if (count == 0) return;
  MapEntry** index = static_cast<MapEntry**>(block_take(list, count * sizeof(MapEntry*)));
  if (index == nullptr) return;  // find_map then walks the list
  uint64_t i = 0;
  for (MapEntry* map = list->first; map != nullptr; map = map->next) index[i++] = map;
  list->index = index;
  list->index_count = count;
}

}  // namespace

StatusCode maps_line_parse(char* line, MapsLine* out) {
  if (fields_as_written(line, out)) return STATUS_OK;
  out->perms[0] = '\0';
  uint64_t start = 0, end = 0, offset = 0, unused = 0;
  const char* p = scan_number(line, 16, &start);
  p = scan_number(scan_literal(p, '-'), 16, &end);
  p = scan_word(p, out->perms, sizeof out->perms);
  p = scan_number(p, 16, &offset);
  p = scan_number(scan_literal(scan_number(p, 16, &unused), ':'), 16, &unused);
  p = scan_decimal(p);
  if (p == nullptr) return STATUS_NOT_FOUND;
  out->start = start;
  out->end = end;
  out->offset = offset;
  out->name = line + (p - line);
  return STATUS_OK;
}

bool maps_line_reads_range(const char* line) {
  uint64_t start = 0, end = 0;
  return scan_number(scan_literal(scan_number(line, 16, &start), '-'), 16, &end) != nullptr;
}

MapList* map_list_create(int32_t pid) {
  MapList* list = static_cast<MapList*>(calloc(1, sizeof(MapList)));
  if (list == nullptr) return nullptr;
  list->pid = pid;
  return list;
}

void map_list_free(MapList* list) {
  if (list == nullptr) return;
  for (MapBlock* block = list->blocks; block != nullptr;) {
    MapBlock* next = block->next;
    free(block);
    block = next;
  }
  free(list);
}

StatusCode map_list_load_path(MapList* list, const char* path) {
  if (list == nullptr || path == nullptr) return STATUS_INVALID_ARG;
  char line[MAPS_LINE_SIZE];
  LineReader reader;
  RETURN_IF_FAILED(line_reader_open(&reader, path, line, sizeof line));
  // Only the first piece of an overlong line keeps the start of the name; the rest of that line is
  // dropped, whatever it looks like (a long path may well contain text that parses as a map line).
  StatusCode status = STATUS_OK;
  for (char* text; (text = line_reader_next_text(&reader)) != nullptr;) {
    MapEntry* entry = nullptr;
    StatusCode parsed = parse_line(list, text, &entry);
    if (parsed == STATUS_NOT_FOUND) continue;
    if (parsed != STATUS_OK) {
      status = parsed;
      break;
    }
    list_append(&list->first, &list->last, entry);
  }
  line_reader_close(&reader);
  build_index(list);
  return status;
}

MapEntry* find_map(const MapList* maps, uint64_t address) {
  if (maps == nullptr) return nullptr;
  if (index_is_current(maps)) {
    // The last entry that starts at or below the address is the only one that can hold it.
    uint64_t low = 0, high = maps->index_count;
    while (low < high) {
      const uint64_t middle = low + (high - low) / 2;
      if (maps->index[middle]->start <= address) {
        low = middle + 1;
      } else {
        high = middle;
      }
    }
    if (low == 0) return nullptr;
    MapEntry* map = maps->index[low - 1];
    return address < map->end ? map : nullptr;
  }
  for (MapEntry* map = maps->first; map != nullptr; map = map->next) {
    if (map->start <= address && address < map->end) return map;
  }
  return nullptr;
}

void snapshot_load_maps(ProcessSnapshot* snapshot) {
  MapList* list = map_list_create(snapshot->pid);
  snapshot->maps = list;
  if (list == nullptr) {
    DLOG_ERROR("PROCESS: create maps failed, errno=%d", STATUS_NO_MEMORY);
    return;
  }
  char path[512];
  snapshot_proc_path(snapshot, "maps", path, sizeof path);
  StatusCode status = map_list_load_path(list, path);
  if (status != STATUS_OK) DLOG_ERROR("PROCESS: create maps failed, errno=%d", status);
}
