// The stepping loop: from the crashed thread's registers to its list of frames, innermost first.
#include "unwind/unwind.h"

#include <stdlib.h>
#include <string.h>

#include "common/bytes.h"
#include "common/list.h"
#include "memory/memory.h"
#include "cfi/cfi.h"
#include "unwind/frame_records.h"

// movz x8, #0x8b (rt_sigreturn); svc #0 - the kernel's and libc's signal-return trampoline.
static constexpr uint64_t SIGRETURN_INSNS = 0xd4000001d2801168ULL;
// In the arm64 rt_sigframe that the trampoline's sp points to, the saved x0..x30, sp, pc begin here.
static constexpr uint64_t SIGFRAME_REGS_OFFSET = 312;
static constexpr uint64_t SIGFRAME_REG_COUNT = 33;

enum class StepResult {
  OK,
  FAILED,         // nothing stepped the frame; the link register may still be tried
  FAILED_DEVICE,  // the frame or its stack is device memory: never read, never guessed past
};

// Symbol lookups are linear scans of whole tables; deep recursion asks the same question for
// hundreds of frames in a row, so the last answer is kept.
struct LookupCache {
  const MapEntry* map = nullptr;
  uint64_t address = 0;
  bool valid = false;
  bool found = false;
  uint64_t offset = 0;
  const char* name = nullptr;  // the frame record that owns the text; frames are only freed at the tail
  const Frame* owner = nullptr;
};

static void lookup_function(LookupCache* cache, MapEntry* map, ElfBinding* binding, uint64_t address,
                     Frame* frame) {
  if (cache->valid && cache->map == map && cache->address == address) {
    if (!cache->found) return;
    char* copy = strdup(cache->name);
    if (copy != nullptr) {
      frame->function_name = copy;
      frame->function_offset = cache->offset;
      return;
    }
  }
  char* name = nullptr;
  uint64_t offset = 0;
  elf_binding_find_function(binding, address, &name, &offset);
  frame->function_name = name;
  frame->function_offset = name != nullptr ? offset : 0;
  cache->map = map;
  cache->address = address;
  cache->valid = true;
  cache->found = name != nullptr;
  cache->offset = frame->function_offset;
  cache->name = name;
  cache->owner = frame;
}

static void forget_if_owned(LookupCache* cache, const Frame* frame) {
  if (cache->owner == frame) cache->valid = false;
}

static void append_frame(FrameList* list, Frame* frame) {
  list_append(&list->first, &list->last, frame);
  list->count += 1;
}

static void remove_last_frame(FrameList* list) {
  Frame* frame = list_remove_last(&list->first, &list->last);
  if (frame == nullptr) return;
  list->count -= 1;
  free(frame->function_name);
  free(frame);
}

// The trampoline's sp points at the kernel's signal frame; the interrupted registers are taken from
// there. The working registers change only when the whole block was read.
static bool step_signal_frame(int32_t pid, ElfBinding* binding, uint64_t rel_pc, RegisterSet* regs) {
  if (rel_pc < binding->load_bias || binding->source == nullptr) return false;
  uint8_t insns[8];
  if (!memory_read_exact(binding->source, rel_pc - binding->load_bias, insns, sizeof insns)) {
    return false;
  }
  if (load_le64(insns) != SIGRETURN_INSNS) return false;
  uint64_t address;
  if (!checked_add(regs->r[REG_SP], SIGFRAME_REGS_OFFSET, &address)) return false;
  uint8_t saved[SIGFRAME_REG_COUNT * 8];
  if (remote_read_fully(pid, address, saved, sizeof saved) != STATUS_OK) return false;
  for (uint64_t i = 0; i < SIGFRAME_REG_COUNT; ++i) regs->r[i] = load_le64(saved + i * 8);
  return true;
}

StatusCode elf_image_step(ElfImage* image, uint64_t pc, uint64_t pac_mask, RegisterSet* regs,
                          int32_t* finished) {
  if (image == nullptr) return STATUS_NO_DATA;
  CfiReader* const readers[] = {image->debug_frame_reader, image->eh_frame_reader};
  for (CfiReader* reader : readers) {
    if (reader == nullptr) continue;
    // A reader that fails may have set some registers already; the next one starts from the
    // frame's own values.
    RegisterSet attempt = *regs;
    int32_t attempt_finished = 0;
    if (cfi_step(reader, &attempt, pc, pac_mask, &attempt_finished) == STATUS_OK) {
      *regs = attempt;
      *finished = attempt_finished;
      return STATUS_OK;
    }
  }
  return STATUS_NO_DATA;
}

// Where nothing else steps a frame. Past the first frame x29 belongs to the frame itself. In the
// first one it may still be the caller's (a leaf that keeps no record): its own record is known by
// holding the return address that the link register still has; otherwise the link register is
// taken first, as without records, and the record at x29 serves the frame after it.
static bool follow_frame_record(FrameRecordWalk* records, RegisterSet* regs, bool first_frame,
                                uint64_t pac_mask) {
  if (first_frame) {
    uint64_t return_address;
    if (!frame_record_peek(records, regs, &return_address) ||
        return_address != pac_strip(regs->r[REG_LR], pac_mask)) {
      return false;
    }
  }
  return frame_record_step(records, regs);
}

