// Fuzzes the .gnu_debugdata decoder: the input is the section's bytes inside an outer image, and
// whatever decodes is parsed and searched like a real debug-data image.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "elf/elf.h"
#include "elf_fuzz_util.h"
#include "memory/memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One byte in front, so that the section's offset is not 0 (0 means "no section").
  uint8_t* copy = static_cast<uint8_t*>(malloc(size + 1));
  if (copy == nullptr) return 0;
  copy[0] = 0;
  if (size != 0) memcpy(copy + 1, data, size);
  MemorySource* source = buffer_memory_create(copy, size + 1);
  if (source == nullptr) {
    free(copy);
    return 0;
  }
  ElfImage outer = {};
  outer.pid = 1;
  outer.source = source;
  outer.load_bias = 0x1000;
  outer.gnu_debugdata_offset = 1;
  outer.gnu_debugdata_size = size;
  ElfImage* image = elf_image_load_debugdata(&outer);
  if (image != nullptr) {
    (void)elf_image_soname(image);
    const uint64_t addresses[] = {0x0, 0x1000, 0x400000};
    for (uint64_t address : addresses) {
      char* name = nullptr;
      uint64_t offset = 0;
      if (elf_image_find_function(image, address, &name, &offset) == STATUS_OK) free(name);
    }
    fuzz_release_image(image, true);
  }
  memory_source_release(source);
  return 0;
}
