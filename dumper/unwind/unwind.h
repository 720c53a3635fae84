// The stepping loop: registers of a thread into its list of frames.
//
// Each frame goes through two stages. Locating it finds where its unwind information lies: the map
// that holds its pc, that map's ELF binding, the lookup pc (the return address less the call-site
// adjustment). Stepping it then tries an ordered list of strategies, the first that gives the
// caller's registers wins: the signal-return trampoline, the call-frame information of the image,
// that of its decoded debug data, the frame-record chain (with UNWIND_FRAME_RECORDS), the link
// register. Work that changes how a frame is found (binding a file from process memory) belongs to
// the first stage; work that changes how its caller is computed (a memo of CFA rows per image and
// pc, a budget of CFA work for the run) to the strategy it concerns, with state for the whole run
// reached through UnwindOptions; a limit on the walk itself (a frame count, a deadline) to the loop's
// one test before each frame.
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
  int32_t deadline_cut;  // the unwind stopped at its deadline mark
};

// What one unwind works on.
struct UnwindOptions {
  int32_t pid;       // the crashed process
  MapList* maps;     // its maps; bound to their ELF images as frames need them
  uint64_t pac_mask; // pointer-authentication bits of its code addresses; 0: the kernel gave none
  uint32_t flags;    // UNWIND_* bits
  uint32_t deadline_ms;  // a DEADLINE_* mark past which no frame after the first is added; 0: none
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
// Frees the list with its frames and their names (null: nothing).
void frame_list_free(FrameList* list);
