// The run's time budget on the monotonic clock. The watchdog ends the dumper 30 seconds after it
// started and loses whatever was not written by then, so each long piece of work gives up what is
// left of it at its own mark, well before that: the sections after it still get their turn, and
// the tombstone ends complete with a line that says what was skipped. (The work that a crashed
// process can make the dumper repeat, summed over the run, has budgets of its own: budget.h.)
#pragma once

#include <stdint.h>
#include <time.h>

// Milliseconds after deadline_start, in record order; the last one leaves the memory info copies,
// the other threads and the detach several seconds before the watchdog.
enum : uint32_t {
  DEADLINE_BACKTRACE_MS = 6000,       // frames of the crashed thread's backtrace after the first
  DEADLINE_DIGESTS_MS = 8000,         // MD5 digests of the build-id list's files
  DEADLINE_STACK_SYMBOLS_MS = 12000,  // symbol lookups of the stack dump
  DEADLINE_MEMORY_MAP_MS = 18000,     // lines of the memory-map section
  DEADLINE_SMAPS_MS = 22000,          // smaps entries summed for the memory info
  DEADLINE_THREAD_DETAIL_MS = 25000,  // other threads' registers and backtraces (spare_option bit 0)
};

// Nanoseconds on some monotonic clock.
typedef uint64_t (*DeadlineClock)(void);

inline uint64_t deadline_monotonic_ns(void) {
  struct timespec now = {0, 0};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

inline DeadlineClock g_deadline_clock = deadline_monotonic_ns;
inline uint64_t g_deadline_start_ns = 0;
inline bool g_deadline_started = false;

// Starts the budget; the run calls it together with arming the watchdog.
inline void deadline_start(void) {
  g_deadline_start_ns = g_deadline_clock();
  g_deadline_started = true;
}

// Whether mark_ms have gone by since deadline_start. Before any start nothing is ever late, so a
// section driven on its own (a test, a tool) does all of its work.
inline bool deadline_passed(uint32_t mark_ms) {
  if (!g_deadline_started) return false;
  const uint64_t elapsed = g_deadline_clock() - g_deadline_start_ns;
  return elapsed >= static_cast<uint64_t>(mark_ms) * 1000000ull;
}

// Tests only: another clock (null: the monotonic one), and the budget unstarted again.
inline void deadline_reset_for_testing(DeadlineClock clock) {
  g_deadline_clock = clock != nullptr ? clock : deadline_monotonic_ns;
  g_deadline_start_ns = 0;
  g_deadline_started = false;
}
