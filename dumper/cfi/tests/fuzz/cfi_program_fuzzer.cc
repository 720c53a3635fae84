// Fuzzes the CFA program, register recovery and DWARF expressions: fuzzed CIE and FDE instructions
// behind valid entry headers, and the same bytes as one expression. Built with
// CFI_FUZZ_REPEAT (cfi_program_limit_fuzzer), the header can repeat the FDE's instructions up to
// the number a step may run, so that small inputs reach that limit; such a run takes a million
// instructions, so the plain target leaves them out to stay fast.
#include <stdlib.h>
#include <unistd.h>

#include <vector>

#include "../cfi_test_util.h"
#include "cfi_fuzz_input.h"

namespace {

// Bits 12..15 of the pc field: repeat the FDE's instructions to just below (or at) and just past
// CFI_PROGRAM_MAX_OPS bytes; one-byte instructions then end exactly at the limit or one past it.
enum : unsigned { REPEAT_TO_LIMIT = 0xe, REPEAT_PAST_LIMIT = 0xf };

std::vector<uint8_t> repeated(const uint8_t* begin, const uint8_t* end, unsigned mode) {
  std::vector<uint8_t> one(begin, end);
#ifndef CFI_FUZZ_REPEAT
  (void)mode;
  return one;
#endif
  if ((mode != REPEAT_TO_LIMIT && mode != REPEAT_PAST_LIMIT) || one.empty()) return one;
  const size_t times = CFI_PROGRAM_MAX_OPS / one.size() + (mode == REPEAT_PAST_LIMIT ? 1 : 0);
  std::vector<uint8_t> all;
  all.reserve(times * one.size());
  for (size_t i = 0; i < times; ++i) all.insert(all.end(), one.begin(), one.end());
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < CFI_PROGRAM_HEADER || size > 4096) return 0;
  const size_t body = size - CFI_PROGRAM_HEADER;
  const size_t cie_length = data[0] < body ? data[0] : body;
  const uint64_t pc_field = fuzz_le(data + 1, 2);
  const uint64_t pc = 0x1000 + pc_field % 0x1000;
  const uint8_t* p = data + CFI_PROGRAM_HEADER;

  CfiSection s;
  CieShape c;
  c.instructions.assign(p, p + cie_length);
  uint64_t cie = s.add_cie(c);
  FdeSpec f;
  f.cie = cie;
  f.pc_begin = 0x1000;
  f.range = 0x1000;
  f.instructions = repeated(p + cie_length, p + body, static_cast<unsigned>(pc_field >> 12));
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
