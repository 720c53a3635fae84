// The stepping loop: registers of the crashed thread into its list of frames.
#pragma once

#include <stdint.h>

#include "common/status.h"
#include "elf/elf.h"
#include "snapshot/snapshot.h"

enum : uint64_t { MAX_FRAMES = 256 };

struct Frame {
  MapEntry* map;  // null when no map holds the pc
  uint64_t number;
  uint64_t pc;           // absolute pc minus the call-site adjustment
  uint64_t relative_pc;  // ELF virtual address minus the same adjustment; the absolute pc without a map
  uint64_t sp;
  char* function_name;  // owned, or null
  uint64_t function_offset;
  Frame* next;
  Frame* prev;
};

struct FrameList {
  int32_t pid;
  const RegisterSet* registers;
  MapList* maps;
  Frame* first;
  Frame* last;
  uint64_t count;
};

// What one unwind works on.
struct UnwindOptions {
  int32_t pid;       // the crashed process
  MapList* maps;     // its maps; bound to their ELF images as frames need them
  uint64_t pac_mask; // pointer-authentication bits of its code addresses; 0: the kernel gave none
  uint32_t flags;    // UNWIND_* bits
};
enum : uint32_t {
  // Follow the frame-record chain where call-frame information and the link register give nothing.
  UNWIND_FRAME_RECORDS = 1u << 0,
};

// 0 when a reader of the image stepped the frame, else STATUS_NO_DATA.
StatusCode elf_image_step(ElfImage* image, uint64_t pc, uint64_t pac_mask, RegisterSet* regs,
                          int32_t* finished);
// The frames of a thread with these registers. Null only when the list itself cannot be allocated.
FrameList* unwind_thread(const UnwindOptions* options, const RegisterSet* registers);
