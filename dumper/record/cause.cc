// The kind of a fault, judged from the fault address, the crashed thread's pc and sp and the maps.
#include "common/bytes.h"
#include "output/output.h"
#include "record/extensions.h"
#include "record/record.h"
#include "unwind/unwind.h"

namespace {

constexpr int32_t SIGNAL_SEGV = 11;
// The first page, which no process maps: an access there is a null pointer plus a small offset.
constexpr uint64_t NULL_PAGE_END = 4096;
// How far below its sp a thread that runs out of stack touches first: one page.
constexpr uint64_t BELOW_SP_REACH = 4096;
// The main thread's stack grows into unmapped space; the kernel keeps this gap below it free.
constexpr uint64_t MAIN_STACK_GAP = 1024 * 1024;
constexpr uint64_t THREAD_STACK_GAP = 4096;

const char NULL_DEREFERENCE[] = "null pointer dereference";
const char STACK_OVERFLOW[] = "stack overflow";
const char EXECUTE_UNMAPPED[] = "execution of unmapped memory";
const char EXECUTE_NON_EXECUTABLE[] = "execution of non-executable memory";

bool no_access(const MapEntry* map) {
  return (map->flags & (MAP_READ | MAP_WRITE | MAP_EXEC)) == 0;
}

bool is_main_stack(const MapEntry* map) {
  const char name[] = "[stack]";
  if (map->name == nullptr) return false;
  for (size_t i = 0; i < sizeof name; ++i) {
    if (map->name[i] != name[i]) return false;
  }
  return true;
}

// Whether address lies in the guard region of the stack that holds sp: an inaccessible map right
// below the stack's map, or the unmapped gap below it. A thread that already ran into its guard
// has its sp there; then the guard is that map itself.
bool in_guard_below(const MapList* maps, uint64_t sp, uint64_t address, const MapEntry* fault_map) {
  const MapEntry* stack = find_map(maps, sp);
  if (stack == nullptr) return false;
  if (no_access(stack)) {
    const MapEntry* above = stack->next;
    return fault_map == stack && above != nullptr && above->start == stack->end &&
           (above->flags & MAP_WRITE) != 0;
  }
  if ((stack->flags & MAP_WRITE) == 0 || address >= stack->start) return false;
  const MapEntry* below = stack->prev;
  if (below != nullptr && below->end == stack->start && no_access(below)) {
    return fault_map == below;
  }
  if (fault_map != nullptr) return false;
  const uint64_t gap = is_main_stack(stack) ? MAIN_STACK_GAP : THREAD_STACK_GAP;
  return stack->start - address <= gap;
}

bool stack_overflow(const ProcessSnapshot* snapshot, uint64_t crashed_sp, uint64_t address,
                    const MapEntry* fault_map) {
  if (address < crashed_sp && crashed_sp - address <= BELOW_SP_REACH) return true;
  const MapList* maps = snapshot->maps;
  if (maps == nullptr) return false;
  if (in_guard_below(maps, crashed_sp, address, fault_map)) return true;
  for (const ThreadRecord* t = snapshot->threads; t != nullptr; t = t->next) {
    if (t->tid == snapshot->crashed_tid || t->state != THREAD_READY) continue;
    if (in_guard_below(maps, t->regs.r[REG_SP], address, fault_map)) return true;
  }
  return false;
}

}  // namespace

const char* crash_cause(const ProcessSnapshot* snapshot, const RegisterSet* crashed_regs) {
  const uint8_t* siginfo = snapshot->siginfo;
  if (siginfo == nullptr || !signal_has_fault_address(siginfo)) return nullptr;
  if (static_cast<int32_t>(load_le32(siginfo + SIGINFO_SIGNO_OFFSET)) != SIGNAL_SEGV) return nullptr;
  const uint64_t address = load_le64(siginfo + SIGINFO_ADDR_OFFSET);
  if (address < NULL_PAGE_END) return NULL_DEREFERENCE;
  const MapEntry* fault_map = find_map(snapshot->maps, address);
  if (crashed_regs != nullptr && crashed_regs->r[REG_PC] == address) {
    if (fault_map == nullptr) return EXECUTE_UNMAPPED;
    if ((fault_map->flags & MAP_EXEC) == 0) return EXECUTE_NON_EXECUTABLE;
  }
  if (crashed_regs != nullptr &&
      stack_overflow(snapshot, crashed_regs->r[REG_SP], address, fault_map)) {
    return STACK_OVERFLOW;
  }
  return nullptr;
}

StatusCode write_cause_line(const ProcessSnapshot* snapshot, const RegisterSet* crashed_regs, int fd) {
  const char* cause = crash_cause(snapshot, crashed_regs);
  if (cause == nullptr) return STATUS_OK;
  return write_libc_fmt(fd, "Cause: %s\n", cause);
}

uint32_t unwind_flags_of(int32_t spare_option) {
  return spare_option_has(spare_option, SPARE_FRAME_RECORDS) ? UNWIND_FRAME_RECORDS : 0;
}
