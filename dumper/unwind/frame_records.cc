// Walking the frame-record chain, for code built without unwind tables but with frame pointers.
#include "unwind/frame_records.h"

#include "cfi/cfi.h"
#include "common/bytes.h"
#include "memory/memory.h"

namespace {

constexpr uint64_t RECORD_SIZE = 16;
constexpr int REG_FP = 29;

struct Record {
  uint64_t address;
  uint64_t saved_fp;
  uint64_t return_address;  // authentication bits removed
};

// Every condition is checked before the record is read, so that nothing outside the stack mapping
// is ever touched, and the strictly rising addresses bound the walk by the mapping's size.
bool read_record(const FrameRecordWalk* walk, const RegisterSet* regs, Record* out) {
  const uint64_t address = regs->r[REG_FP];
  if (address % RECORD_SIZE != 0) return false;
  if (address < walk->stack_start || address < regs->r[REG_SP]) return false;
  if (walk->last_record != 0 && address <= walk->last_record) return false;
  if (address > walk->stack_end || walk->stack_end - address < RECORD_SIZE) return false;
  uint8_t bytes[RECORD_SIZE];
  if (remote_read_fully(walk->pid, address, bytes, sizeof bytes) != STATUS_OK) return false;
  const uint64_t return_address = pac_strip(load_le64(bytes + 8), walk->pac_mask);
  if (return_address == 0) return false;
  const MapEntry* code = find_map(walk->maps, return_address);
  if (code == nullptr || (code->flags & MAP_EXEC) == 0 || (code->flags & MAP_DEVICE) != 0) {
    return false;
  }
  out->address = address;
  out->saved_fp = load_le64(bytes);
  out->return_address = return_address;
  return true;
}

}  // namespace

bool frame_record_walk_init(FrameRecordWalk* walk, int32_t pid, const MapList* maps,
                            uint64_t pac_mask, uint64_t sp) {
  *walk = FrameRecordWalk{pid, maps, pac_mask, 0, 0, 0};
  const MapEntry* stack = find_map(maps, sp);
  if (stack == nullptr || (stack->flags & MAP_READ) == 0 || (stack->flags & MAP_DEVICE) != 0) {
    return false;
  }
  walk->stack_start = stack->start;
  walk->stack_end = stack->end;
  return true;
}

bool frame_record_peek(const FrameRecordWalk* walk, const RegisterSet* regs,
                       uint64_t* return_address) {
  if (walk->stack_end == 0) return false;
  Record record;
  if (!read_record(walk, regs, &record)) return false;
  *return_address = record.return_address;
  return true;
}

bool frame_record_step(FrameRecordWalk* walk, RegisterSet* regs) {
  if (walk->stack_end == 0) return false;
  Record record;
  if (!read_record(walk, regs, &record)) return false;
  walk->last_record = record.address;
  // The caller's sp is not in the record. Its own record lies at or above it, and compilers that
  // describe the caller's frame from sp put that record at the frame's bottom, so the saved x29 is
  // the closest guess that keeps such call-frame information right.
  const bool fp_above = record.saved_fp > record.address && record.saved_fp < walk->stack_end;
  regs->r[REG_SP] = fp_above ? record.saved_fp : record.address + RECORD_SIZE;
  regs->r[REG_FP] = record.saved_fp;
  regs->r[REG_PC] = record.return_address;
  regs->r[REG_LR] = record.return_address;
  return true;
}
