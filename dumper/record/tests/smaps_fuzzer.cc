// The smaps parser on arbitrary bytes: no crash, no undefined behaviour, and totals that at least
// keep the sub-categories inside their main categories' sums.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <initializer_list>

#include "common/tests/fuzz_input_file.h"
#include "record/memory_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static FuzzInputFile input("smaps");
  input.fill(data, size);
  const int fd = input.fd();
  SmapsTotals totals;
  smaps_parse_fd(fd, &totals);
  uint64_t sub_pss = 0, owner_pss = 0;
  for (int i = MEMORY_MAIN_COUNT; i < MEMORY_CATEGORY_COUNT; i++) sub_pss += totals.category[i].pss;
  for (int i : {MEMORY_DALVIK_HEAP, MEMORY_DALVIK_OTHER, MEMORY_DEX, MEMORY_ART}) {
    owner_pss += totals.category[i].pss;
  }
  if (sub_pss != owner_pss) abort();
  return 0;
}
