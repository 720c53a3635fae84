// The stepping loop: from a thread's registers to its list of frames, innermost first. Each frame
// is located, recorded, then stepped by the first strategy of STRATEGIES that gives its caller.
#include "unwind/unwind.h"

#include <stdlib.h>
#include <string.h>

#include "cfi/cfi.h"
#include "common/bytes.h"
#include "common/deadline.h"
#include "common/list.h"
#include "memory/memory.h"
#include "unwind/frame_records.h"

namespace {

// movz x8, #0x8b (rt_sigreturn); svc #0 - the kernel's and libc's signal-return trampoline.
constexpr uint64_t SIGRETURN_INSNS = 0xd4000001d2801168ULL;
// In the arm64 rt_sigframe that the trampoline's sp points to, the saved x0..x30, sp, pc begin here.
constexpr uint64_t SIGFRAME_REGS_OFFSET = 312;
constexpr uint64_t SIGFRAME_REG_COUNT = 33;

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

void lookup_function(LookupCache* cache, MapEntry* map, ElfBinding* binding, uint64_t address,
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

void forget_if_owned(LookupCache* cache, const Frame* frame) {
  if (cache->owner == frame) cache->valid = false;
}

void append_frame(FrameList* list, Frame* frame) {
  list_append(&list->first, &list->last, frame);
  list->count += 1;
}

void frame_free(Frame* frame) {
  free(frame->function_name);
  free(frame);
}

void remove_last_frame(FrameList* list) {
  Frame* frame = list_remove_last(&list->first, &list->last);
  if (frame == nullptr) return;
  list->count -= 1;
  frame_free(frame);
}

// Where a frame's pc lies and what can step it: what locating the frame finds.
struct FrameSite {
  uint64_t pc;  // the frame's registers as it was entered
  uint64_t sp;
  MapEntry* map;        // null when no map holds the pc
  ElfBinding* binding;  // null without a map, or when the map cannot be bound
  uint64_t rel_pc;      // the pc as an ELF virtual address; the pc itself without a map
  // 4 for a return address (the call lies before it), so that the lookup pc is inside the call.
  uint64_t adjustment;
  // The pc's map or the stack's is a device mapping: never read, never guessed past.
  bool device;
};

// One thread's walk.
struct Walk {
  const UnwindOptions* options;
  FrameList* list;
  RegisterSet regs;  // the frame being stepped; the caller's once a strategy stepped it
  bool not_first_frame;
  // The frame being stepped was guessed from the link register.
  bool used_link_register;
  // The frame being stepped was interrupted, not called (it follows a signal-return trampoline):
  // its pc is exact.
  bool exact_pc;
  bool use_records;
  FrameRecordWalk records;
  LookupCache cache;
};

// What a strategy made of the frame.
enum class Step {
  DECLINED,  // it does not apply or found nothing; the next strategy is tried
  STEPPED,   // the walk's registers are the caller's
  FINISHED,  // the caller's return address ends the chain: the list ends with this frame
  STOP,      // the list ends here (the strategy may have dropped this frame)
};

struct Strategy {
  Step (*step)(Walk* walk, const FrameSite* site, Frame* frame);
  // A caller found this way is a guess: when nothing steps it, the guess is dropped again.
  bool guess;
};

void locate_frame(Walk* walk, FrameSite* site) {
  const int32_t pid = walk->options->pid;
  MapList* const maps = walk->options->maps;
  site->pc = walk->regs.r[REG_PC];
  site->sp = walk->regs.r[REG_SP];
  site->map = find_map(maps, site->pc);
  site->binding = nullptr;
  site->rel_pc = site->pc;
  site->adjustment = 0;
  site->device = false;
  if (site->map != nullptr) {
    site->rel_pc = elf_map_relative_pc(site->map, site->pc, pid);
    site->binding = elf_bind_map(site->map, pid);
    if (site->rel_pc >= 4 && walk->not_first_frame && !walk->exact_pc) site->adjustment = 4;
    if ((site->map->flags & MAP_DEVICE) != 0) {
      site->device = true;
    } else {
      const MapEntry* stack_map = find_map(maps, site->sp);
      site->device = stack_map != nullptr && (stack_map->flags & MAP_DEVICE) != 0;
    }
  }
  walk->exact_pc = false;
}

// Appends the frame at the site, with its function; null when it cannot be allocated.
Frame* record_frame(Walk* walk, const FrameSite* site) {
  Frame* frame = static_cast<Frame*>(calloc(1, sizeof(Frame)));
  if (frame == nullptr) return nullptr;
  frame->map = site->map;
  frame->number = walk->list->count;
  frame->pc = site->pc - site->adjustment;
  frame->relative_pc = site->rel_pc - site->adjustment;
  frame->sp = site->sp;
  if (site->binding != nullptr) {
    lookup_function(&walk->cache, site->map, site->binding, site->rel_pc - site->adjustment, frame);
  }
  append_frame(walk->list, frame);
  return frame;
}

// What the image's own code says: only for a frame in a bound, ordinary mapping.
bool image_readable(const FrameSite* site) { return site->binding != nullptr && !site->device; }

// The trampoline's sp points at the kernel's signal frame; the interrupted registers are taken from
// there. The working registers change only when the whole block was read.
Step step_signal_frame(Walk* walk, const FrameSite* site, Frame* frame) {
  if (!image_readable(site)) return Step::DECLINED;
  const ElfBinding* binding = site->binding;
  if (site->rel_pc < binding->load_bias || binding->source == nullptr) return Step::DECLINED;
  uint8_t insns[8];
  if (!memory_read_exact(binding->source, site->rel_pc - binding->load_bias, insns, sizeof insns)) {
    return Step::DECLINED;
  }
  if (load_le64(insns) != SIGRETURN_INSNS) return Step::DECLINED;
  uint64_t address;
  if (!checked_add(walk->regs.r[REG_SP], SIGFRAME_REGS_OFFSET, &address)) return Step::DECLINED;
  uint8_t saved[SIGFRAME_REG_COUNT * 8];
  if (remote_read_fully(walk->options->pid, address, saved, sizeof saved) != STATUS_OK) {
    return Step::DECLINED;
  }
  for (uint64_t i = 0; i < SIGFRAME_REG_COUNT; ++i) walk->regs.r[i] = load_le64(saved + i * 8);
  walk->exact_pc = true;
  if (site->adjustment != 0) {
    // The trampoline is entered by the handler's return, so its own pc is exact as well; the
    // name looked up at the lowered address may belong to the code before it.
    frame->pc += site->adjustment;
    frame->relative_pc += site->adjustment;
    forget_if_owned(&walk->cache, frame);
    free(frame->function_name);
    frame->function_name = nullptr;
    frame->function_offset = 0;
    lookup_function(&walk->cache, site->map, site->binding, site->rel_pc, frame);
  }
  return Step::STEPPED;
}

Step step_cfi_of(ElfImage* image, Walk* walk, const FrameSite* site) {
  int32_t finished = 0;
  if (elf_image_step(image, site->rel_pc - site->adjustment, walk->options->pac_mask, &walk->regs,
                     &finished) != STATUS_OK) {
    return Step::DECLINED;
  }
  return finished == 1 ? Step::FINISHED : Step::STEPPED;
}

Step step_image_cfi(Walk* walk, const FrameSite* site, Frame*) {
  if (!image_readable(site)) return Step::DECLINED;
  return step_cfi_of(site->binding->image, walk, site);
}

// The image decoded from .gnu_debugdata, the first time a frame needs it.
Step step_debugdata_cfi(Walk* walk, const FrameSite* site, Frame*) {
  if (!image_readable(site)) return Step::DECLINED;
  ElfImage* debugdata = elf_binding_debugdata(site->binding);
  if (debugdata == nullptr) return Step::DECLINED;
  return step_cfi_of(debugdata, walk, site);
}

// Past the first frame x29 belongs to the frame itself. In the first one it may still be the
// caller's (a leaf that keeps no record): its own record is known by holding the return address
// that the link register still has; otherwise the link register is taken first, as without
// records, and the record at x29 serves the frame after it.
Step step_frame_record(Walk* walk, const FrameSite* site, Frame*) {
  if (!walk->use_records || site->device) return Step::DECLINED;
  const uint64_t pac_mask = walk->options->pac_mask;
  if (walk->list->count == 1) {
    uint64_t return_address;
    if (!frame_record_peek(&walk->records, &walk->regs, &return_address) ||
        return_address != pac_strip(walk->regs.r[REG_LR], pac_mask)) {
      return Step::DECLINED;
    }
  }
  return frame_record_step(&walk->records, &walk->regs) ? Step::STEPPED : Step::DECLINED;
}

// The last resort, taken once: a leaf without CFI (or a call through a bad pointer) still has its
// caller in x30.
Step step_link_register(Walk* walk, const FrameSite* site, Frame*) {
  FrameList* const list = walk->list;
  if (walk->used_link_register) {
    // The frame guessed from the link register led nowhere: drop it, unless it is all there is
    // beside a first frame that no map explains.
    const bool drop = list->count > 2 ||
                      (list->count >= 1 && find_map(walk->options->maps, list->first->pc) != nullptr);
    if (drop) {
      forget_if_owned(&walk->cache, list->last);
      remove_last_frame(list);
    }
    return Step::STOP;
  }
  if (site->device) return Step::STOP;
  // A signed return address would never match a map, so its authentication code is removed.
  const uint64_t return_address = pac_strip(walk->regs.r[REG_LR], walk->options->pac_mask);
  if (walk->regs.r[REG_PC] == return_address) return Step::STOP;
  walk->regs.r[REG_PC] = return_address;
  return Step::STEPPED;
}

// In this order; the last one never declines.
constexpr Strategy STRATEGIES[] = {
    {step_signal_frame, false},  {step_image_cfi, false},    {step_debugdata_cfi, false},
    {step_frame_record, false},  {step_link_register, true},
};

// The one test before each frame: the frame limit, and after the first frame the unwind's mark.
bool walk_goes_on(const Walk* walk) {
  FrameList* list = walk->list;
  if (list->count >= MAX_FRAMES) return false;
  const uint32_t mark = walk->options->deadline_ms;
  if (list->count == 0 || mark == 0 || !deadline_passed(mark)) return true;
  list->deadline_cut = 1;
  return false;
}

}  // namespace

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

FrameList* unwind_thread(const UnwindOptions* options, const RegisterSet* registers) {
  FrameList* list = static_cast<FrameList*>(calloc(1, sizeof(FrameList)));
  if (list == nullptr) return nullptr;
  list->pid = options->pid;
  list->registers = registers;
  list->maps = options->maps;
  if (registers == nullptr) return list;

  Walk walk;
  walk.options = options;
  walk.list = list;
  walk.regs = *registers;
  walk.not_first_frame = false;
  walk.used_link_register = false;
  walk.exact_pc = false;
  walk.use_records = (options->flags & UNWIND_FRAME_RECORDS) != 0 &&
                     frame_record_walk_init(&walk.records, options->pid, options->maps,
                                            options->pac_mask, walk.regs.r[REG_SP]);

  while (walk_goes_on(&walk)) {
    FrameSite site;
    locate_frame(&walk, &site);
    Frame* frame = record_frame(&walk, &site);
    if (frame == nullptr) break;
    Step step = Step::DECLINED;
    bool guess = false;
    for (const Strategy& strategy : STRATEGIES) {
      step = strategy.step(&walk, &site, frame);
      guess = strategy.guess;
      if (step != Step::DECLINED) break;
    }
    if (step != Step::STEPPED) break;
    walk.used_link_register = guess;
    // A step that leaves pc and sp as they were would repeat this frame to the limit.
    if (walk.regs.r[REG_PC] == site.pc && walk.regs.r[REG_SP] == site.sp) break;
    walk.not_first_frame = true;
  }
  return list;
}

void frame_list_free(FrameList* list) {
  if (list == nullptr) return;
  for (Frame* frame = list->first; frame != nullptr;) {
    Frame* next = frame->next;
    frame_free(frame);
    frame = next;
  }
  free(list);
}
