// Fuzzes CIE/FDE parsing and FDE lookup over a section of any of the three kinds, and the CFA
// program of whatever FDE is found.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "../cfi_test_util.h"
#include "cfi/cfi.h"
#include "cfi_fuzz_input.h"
#include "memory/memory.h"

// Feeds one fuzzed input through a single reader: the header picks kind, size, pc and bias, the
// remaining bytes become the source, and each of four pcs goes through lookup, program and a full
// step.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < CFI_SECTION_HEADER) return 0;
  const CfiSectionKind kind = (CfiSectionKind)(data[0] % 3);
  const uint64_t hdr_size = fuzz_le(data + 1, 4);
  const uint64_t pc = fuzz_le(data + 5, 8);
  const uint64_t bias = fuzz_le(data + 13, 8);
  const uint64_t length = size - CFI_SECTION_HEADER;
  // An empty body still asks for one byte, since malloc(0) may return null and look like a
  // failure.
  uint8_t* bytes = (uint8_t*)malloc(length ? length : 1);
  if (bytes == nullptr) return 0;
  memcpy(bytes, data + CFI_SECTION_HEADER, length);
  MemorySource* source = buffer_memory_create(bytes, length);
  if (source == nullptr) {
    // Without a source nothing else owns the bytes; once it exists, releasing it is the only
    // cleanup.
    free(bytes);
    return 0;
  }
  // With 100 bytes, a size of 40 leaves 60 beyond the section, and 500 is cut to 100.
  const uint64_t section = kind == CFI_EH_FRAME_HDR ? (hdr_size < length ? hdr_size : length) : length;
  CfiReader* reader = nullptr;
  cfi_reader_create(&reader, source, getpid(), bias, bias, 0, section, kind);
  if (reader != nullptr) {
    uint64_t stack[64] = {0};
    const uint64_t pcs[] = {pc, pc + 1, bias, 0};
    for (uint64_t p : pcs) {
      FdeInfo fde;
      if (cfi_find_fde(reader, p, &fde) == STATUS_OK) {
        if (fde.pc_begin > p || fde.pc_end <= p) abort();  // a found FDE covers the pc
        CfiRow row;
        (void)cfi_run_program(reader, &fde, p, &row);
      }
      RegisterSet regs;
      // Registers hold addresses of live, zeroed stack slots in this process.
      for (int i = 0; i < REG_COUNT; ++i) regs.r[i] = (uint64_t)&stack[i];
      int32_t finished = 0;
      (void)cfi_step(reader, &regs, p, 0, &finished);
    }
    cfi_reader_free(reader);
  }
  memory_source_release(source);
  return 0;
}
