// The dumper keeps every image for its whole run; a fuzzer makes millions, so it drops each one.
#pragma once

#include <stdlib.h>

#include "elf/elf.h"
#include "elf/elf_format.h"

static inline void fuzz_release_image(ElfImage* image, bool owns_source) {
  elf_image_free_lists(image);
  if (image->soname != nullptr && image->soname[0] != '\0') free(const_cast<char*>(image->soname));
  free(image->eh_frame_reader);
  free(image->debug_frame_reader);
  if (owns_source) memory_source_release(image->source);
  free(image);
}
