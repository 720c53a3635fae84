// Fuzzes the image parser over a buffer source: load, soname, file end and symbol lookups.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "common/bytes.h"
#include "elf/elf.h"
#include "memory/memory.h"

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
    uint64_t addresses[4] = {0, 0x1000 + bias, size >= 8 ? load_le64(data + size - 8) : 0,
                             size >= 16 ? load_le64(data + size - 16) : 0};
    for (uint64_t address : addresses) {
      char* name = nullptr;
      uint64_t offset = 0;
      if (elf_image_find_function(image, address, &name, &offset) == STATUS_OK) free(name);
    }
    elf_image_free(image, false);
  }
  memory_source_release(source);
  return 0;
}
