// The crash context block that the crash handler writes into the dumper's standard input.
// Arch-neutral on purpose: the encoder only moves bytes, so the host can test every offset
// and the context generator can build hand-made (also broken) inputs with the same code.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum : size_t {
  CRASH_RECORD_SIZE = 4864,
  CRASH_RECORD_SIGINFO_SIZE = 128,
  CRASH_RECORD_UCONTEXT_SIZE = 4560,
};
enum : int {
  CRASH_RECORD_OPTION_COUNT = 6,
  CRASH_RECORD_STRING_COUNT = 11,
};

// Byte offsets inside the block; every field is little-endian.
enum : size_t {
  CRASH_RECORD_OFF_CRASHED_TID = 0,
  CRASH_RECORD_OFF_SIGINFO = 8,
  CRASH_RECORD_OFF_UCONTEXT = 144,
  CRASH_RECORD_OFF_CRASH_TIME_US = 4704,
  CRASH_RECORD_OFF_API_LEVEL = 4712,
  CRASH_RECORD_OFF_PID = 4716,
  CRASH_RECORD_OFF_START_TIME_US = 4720,
  CRASH_RECORD_OFF_UTC_OFFSET_S = 4728,
  CRASH_RECORD_OFF_OPTIONS = 4748,  // 6 x int32
  CRASH_RECORD_OFF_LENGTHS = 4776,  // 11 x uint64
};

// Inside the ucontext copy: where the arm64 kernel keeps x0..x30, sp and pc.
enum : size_t {
  UCONTEXT_OFF_REGS = 184,
  UCONTEXT_OFF_SP = 432,
  UCONTEXT_OFF_PC = 440,
  UCONTEXT_OFF_PSTATE = 448,
};

// The strings that follow the block, in wire order.
enum CrashRecordString : int {
  CRASH_STRING_TOMBSTONE_PATH = 0,
  CRASH_STRING_OS_VERSION,
  CRASH_STRING_KERNEL_VERSION,
  CRASH_STRING_ABI_LIST,
  CRASH_STRING_MANUFACTURER,
  CRASH_STRING_BRAND,
  CRASH_STRING_MODEL,
  CRASH_STRING_BUILD_FINGERPRINT,
  CRASH_STRING_APP_ID,
  CRASH_STRING_APP_VERSION,
  CRASH_STRING_THREAD_WHITELIST,  // optional: length 0 means absent and no bytes follow
};

// The option words, in block order.
enum CrashRecordOption : int {
  CRASH_OPTION_DUMP_ELF_HASH = 0,
  CRASH_OPTION_DUMP_MAP,
  CRASH_OPTION_DUMP_FDS,
  CRASH_OPTION_SPARE,
  CRASH_OPTION_DUMP_ALL_THREADS,
  CRASH_OPTION_ALL_THREADS_MAX,
};

struct CrashRecordFields {
  int32_t crashed_tid;
  const void* siginfo;   // CRASH_RECORD_SIGINFO_SIZE bytes, or null for zeros
  const void* ucontext;  // CRASH_RECORD_UCONTEXT_SIZE bytes, or null for zeros
  uint64_t crash_time_us;
  int32_t api_level;
  int32_t pid;
  uint64_t start_time_us;
  int64_t utc_offset_s;
  int32_t options[CRASH_RECORD_OPTION_COUNT];
  uint64_t string_lengths[CRASH_RECORD_STRING_COUNT];
};

// Fills all CRASH_RECORD_SIZE bytes of out; padding and reserved bytes are zero.
// Async-signal-safe: no library calls besides the byte moves.
void crash_record_encode(const CrashRecordFields* fields, uint8_t* out);

static inline void crash_record_store_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}
static inline void crash_record_store_le64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = (uint8_t)(v >> (8 * i));
}
