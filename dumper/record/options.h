// What the crash context asks of the record, decoded once before the record is written: the
// sections read this, never the context's raw words.
#pragma once

#include <stdint.h>

// The bits of the spare_option word, through which a crash handler turns on extensions of the
// tombstone. With the word 0 the tombstone is exactly the one without them; bits not named here
// are ignored. A new bit gets its constant, its flag in SpareOptions and its line in
// spare_options_decode, all here.
enum : uint32_t {
  // Every listed other thread also gets its register block and its backtrace.
  SPARE_OTHER_THREADS_FULL = 1u << 0,
  // Where neither call-frame information nor the link register gives a caller, the AArch64 frame
  // records (x29 chain) are followed.
  SPARE_FRAME_RECORDS = 1u << 1,
  // A "Cause: ..." line after the signal line when the fault has a recognisable kind.
  SPARE_CAUSE_LINE = 1u << 2,
  // After the crashed thread's stack, 256 bytes of memory around each of its registers.
  SPARE_MEMORY_NEAR = 1u << 3,
  // After the crashed thread's part, the app's last log lines from libzelklog's ring.
  SPARE_LOG_TAIL = 1u << 4,
  // The memory map marks where the fault address falls.
  SPARE_FAULT_MARKER = 1u << 5,
  // A map whose file cannot be opened (deleted, for instance) is read from the process's memory
  // as the loader mapped it, names and build id included.
  SPARE_UNOPENABLE_FILES = 1u << 6,
};

// The extensions the word turns on, one flag per bit.
struct SpareOptions {
  bool other_threads_full;
  bool frame_records;
  bool cause_line;
  bool memory_near;
  bool log_tail;
  bool fault_marker;
  bool unopenable_files;
};

inline SpareOptions spare_options_decode(int32_t spare_option) {
  const uint32_t bits = static_cast<uint32_t>(spare_option);
  SpareOptions out = {};
  out.other_threads_full = (bits & SPARE_OTHER_THREADS_FULL) != 0;
  out.frame_records = (bits & SPARE_FRAME_RECORDS) != 0;
  out.cause_line = (bits & SPARE_CAUSE_LINE) != 0;
  out.memory_near = (bits & SPARE_MEMORY_NEAR) != 0;
  out.log_tail = (bits & SPARE_LOG_TAIL) != 0;
  out.fault_marker = (bits & SPARE_FAULT_MARKER) != 0;
  out.unopenable_files = (bits & SPARE_UNOPENABLE_FILES) != 0;
  return out;
}

struct RecordOptions {
  // The option words of the crash context, in its block order. spare_option is kept as it came;
  // what it means is in spare.
  int32_t dump_elf_hash;
  int32_t dump_map;
  int32_t dump_fds;
  int32_t spare_option;
  int32_t dump_all_threads;
  int32_t all_threads_max;
  SpareOptions spare;
  // Base64 tokens separated by '|'; null when the context has no whitelist.
  const char* thread_whitelist;
  int32_t api_level;
  // Seconds east of UTC, as the header's times use it (more than a day either way counts as 0).
  int64_t utc_offset_s;
};
