// Wire layout of the crash context that the in-process crash handler writes into the dumper's
// standard input: a fixed block of CC_BLOCK_SIZE bytes, then up to CC_STRING_COUNT strings whose
// lengths the block announces. Little-endian throughout. Deliberately free of any dumper header so
// that the handler side can include it too.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum : size_t {
  CC_BLOCK_SIZE = 4864,
  CC_OFF_CRASHED_TID = 0,  // int32
  CC_OFF_SIGINFO = 8,      // the kernel's arm64 siginfo_t
  CC_SIGINFO_SIZE = 128,
  CC_OFF_UCONTEXT = 144,  // the kernel's arm64 ucontext_t, reserved area included
  CC_UCONTEXT_SIZE = 4560,
  CC_OFF_CRASH_TIME_US = 4704,   // uint64, microseconds since the epoch
  CC_OFF_API_LEVEL = 4712,       // int32
  CC_OFF_PID = 4716,             // int32
  CC_OFF_START_TIME_US = 4720,   // uint64
  CC_OFF_UTC_OFFSET_S = 4728,    // int64, east of UTC
  CC_OFF_RESERVED = 4736,        // 12 bytes, not read
  CC_OFF_OPTIONS = 4748,         // CC_OPTION_COUNT x int32
  CC_OPTION_COUNT = 6,
  CC_OFF_STRING_LENGTHS = 4776,  // CC_STRING_COUNT x uint64
  CC_STRING_COUNT = 11,
  // The longest string a record may announce: far above any path or device text, far below what
  // a writer could make the dumper allocate otherwise.
  CC_MAX_STRING_LENGTH = 64 * 1024,
};

// The option words, in block order.
enum CrashContextOption : int {
  CC_OPT_DUMP_ELF_HASH = 0,
  CC_OPT_DUMP_MAP,
  CC_OPT_DUMP_FDS,
  CC_OPT_SPARE,
  CC_OPT_DUMP_ALL_THREADS,
  CC_OPT_ALL_THREADS_MAX,
};

// The strings after the block, in wire order. All but the whitelist are required (length > 0).
enum CrashContextString : int {
  CC_STR_TOMBSTONE_PATH = 0,
  CC_STR_OS_VERSION,
  CC_STR_KERNEL_VERSION,
  CC_STR_ABI_LIST,
  CC_STR_MANUFACTURER,
  CC_STR_BRAND,
  CC_STR_MODEL,
  CC_STR_BUILD_FINGERPRINT,
  CC_STR_APP_ID,
  CC_STR_APP_VERSION,
  CC_STR_THREAD_WHITELIST,  // optional: length 0 means absent, and then nothing more is read
};
constexpr int CC_REQUIRED_STRING_COUNT = CC_STR_THREAD_WHITELIST;

constexpr size_t cc_option_offset(int option) { return CC_OFF_OPTIONS + 4 * (size_t)option; }
constexpr size_t cc_string_length_offset(int string) {
  return CC_OFF_STRING_LENGTHS + 8 * (size_t)string;
}

// Every field of the block that is read, for code that walks the layout (tests, generators).
struct CrashContextFieldInfo {
  const char* name;
  size_t offset;
  size_t size;
};
constexpr CrashContextFieldInfo CC_FIELDS[] = {
    {"crashed_tid", CC_OFF_CRASHED_TID, 4},
    {"siginfo", CC_OFF_SIGINFO, CC_SIGINFO_SIZE},
    {"ucontext", CC_OFF_UCONTEXT, CC_UCONTEXT_SIZE},
    {"crash_time_us", CC_OFF_CRASH_TIME_US, 8},
    {"api_level", CC_OFF_API_LEVEL, 4},
    {"pid", CC_OFF_PID, 4},
    {"start_time_us", CC_OFF_START_TIME_US, 8},
    {"utc_offset_s", CC_OFF_UTC_OFFSET_S, 8},
    {"options", CC_OFF_OPTIONS, 4 * CC_OPTION_COUNT},
    {"string_lengths", CC_OFF_STRING_LENGTHS, 8 * CC_STRING_COUNT},
};

static_assert(CC_OFF_SIGINFO + CC_SIGINFO_SIZE + 8 == CC_OFF_UCONTEXT, "siginfo is followed by padding");
static_assert(CC_OFF_UCONTEXT + CC_UCONTEXT_SIZE == CC_OFF_CRASH_TIME_US, "ucontext ends at the times");
static_assert(cc_option_offset(CC_OPTION_COUNT) + 4 == CC_OFF_STRING_LENGTHS, "options end in padding");
static_assert(cc_string_length_offset(CC_STRING_COUNT) == CC_BLOCK_SIZE, "lengths end the block");
