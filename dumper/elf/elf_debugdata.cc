// The second ELF image that a .gnu_debugdata section carries XZ-compressed (mini-debuginfo).
#include <stdlib.h>

#include "common/dlog.h"
#include "elf/elf.h"
#include "elf/xz_decode.h"

static ElfImage* debugdata_failed(uint8_t* compressed) {
  DLOG_WARN("ELF: create GNU interface FAILED");
  free(compressed);
  return nullptr;
}

ElfImage* elf_image_load_debugdata(ElfImage* outer) {
  if (outer->gnu_debugdata_offset == 0 || outer->gnu_debugdata_size == 0) return nullptr;
  const uint64_t n = outer->gnu_debugdata_size;
  // A section larger than the decoded ceiling is no mini-debuginfo; refusing it up front also keeps a
  // lying sh_size from asking for an absurd copy.
  if (n > XZ_DECODE_LIMIT) return debugdata_failed(nullptr);
  uint8_t* compressed = static_cast<uint8_t*>(malloc(n));
  if (compressed == nullptr) return debugdata_failed(nullptr);
  if (!memory_read_exact(outer->source, outer->gnu_debugdata_offset, compressed, n)) {
    return debugdata_failed(compressed);
  }

  uint8_t* decoded;
  uint64_t decoded_size;
  if (xz_decode(compressed, n, XZ_DECODE_LIMIT, &decoded, &decoded_size) != STATUS_OK) {
    return debugdata_failed(compressed);
  }
  MemorySource* source = buffer_memory_create(decoded, decoded_size);
  if (source == nullptr) {
    free(decoded);
    return debugdata_failed(compressed);
  }
  ElfImage* image;
  if (elf_image_load(&image, outer->pid, source, nullptr) != STATUS_OK) {
    memory_source_release(source);
    return debugdata_failed(compressed);
  }
  image->load_bias = outer->load_bias;
  free(compressed);
  return image;
}
