// The maps parser on arbitrary bytes (through a memory file, as the parser reads a path): no crash,
// no undefined behaviour, every entry well formed, and find_map agrees with a walk of the list.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "common/tests/fuzz_input_file.h"
#include "snapshot/snapshot.h"

static const MapEntry* first_covering(const MapList* list, uint64_t address) {
  for (const MapEntry* e = list->first; e != nullptr; e = e->next) {
    if (e->start <= address && address < e->end) return e;
  }
  return nullptr;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzInputFile input("maps");
  input.fill(data, size);
  const char* path = input.path();
  MapList* list = map_list_create(1);
  if (list == nullptr) return 0;
  if (map_list_load_path(list, path) != STATUS_OK) abort();
  const MapEntry* prev = nullptr;
  for (MapEntry* e = list->first; e != nullptr;) {
    if (e->prev != prev) abort();
    if (e->name != nullptr && (e->name[0] == '\0' || strlen(e->name) > 511)) abort();
    if ((e->flags & MAP_DEVICE) && (e->name == nullptr || strncmp(e->name, "/dev/", 5) != 0)) abort();
    if (e->flags & ~(MAP_READ | MAP_WRITE | MAP_EXEC | MAP_DEVICE)) abort();
    // The search (binary over a sorted list, a walk otherwise) finds what a walk finds.
    const uint64_t addresses[] = {e->start, e->end - 1, e->end};
    for (uint64_t address : addresses) {
      if (find_map(list, address) != first_covering(list, address)) abort();
    }
    prev = e;
    e = e->next;
  }
  map_list_free(list);
  return 0;
}
