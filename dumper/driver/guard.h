// The self-crash guard: when the dumper itself faults, a note and the dumper's own backtrace go into
// the tombstone after what was already written, and the signal then takes its previous course.
#pragma once

#include <dlfcn.h>
#include <signal.h>
#include <stdint.h>

#include "common/status.h"

constexpr int GUARDED_SIGNAL_COUNT = 8;
constexpr size_t GUARD_STACK_SIZE = 0x20000;
constexpr size_t GUARD_TEXT_SIZE = 2048;
constexpr uint64_t GUARD_MAX_FRAMES = 64;
constexpr uint64_t GUARD_MIN_ROOM = 20;  // the walk stops when less than this is left
constexpr size_t UNW_CURSOR_SIZE = 32768;
constexpr size_t UNW_CONTEXT_SIZE = 4560;

struct GuardedSignal {
  int32_t signo;
  struct sigaction saved;  // the action before the guard
};
extern GuardedSignal g_guarded_signals[GUARDED_SIGNAL_COUNT];

// State of the walk through the runtime's unwinder.
struct OwnBacktrace {
  uint64_t count;  // frames written; the number of the next one
  char* buffer;
  uint64_t size;
  uint64_t used;
  uint64_t last_ip;
  uint64_t last_cfa;
  uint64_t crash_pc;
  uint64_t crash_lr;
  int32_t started;  // 0 until the walk reached the crash point
};

// Appends the line of frame n at pc to buffer[*used..size), from what dladdr said of pc (null when
// it found nothing). A line that does not fit fills the buffer and ends it with a newline.
void guard_format_frame(char* buffer, uint64_t size, uint64_t* used, uint64_t n, uint64_t pc,
                        const Dl_info* info);
// guard_format_frame with dladdr, then the walk's limits: STATUS_NO_SPACE when less than
// GUARD_MIN_ROOM bytes are left, STATUS_RANGE once GUARD_MAX_FRAMES frames are written.
StatusCode guard_append_frame(OwnBacktrace* walk, uint64_t pc);
// One step of the runtime walk for a frame at ip with canonical frame address cfa: true to go on.
bool guard_walk_frame(OwnBacktrace* walk, uint64_t ip, uint64_t cfa);

// The guard itself, as installed for the guarded signals.
void self_crash_guard(int signo, siginfo_t* info, void* ucontext);
