// The dumper keeps every image for its whole run; a fuzzer makes millions, so it drops each one.
#pragma once

#include <stdlib.h>

#include "elf/elf.h"

static inline void fuzz_release_image(ElfImage* image, bool owns_source) {
  for (ElfSymbolTable* t = image->symbol_tables; t != nullptr;) {
    ElfSymbolTable* next = t->next;
    free(t);
    t = next;
  }
  for (ElfStringSection* s = image->string_sections; s != nullptr;) {
    ElfStringSection* next = s->next;
    free(s);
    s = next;
  }
  if (image->soname != nullptr && image->soname[0] != '\0') free(const_cast<char*>(image->soname));
  free(image->eh_frame_reader);
  free(image->debug_frame_reader);
  if (owns_source) memory_source_release(image->source);
  free(image);
}
