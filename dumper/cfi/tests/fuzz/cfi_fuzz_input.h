// Input layouts shared by the CFI fuzzers and their seed script (make_cfi_seeds.py).
#pragma once

#include <stdint.h>
#include <string.h>

// Section fuzzer: a 21-byte header, then the bytes of the source.
//   [0]     kind (mod 3)
//   [1..4]  size of the section at offset 0 (LE; only kind 2 uses it, the others take everything)
//   [5..12] the pc to look up (LE)
//   [13..20] the bias of offset 0: its virtual address (LE)
// Program fuzzer: [0] length of the CIE's instructions, [1..2] pc offset into the FDE (LE; its bits
// 12..15 may ask for the FDE's instructions repeated, see cfi_program_fuzzer.cc), then the CIE's
// instructions, then the FDE's instructions.
enum : size_t { CFI_SECTION_HEADER = 21, CFI_PROGRAM_HEADER = 3 };

static inline uint64_t fuzz_le(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= (uint64_t)p[i] << (8 * i);
  return v;
}
