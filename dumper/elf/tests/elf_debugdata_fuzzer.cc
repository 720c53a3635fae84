// Fuzzes the .gnu_debugdata decoder: the input is the section's bytes inside an outer image, and
// whatever decodes is parsed and searched like a real debug-data image.
//
// XZ checks its own integrity, so plain byte mutations almost never reach the decoded image. The
// mutator therefore mostly decodes the input, mutates the image and compresses it again; one
// mutation in eight is made on the compressed bytes, for the decoder's failure paths.
#include <lzma.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "elf/elf.h"
#include "memory/memory.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

static constexpr size_t PLAIN_MAX = 1 << 20;

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int seed) {
  static uint8_t plain[PLAIN_MAX];
  static uint8_t packed[PLAIN_MAX + (64 << 10)];
  if (seed % 8 == 0) return LLVMFuzzerMutate(data, size, max_size);
  uint64_t memlimit = 64 << 20;
  size_t in_pos = 0, plain_size = 0;
  if (lzma_stream_buffer_decode(&memlimit, 0, nullptr, data, &in_pos, size, plain, &plain_size,
                                PLAIN_MAX / 2) != LZMA_OK) {
    return LLVMFuzzerMutate(data, size, max_size);
  }
  plain_size = LLVMFuzzerMutate(plain, plain_size, PLAIN_MAX);
  size_t out_pos = 0;
  if (lzma_easy_buffer_encode(0, LZMA_CHECK_CRC32, nullptr, plain, plain_size, packed, &out_pos,
                              sizeof packed) != LZMA_OK ||
      out_pos > max_size) {
    return LLVMFuzzerMutate(data, size, max_size);
  }
  memcpy(data, packed, out_pos);
  return out_pos;
}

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
    elf_image_free(image, true);
  }
  memory_source_release(source);
  return 0;
}
