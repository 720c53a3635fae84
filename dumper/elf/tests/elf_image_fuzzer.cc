// Fuzzes the image parser over a buffer source: load, soname, file end and symbol lookups, as a file
// and as a loader's mapping (dynamic symbols, note segments).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "common/bytes.h"
#include "elf/elf.h"
#include "memory/memory.h"

static void look_up(ElfImage* image, const uint64_t* addresses, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    uint64_t offset = 0;
    if (elf_image_find_function(image, addresses[i], &name, &offset) == STATUS_OK) free(name);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t* copy = static_cast<uint8_t*>(malloc(size ? size : 1));
  if (copy == nullptr) return 0;
  if (size != 0) memcpy(copy, data, size);
  MemorySource* source = buffer_memory_create(copy, size);
  if (source == nullptr) {
    free(copy);
    return 0;
  }
  (void)elf_is_elf64(source);
  (void)elf_file_end(source);
  ElfImage* image = nullptr;
  uint64_t bias = 0;
  if (elf_image_load(&image, 1, source, &bias) == STATUS_OK) {
    (void)elf_image_soname(image);
    // Addresses from the input's tail, and the first function-looking values of each table.
    const uint64_t addresses[4] = {0, 0x1000 + bias, size >= 8 ? load_le64(data + size - 8) : 0,
                                   size >= 16 ? load_le64(data + size - 16) : 0};
    look_up(image, addresses, 4);
    elf_image_free(image, false);
  }
  // As mapped at address 0 (dynamic entries relocated or not read alike) and where the input's tail
  // says, so that either reading of a dynamic entry's value is taken.
  const uint64_t starts[2] = {0, size >= 24 ? load_le64(data + size - 24) : 0x10000};
  for (uint64_t start : starts) {
    if (elf_image_load_mapped(&image, 1, source, start, &bias) != STATUS_OK) continue;
    (void)elf_image_soname(image);
    uint8_t id[ELF_MAX_BUILD_ID];
    uint32_t id_size = 0;
    (void)elf_image_build_id(image, id, &id_size);
    const uint64_t addresses[3] = {0x1000 + bias, size >= 8 ? load_le64(data + size - 8) : 0,
                                   size >= 16 ? load_le64(data + size - 16) : 0};
    look_up(image, addresses, 3);
    elf_image_free(image, false);
  }
  memory_source_release(source);
  return 0;
}