FrameList* unwind_thread(const UnwindOptions* options, const RegisterSet* registers) {
  const int32_t pid = options->pid;
  MapList* const maps = options->maps;
  FrameList* list = static_cast<FrameList*>(calloc(1, sizeof(FrameList)));
  if (list == nullptr) return nullptr;
  list->pid = pid;
  list->registers = registers;
  list->maps = maps;
  if (registers == nullptr) return list;

  RegisterSet regs = *registers;
  bool not_first_frame = false;
  bool used_link_register = false;
  // The frame after a signal-return trampoline was interrupted, not called: its pc is exact.
  bool exact_pc = false;
  LookupCache cache;
  FrameRecordWalk records;
  const bool use_records =
      (options->flags & UNWIND_FRAME_RECORDS) != 0 &&
      frame_record_walk_init(&records, pid, maps, options->pac_mask, regs.r[REG_SP]);

  while (list->count < MAX_FRAMES) {
    const uint64_t cur_pc = regs.r[REG_PC];
    const uint64_t cur_sp = regs.r[REG_SP];
    int32_t finished = 0;

    MapEntry* map = find_map(maps, cur_pc);
    ElfBinding* binding = nullptr;
    uint64_t rel_pc = cur_pc;
    uint64_t adjustment = 0;
    if (map != nullptr) {
      rel_pc = elf_map_relative_pc(map, cur_pc, pid);
      binding = elf_bind_map(map, pid);
      if (rel_pc >= 4 && not_first_frame && !exact_pc) adjustment = 4;
    }
    exact_pc = false;

    Frame* frame = static_cast<Frame*>(calloc(1, sizeof(Frame)));
    if (frame == nullptr) break;
    frame->map = map;
    frame->number = list->count;
    frame->pc = cur_pc - adjustment;
    frame->relative_pc = rel_pc - adjustment;
    frame->sp = cur_sp;
    if (binding != nullptr) lookup_function(&cache, map, binding, rel_pc - adjustment, frame);
    append_frame(list, frame);

    StepResult step = StepResult::FAILED;
    if (map == nullptr) {
      step = StepResult::FAILED;
    } else if ((map->flags & MAP_DEVICE) != 0) {
      step = StepResult::FAILED_DEVICE;
    } else if (MapEntry* stack_map = find_map(maps, cur_sp);
               stack_map != nullptr && (stack_map->flags & MAP_DEVICE) != 0) {
      step = StepResult::FAILED_DEVICE;
    } else if (binding == nullptr) {
      step = StepResult::FAILED;
    } else if (step_signal_frame(pid, binding, rel_pc, &regs)) {
      step = StepResult::OK;
      exact_pc = true;
      if (adjustment != 0) {
        // The trampoline is entered by the handler's return, so its own pc is exact as well; the
        // name looked up at the lowered address may belong to the code before it.
        frame->pc += adjustment;
        frame->relative_pc += adjustment;
        forget_if_owned(&cache, frame);
        free(frame->function_name);
        frame->function_name = nullptr;
        frame->function_offset = 0;
        lookup_function(&cache, map, binding, rel_pc, frame);
      }
    } else {
      const uint64_t lookup_pc = rel_pc - adjustment;
      if (elf_image_step(binding->image, lookup_pc, options->pac_mask, &regs, &finished) ==
          STATUS_OK) {
        step = StepResult::OK;
      } else {
        ElfImage* debugdata = elf_binding_debugdata(binding);
        if (debugdata != nullptr &&
            elf_image_step(debugdata, lookup_pc, options->pac_mask, &regs, &finished) == STATUS_OK) {
          step = StepResult::OK;
        }
      }
    }

    if (step == StepResult::OK) {
      if (finished == 1) break;
      used_link_register = false;
      if (regs.r[REG_PC] == cur_pc && regs.r[REG_SP] == cur_sp) break;
      not_first_frame = true;
      continue;
    }

    if (use_records && step == StepResult::FAILED &&
        follow_frame_record(&records, &regs, list->count == 1, options->pac_mask)) {
      used_link_register = false;
      not_first_frame = true;
      continue;
    }

    if (used_link_register) {
      // The frame guessed from the link register led nowhere: drop it, unless it is all there is
      // beside a first frame that no map explains.
      const bool drop = list->count > 2 ||
                        (list->count >= 1 && find_map(maps, list->first->pc) != nullptr);
      if (drop) {
        forget_if_owned(&cache, list->last);
        remove_last_frame(list);
      }
      break;
    }
    if (step == StepResult::FAILED_DEVICE) break;
    // A leaf without CFI (or a call through a bad pointer) still has its caller in x30. A signed
    // return address would never match a map, so its authentication code is removed.
    const uint64_t return_address = pac_strip(regs.r[REG_LR], options->pac_mask);
    if (regs.r[REG_PC] == return_address) break;
    regs.r[REG_PC] = return_address;
    used_link_register = true;
    if (regs.r[REG_PC] == cur_pc && regs.r[REG_SP] == cur_sp) break;
    not_first_frame = true;
  }
  return list;
}
