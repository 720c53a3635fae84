// What a crash handler can turn on through the crash context's spare_option word. With the word 0
// the tombstone is exactly the one without these; bits not named here are ignored.
#pragma once

#include <stdint.h>

#include "common/status.h"
#include "snapshot/snapshot.h"

enum : uint32_t {
  // Every listed other thread also gets its register block and its backtrace.
  SPARE_OTHER_THREADS_FULL = 1u << 0,
  // Where neither call-frame information nor the link register gives a caller, the AArch64 frame
  // records (x29 chain) are followed.
  SPARE_FRAME_RECORDS = 1u << 1,
  // A "Cause: ..." line after the signal line when the fault has a recognisable kind.
  SPARE_CAUSE_LINE = 1u << 2,
};

static inline bool spare_option_has(int32_t spare_option, uint32_t bit) {
  return (static_cast<uint32_t>(spare_option) & bit) != 0;
}

// The unwinder's flags that the word asks for (UNWIND_FRAME_RECORDS from bit 1).
uint32_t unwind_flags_of(int32_t spare_option);

// The kind of fault, as the text after "Cause: ", or null when none applies. crashed_regs are the
// crashed thread's registers as the signal caught them.
const char* crash_cause(const ProcessSnapshot* snapshot, const RegisterSet* crashed_regs);
// "Cause: %s\n" when crash_cause names one; nothing otherwise.
StatusCode write_cause_line(const ProcessSnapshot* snapshot, const RegisterSet* crashed_regs, int fd);

// After a listed thread's head line (bit 0): its register block and "backtrace:" with its frames
// and an empty line, or one line saying its registers could not be read.
StatusCode write_thread_detail(const ProcessSnapshot* snapshot, const ThreadRecord* thread, int fd,
                               int32_t spare_option);
