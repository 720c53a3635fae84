// The crash context block that the crash handler writes into the dumper's standard input.
// Arch-neutral on purpose: the encoder only moves bytes, so the host can test every offset
// and the context generator can build hand-made (also broken) inputs with the same code.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The wire layout is the dumper's: one table of offsets for both sides.
#include "crash_context_layout.h"

// Inside the ucontext copy: where the arm64 kernel keeps x0..x30, sp and pc.
enum : size_t {
  UCONTEXT_OFF_REGS = 184,
  UCONTEXT_OFF_SP = 432,
  UCONTEXT_OFF_PC = 440,
  UCONTEXT_OFF_PSTATE = 448,
};

struct CrashRecordFields {
  int32_t crashed_tid;
  const void* siginfo;   // CC_SIGINFO_SIZE bytes, or null for zeros
  const void* ucontext;  // CC_UCONTEXT_SIZE bytes, or null for zeros
  uint64_t crash_time_us;
  int32_t api_level;
  int32_t pid;
  uint64_t start_time_us;
  int64_t utc_offset_s;
  int32_t options[CC_OPTION_COUNT];
  uint64_t string_lengths[CC_STRING_COUNT];
};

// Fills all CC_BLOCK_SIZE bytes of out; padding and reserved bytes are zero.
// Async-signal-safe: no library calls besides the byte moves.
void crash_record_encode(const CrashRecordFields* fields, uint8_t* out);

static inline void crash_record_store_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}
static inline void crash_record_store_le64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = (uint8_t)(v >> (8 * i));
}
