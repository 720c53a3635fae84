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

// "--->Fault address falls at 0x%016lx WHERE mapped regions\n", for a fault that no map holds.
static StatusCode write_fault_between(int fd, uint64_t address, const char* where) {
  char text[128];
  LineBuffer line;
  line_init(&line, text, sizeof text);
  line_append_bytes(&line, "--->Fault address falls at 0x", 29);
  line_append_hex16(&line, address);
  line_append_bytes(&line, " ", 1);
  line_append_bytes(&line, where, strlen(where));
  line_append_bytes(&line, " mapped regions", 15);
  line_end(&line);
  return write_all(fd, line.data, line.length);
}

StatusCode write_memory_map(const MapList* maps, int fd, const uint64_t* fault_address) {
  const MapEntry* first = maps != nullptr ? maps->first : nullptr;
  // The map that holds the fault gets the marker on its own line; a fault outside every map gets
  // a line of its own before the first map above it (or after the last).
  const MapEntry* fault_map = fault_address != nullptr ? find_map(maps, *fault_address) : nullptr;
  bool fault_placed = fault_address == nullptr || fault_map != nullptr;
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
    if (!fault_placed && map->start > *fault_address) {
      fault_placed = true;
      RETURN_IF_FAILED(write_fault_between(fd, *fault_address, map == first ? "before any" : "between"));
    }
    const uint64_t size = map->end - map->start;
    // "    %016lx-%016lx %c%c%c %*lx %*lx %s%s\n" without printf (thousands of maps made it the
    // section's whole cost), the name escaped
    char text[1024];
    LineBuffer line;
    line_init(&line, text, sizeof text);
    const char perms[] = {' ', (map->flags & MAP_READ) != 0 ? 'r' : '-',
                          (map->flags & MAP_WRITE) != 0 ? 'w' : '-',
                          (map->flags & MAP_EXEC) != 0 ? 'x' : '-', ' '};
    line_append_bytes(&line, map == fault_map ? "--->" : "    ", 4);
    line_append_hex16(&line, map->start);
    line_append_bytes(&line, "-", 1);
    line_append_hex16(&line, map->end);
    line_append_bytes(&line, perms, sizeof perms);
    line_append_hex(&line, map->offset, offset_width, ' ');
    line_append_bytes(&line, " ", 1);
    line_append_hex(&line, size, size_width, ' ');
    line_append_bytes(&line, " ", 1);
    line_append_text(&line, name);
    line_append_bytes(&line, bias, strlen(bias));
    line_end(&line);
    RETURN_IF_FAILED(write_all(fd, line.data, line.length));
    total += size;
  }
  if (!fault_placed && skipped == 0) {
    RETURN_IF_FAILED(write_fault_between(fd, *fault_address, first == nullptr ? "before any" : "after any"));
  }
  if (skipped != 0) {
    RETURN_IF_FAILED(write_libc_fmt(fd, "    (dump deadline: %lu maps not listed)\n",
                                    static_cast<unsigned long>(skipped)));
  }
  return write_libc_fmt(fd, "    TOTAL SIZE: 0x%lxK (%luK)\n\n",
                        static_cast<unsigned long>(total / 1024),
                        static_cast<unsigned long>(total / 1024));
}
