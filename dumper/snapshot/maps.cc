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
#include "snapshot/snapshot.h"

namespace {

constexpr size_t MAPS_LINE_SIZE = 512;

// One line (or the first piece of an overlong one) into an entry. STATUS_NOT_FOUND: not a map line.
StatusCode parse_line(char* line, MapEntry** out) {
  MapsLine fields;
  RETURN_IF_FAILED(maps_line_parse(line, &fields));
  const char* perms = fields.perms;
  char* name = trim_space(fields.name);
  MapEntry* entry = static_cast<MapEntry*>(calloc(1, sizeof(MapEntry)));
  if (entry == nullptr) return STATUS_NO_MEMORY;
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
    entry->name = strdup(name);
    if (entry->name == nullptr) {
      free(entry);
      return STATUS_NO_MEMORY;
    }
  }
  *out = entry;
  return STATUS_OK;
}

}  // namespace

StatusCode maps_line_parse(char* line, MapsLine* out) {
  unsigned long start = 0, end = 0, offset = 0;
  out->perms[0] = '\0';
  // -1 until the scan has really reached the end of the inode field: sscanf may return 4 before that.
  int name_at = -1;
  if (sscanf(line, "%lx-%lx %4s %lx %*x:%*x %*d%n", &start, &end, out->perms, &offset, &name_at) != 4 ||
      name_at < 0) {
    return STATUS_NOT_FOUND;
  }
  out->start = start;
  out->end = end;
  out->offset = offset;
  out->name = line + name_at;
  return STATUS_OK;
}

bool maps_line_has_range(const char* line) {
  unsigned long start = 0, end = 0;
  return sscanf(line, "%lx-%lx", &start, &end) == 2;
}

MapList* map_list_create(int32_t pid) {
  MapList* list = static_cast<MapList*>(calloc(1, sizeof(MapList)));
  if (list == nullptr) return nullptr;
  list->first = nullptr;
  list->last = nullptr;
  list->pid = pid;
  return list;
}

StatusCode map_list_load_path(MapList* list, const char* path) {
  if (list == nullptr || path == nullptr) return STATUS_INVALID_ARG;
  char line[MAPS_LINE_SIZE];
  LineReader reader;
  RETURN_IF_FAILED(line_reader_open(&reader, path, line, sizeof line));
  // Only the first piece of an overlong line keeps the start of the name; the rest of that line is
  // dropped, whatever it looks like (a long path may well contain text that parses as a map line).
  StatusCode status = STATUS_OK;
  while (line_reader_next_line(&reader)) {
    MapEntry* entry = nullptr;
    StatusCode parsed = parse_line(line, &entry);
    if (parsed == STATUS_NOT_FOUND) continue;
    if (parsed != STATUS_OK) {
      status = parsed;
      break;
    }
    list_append(&list->first, &list->last, entry);
  }
  line_reader_close(&reader);
  return status;
}

MapEntry* find_map(const MapList* maps, uint64_t address) {
  if (maps == nullptr) return nullptr;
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
