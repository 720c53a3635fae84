// Every map of the crashed process, with the load bias of the ones bound during this run.
#include <stdio.h>
#include <string.h>

#include "common/deadline.h"
#include "elf/elf.h"
#include "output/output.h"
#include "record/record.h"
#include "record/record_text.h"

static int hex_digits(uint64_t value) {
  int digits = 1;
  while (value >>= 4) ++digits;
  return digits;
}

// A line assembled as a LineBuffer of that size would hold it, without printf: thousands of maps
// made printf the section's whole cost.
struct MapLine {
  char text[1024];
  size_t length;  // what the whole line would take
};

static void put(MapLine* line, const char* bytes, size_t count) {
  const size_t room = sizeof line->text - 1;
  if (line->length < room) {
    const size_t n = count < room - line->length ? count : room - line->length;
    memcpy(line->text + line->length, bytes, n);
  }
  line->length += count;
}

static void put_char(MapLine* line, char c) { put(line, &c, 1); }

// printf's %0*lx (pad '0') or %*lx (pad ' ').
static void put_hex(MapLine* line, uint64_t value, int width, char pad) {
  char digits[16];
  int n = 0;
  do {
    digits[n++] = "0123456789abcdef"[value & 0xf];
    value >>= 4;
  } while (value != 0);
  for (int i = n; i < width; ++i) put_char(line, pad);
  char text[16];
  for (int i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
  put(line, text, static_cast<size_t>(n));
}

StatusCode write_memory_map(const MapList* maps, int fd) {
  const MapEntry* first = maps != nullptr ? maps->first : nullptr;
  uint64_t largest_offset = 0, largest_size = 0;
  for (const MapEntry* map = first; map != nullptr; map = map->next) {
    if (map->offset > largest_offset) largest_offset = map->offset;
    if (map->end - map->start > largest_size) largest_size = map->end - map->start;
  }
  const int offset_width = hex_digits(largest_offset);
  const int size_width = hex_digits(largest_size);

  RETURN_IF_FAILED(write_str(fd, "memory map:\n"));
  uint64_t total = 0;
  uint64_t skipped = 0;
  for (const MapEntry* map = first; map != nullptr; map = map->next) {
    // Past the mark only the sizes are still added up: the total stays that of every map.
    if (skipped != 0 || deadline_passed(DEADLINE_MEMORY_MAP_MS)) {
      skipped++;
      total += map->end - map->start;
      continue;
    }
    char bias[64] = "";
    if (map->elf != nullptr && map->elf->load_bias != 0) {
      snprintf(bias, sizeof bias, " (load bias 0x%lx)", static_cast<unsigned long>(map->elf->load_bias));
    }
    const char* name = "";
    if (map->name != nullptr) {
      const MapEntry* previous = map->prev;
      const bool repeated = previous != nullptr && previous->name != nullptr &&
                            strcmp(previous->name, map->name) == 0;
      name = repeated && bias[0] == '\0' ? ">" : map->name;
    }
    const uint64_t size = map->end - map->start;
    // "    %016lx-%016lx %c%c%c %*lx %*lx %s%s\n", the name escaped
    MapLine line;
    line.length = 0;
    put(&line, "    ", 4);
    put_hex(&line, map->start, 16, '0');
    put_char(&line, '-');
    put_hex(&line, map->end, 16, '0');
    put_char(&line, ' ');
    put_char(&line, (map->flags & MAP_READ) != 0 ? 'r' : '-');
    put_char(&line, (map->flags & MAP_WRITE) != 0 ? 'w' : '-');
    put_char(&line, (map->flags & MAP_EXEC) != 0 ? 'x' : '-');
    put_char(&line, ' ');
    put_hex(&line, map->offset, offset_width, ' ');
    put_char(&line, ' ');
    put_hex(&line, size, size_width, ' ');
    put_char(&line, ' ');
    line.length += escape_text(line.text + line.length, sizeof line.text - line.length, name);
    put(&line, bias, strlen(bias));
    // A cut line keeps its newline in place of its last byte, so that it never runs into the next.
    const size_t last = sizeof line.text - 2;
    if (line.length > last) line.length = last;
    line.text[line.length++] = '\n';
    RETURN_IF_FAILED(write_all(fd, line.text, line.length));
    total += size;
  }
  if (skipped != 0) {
    RETURN_IF_FAILED(write_libc_fmt(fd, "    (dump deadline: %lu maps not listed)\n",
                                    static_cast<unsigned long>(skipped)));
  }
  return write_libc_fmt(fd, "    TOTAL SIZE: 0x%lxK (%luK)\n\n",
                        static_cast<unsigned long>(total / 1024),
                        static_cast<unsigned long>(total / 1024));
}
