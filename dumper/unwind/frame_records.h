// The AArch64 frame-record chain: x29 points at the saved x29 and x30 of the frame's caller. The
// unwinder follows it only where call-frame information gives nothing.
#pragma once

#include <stdint.h>

#include "snapshot/snapshot.h"

struct FrameRecordWalk {
  int32_t pid;
  const MapList* maps;
  uint64_t pac_mask;
  uint64_t stack_start;  // the thread's stack mapping; records must lie wholly inside it
  uint64_t stack_end;
  uint64_t last_record;  // address of the record followed last; 0 before the first
};

// Prepares a walk over the stack mapping that holds sp. Returns false when sp lies in no readable
// ordinary mapping: then no record can be trusted and none is read.
bool frame_record_walk_init(FrameRecordWalk* walk, int32_t pid, const MapList* maps,
                            uint64_t pac_mask, uint64_t sp);

// Reads the record at regs->x29 when it lies inside the stack mapping, is 16-byte aligned, lies at
// or above regs->sp and strictly above the previous record, and its return address (authentication
// bits removed) falls in an executable mapping. Only then are the registers changed: pc and x30 to
// the return address, x29 to the saved x29, sp to the caller's frame (the saved x29 where it lies
// above the record, else just above the record), and the record is remembered.
bool frame_record_step(FrameRecordWalk* walk, RegisterSet* regs);

// The return address of the record at regs->x29 under the same conditions, without stepping;
// false when the record is unusable.
bool frame_record_peek(const FrameRecordWalk* walk, const RegisterSet* regs, uint64_t* return_address);
