// The crash context as the dumper holds it: the block bytes and the strings that followed it.
#pragma once

#include <stdint.h>

#include "common/bytes.h"
#include "common/status.h"
#include "driver/crash_context_layout.h"

struct CrashContext {
  alignas(16) uint8_t block[CC_BLOCK_SIZE];
  // Owned, NUL-terminated; null when absent (only the whitelist may be).
  char* strings[CC_STRING_COUNT];
};

// The run's one record; it lives for the whole run and the snapshot points into its block.
extern CrashContext g_crash_context;

// Exactly n bytes from fd; short reads loop, EINTR is retried. End of input is STATUS_UNKNOWN.
StatusCode read_exact(int fd, void* buffer, uint64_t n);
// n+1 zeroed bytes into *out, then n bytes read into them. n 0 is STATUS_INVALID_ARG; an n above
// CC_MAX_STRING_LENGTH is STATUS_RANGE, with nothing allocated and nothing read.
StatusCode read_string(int fd, char** out, uint64_t n);
// The block, the ten required strings, and the whitelist when its length is non-zero. Stops at the
// first failure; nothing after the last announced string is read.
StatusCode crash_context_read(int fd, CrashContext* context);

static inline int32_t cc_crashed_tid(const CrashContext* c) {
  return (int32_t)load_le32(c->block + CC_OFF_CRASHED_TID);
}
static inline const uint8_t* cc_siginfo(const CrashContext* c) { return c->block + CC_OFF_SIGINFO; }
static inline const uint8_t* cc_ucontext(const CrashContext* c) { return c->block + CC_OFF_UCONTEXT; }
static inline uint64_t cc_crash_time_us(const CrashContext* c) {
  return load_le64(c->block + CC_OFF_CRASH_TIME_US);
}
static inline int32_t cc_api_level(const CrashContext* c) {
  return (int32_t)load_le32(c->block + CC_OFF_API_LEVEL);
}
static inline int32_t cc_pid(const CrashContext* c) { return (int32_t)load_le32(c->block + CC_OFF_PID); }
static inline uint64_t cc_start_time_us(const CrashContext* c) {
  return load_le64(c->block + CC_OFF_START_TIME_US);
}
static inline int64_t cc_utc_offset_s(const CrashContext* c) {
  return (int64_t)load_le64(c->block + CC_OFF_UTC_OFFSET_S);
}
static inline int32_t cc_option(const CrashContext* c, CrashContextOption option) {
  return (int32_t)load_le32(c->block + cc_option_offset(option));
}
static inline uint64_t cc_string_length(const CrashContext* c, CrashContextString string) {
  return load_le64(c->block + cc_string_length_offset(string));
}
static inline const char* cc_string(const CrashContext* c, CrashContextString string) {
  return c->strings[string];
}
