// The dumper keeps every image for its whole run; a fuzzer makes millions, so it drops each one.
#pragma once

#include <stdlib.h>

#include "cfi/cfi.h"
#include "elf/elf.h"
#include "elf/elf_format.h"

static inline void fuzz_free_cie_cache(CieInfo* node) {
  if (node == nullptr) return;
  fuzz_free_cie_cache(node->left);
  fuzz_free_cie_cache(node->right);
  free(node);
}

static inline void fuzz_free_reader(CfiReader* reader) {
  if (reader == nullptr) return;
  fuzz_free_cie_cache(reader->cie_cache);
  free(reader);
}

static inline void fuzz_release_image(ElfImage* image, bool owns_source) {
  // An image without a name points at the library's own empty text (an image without a dynamic
  // segment reports exactly that); an empty name read from the image is a heap copy like any other.
  ElfImage nameless = {};
  const char* const no_soname = elf_image_soname(&nameless);
  elf_image_free_lists(image);
  if (image->soname != nullptr && image->soname != no_soname) free(const_cast<char*>(image->soname));
  fuzz_free_reader(image->eh_frame_reader);
  fuzz_free_reader(image->debug_frame_reader);
  if (owns_source) memory_source_release(image->source);
  free(image);
}
