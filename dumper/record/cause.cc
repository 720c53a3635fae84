// The kind of a fault, judged from the fault address, the crashed thread's pc and sp and the maps.
#include "common/bytes.h"
#include "output/output.h"
#include "record/extensions.h"
#include "record/record.h"

namespace {

// The first page, which no process maps: an access there is a null pointer plus a small offset.
constexpr uint64_t NULL_PAGE_END = 4096;
// How far below its sp a thread that runs out of stack touches first: one page.
constexpr uint64_t BELOW_SP_REACH = 4096;
// The main thread's stack grows into unmapped space; the kernel keeps this gap below it free.
constexpr uint64_t MAIN_STACK_GAP = 1024 * 1024;
// How far below a thread stack's guard (or its end, without a guard map) a fault may land and
// still count: a frame larger than the guard jumps over it. Also how far below the sp an overflow's
// fault may lie.
constexpr uint64_t GUARD_OVERRUN = 64 * 1024;

const char NULL_DEREFERENCE[] = "null pointer dereference";
const char STACK_OVERFLOW[] = "stack overflow";
const char EXECUTE_UNMAPPED[] = "execution of unmapped memory";
const char EXECUTE_NON_EXECUTABLE[] = "execution of non-executable memory";

bool no_access(const MapEntry* map) {
  return (map->flags & (MAP_READ | MAP_WRITE | MAP_EXEC)) == 0;
}

bool writable(const MapEntry* map) { return map != nullptr && (map->flags & MAP_WRITE) != 0; }

bool is_main_stack(const MapEntry* map) {
  const char name[] = "[stack]";
  if (map->name == nullptr) return false;
  for (size_t i = 0; i < sizeof name; ++i) {
    if (map->name[i] != name[i]) return false;
  }
  return true;
}

// The writable mapping right above an inaccessible one, as a thread's stack sits on its guard.
const MapEntry* stack_above_guard(const MapEntry* guard) {
  const MapEntry* above = guard->next;
  if (!no_access(guard) || !writable(above) || above->start != guard->end) return nullptr;
  return above;
}

const MapEntry* first_map_above(const MapList* maps, uint64_t address) {
  for (const MapEntry* map = maps->first; map != nullptr; map = map->next) {
    if (map->start > address) return map;
  }
  return nullptr;
}

// The stack whose guard region holds the address: an inaccessible map right below the stack, or
// unmapped space just below the stack or below its guard map. Null when there is none.
const MapEntry* stack_of_guard_region(const MapList* maps, uint64_t address,
                                      const MapEntry* fault_map) {
  if (fault_map != nullptr) return stack_above_guard(fault_map);
  const MapEntry* next = first_map_above(maps, address);
  if (next == nullptr) return nullptr;
  const uint64_t distance = next->start - address;
  if (const MapEntry* stack = stack_above_guard(next)) {
    return distance <= GUARD_OVERRUN ? stack : nullptr;
  }
  if (!writable(next)) return nullptr;
  return distance <= (is_main_stack(next) ? MAIN_STACK_GAP : GUARD_OVERRUN) ? next : nullptr;
}

// A fault in the guard region of the crashed thread's own stack: near enough below its sp, or with
// the sp itself already in that region (one large frame can jump over a guard page). A fault in
// another stack's guard is a wild access, not this thread running out of stack.
bool stack_overflow(const ProcessSnapshot* snapshot, uint64_t crashed_sp, uint64_t address,
                    const MapEntry* fault_map) {
  if (address < crashed_sp && crashed_sp - address <= BELOW_SP_REACH) return true;
  if (snapshot->maps == nullptr) return false;
  const MapEntry* stack = stack_of_guard_region(snapshot->maps, address, fault_map);
  if (stack == nullptr) return false;
  if (crashed_sp >= stack->start && crashed_sp < stack->end) {
    return crashed_sp - address <= GUARD_OVERRUN;
  }
  const MapEntry* sp_map = find_map(snapshot->maps, crashed_sp);
  return stack_of_guard_region(snapshot->maps, crashed_sp, sp_map) == stack;
}

}  // namespace

const char* crash_cause(const ProcessSnapshot* snapshot, const RegisterSet* crashed_regs) {
  const SignalInfo* signal = &snapshot->signal;
  if (!signal->has_fault_address || signal->signo != SIGNAL_SEGV) return nullptr;
  const uint64_t address = signal->fault_address;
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
