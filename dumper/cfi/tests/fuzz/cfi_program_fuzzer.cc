// Fuzzes the CFA program, register recovery and DWARF expressions: fuzzed CIE and FDE instructions
// behind valid entry headers, and the same bytes as one expression. Inputs reach past the number of
// instructions one step may run (one-byte instructions), so the limit itself is fuzzed too.
#include <stdlib.h>
#include <unistd.h>

#include "../cfi_test_util.h"
#include "cfi_fuzz_input.h"

// One-byte instructions to one more than a step may run, and some room; cfi.cmake gives libFuzzer
// the same number as MAX_LEN.
constexpr size_t MAX_INPUT = CFI_PROGRAM_HEADER + CFI_PROGRAM_MAX_OPS + 64;
static_assert(MAX_INPUT == 1048643, "MAX_LEN of cfi_program_fuzzer in cfi.cmake");

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < CFI_PROGRAM_HEADER || size > MAX_INPUT) return 0;
  const size_t body = size - CFI_PROGRAM_HEADER;
  const size_t cie_length = data[0] < body ? data[0] : body;
  const uint64_t pc = 0x1000 + fuzz_le(data + 1, 2) % 0x1000;
  const uint8_t* p = data + CFI_PROGRAM_HEADER;

  CfiSection s;
  CieShape c;
  c.instructions.assign(p, p + cie_length);
  uint64_t cie = s.add_cie(c);
  FdeSpec f;
  f.cie = cie;
  f.pc_begin = 0x1000;
  f.range = 0x1000;
  f.instructions.assign(p + cie_length, p + body);
  s.add_fde(f);
  s.terminator();

  uint64_t stack[128];
  for (int i = 0; i < 128; ++i) stack[i] = (uint64_t)&stack[(i * 7) % 128];
  {
    TestReader t(s, 16, getpid());
    if (t.reader == nullptr) abort();
    RegisterSet regs;
    for (int i = 0; i < REG_COUNT; ++i) regs.r[i] = (uint64_t)&stack[64 + i];
    int32_t finished = 0;
    (void)cfi_step(t.reader, &regs, pc, 0, &finished);
  }

  // The whole body as one expression, with and without an initial value.
  MemorySource* source = make_source(std::vector<uint8_t>(p, p + body), 0, 16);
  CfiReader* reader = nullptr;
  cfi_reader_create(&reader, source, getpid(), 0, 0, 0, body, CFI_EH_FRAME);
  if (reader != nullptr) {
    RegisterSet regs;
    for (int i = 0; i < REG_COUNT; ++i) regs.r[i] = (uint64_t)&stack[i];
    uint64_t initial = (uint64_t)&stack[32];
    uint64_t result = 0;
    (void)cfi_eval_expression(reader, &regs, 0, body, nullptr, &result);
    (void)cfi_eval_expression(reader, &regs, 0, body, &initial, &result);
    free(reader);
  }
  memory_source_release(source);
  return 0;
}
