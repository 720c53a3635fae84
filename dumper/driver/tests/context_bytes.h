// Test-side writer of crash context records, built from the same layout table the reader uses.
#pragma once

#include <string.h>

#include <string>
#include <vector>

#include "common/tests/byte_writer.h"
#include "driver/crash_context_layout.h"

struct ContextInput {
  int32_t crashed_tid = 1234;
  int32_t pid = 1230;
  int32_t api_level = 29;
  uint64_t crash_time_us = 1700000000123456ull;
  uint64_t start_time_us = 1699999990000000ull;
  int64_t utc_offset_s = 3600;
  int32_t options[CC_OPTION_COUNT] = {1, 2, 3, 4, 5, 6};
  std::vector<std::string> strings = {"/data/tombstones/t00", "14",     "5.10.0", "arm64-v8a",
                                      "Acme",                 "AcmeBrd", "Model X", "acme/x/x:14",
                                      "com.acme.app",         "1.2.3",   ""};
  // When set, the announced length of a string, whatever its bytes.
  std::vector<std::pair<int, uint64_t>> length_override;
};

// The block followed by the strings with their bytes (only as many strings as input.strings holds).
inline std::vector<uint8_t> context_bytes(const ContextInput& input) {
  std::vector<uint8_t> b(CC_BLOCK_SIZE, 0);
  put_le(b, CC_OFF_CRASHED_TID, (uint32_t)input.crashed_tid, 4);
  for (size_t i = 0; i < CC_SIGINFO_SIZE; ++i) b[CC_OFF_SIGINFO + i] = (uint8_t)(0x40 + i);
  for (size_t i = 0; i < CC_UCONTEXT_SIZE; ++i) b[CC_OFF_UCONTEXT + i] = (uint8_t)(i * 3);
  put_le(b, CC_OFF_CRASH_TIME_US, input.crash_time_us, 8);
  put_le(b, CC_OFF_API_LEVEL, (uint32_t)input.api_level, 4);
  put_le(b, CC_OFF_PID, (uint32_t)input.pid, 4);
  put_le(b, CC_OFF_START_TIME_US, input.start_time_us, 8);
  put_le(b, CC_OFF_UTC_OFFSET_S, (uint64_t)input.utc_offset_s, 8);
  for (int i = 0; i < (int)CC_OPTION_COUNT; ++i) put_le(b, cc_option_offset(i), (uint32_t)input.options[i], 4);
  for (size_t i = 0; i < input.strings.size() && i < CC_STRING_COUNT; ++i)
    put_le(b, cc_string_length_offset((int)i), input.strings[i].size(), 8);
  for (auto& o : input.length_override) put_le(b, cc_string_length_offset(o.first), o.second, 8);
  for (const std::string& s : input.strings) b.insert(b.end(), s.begin(), s.end());
  return b;
}
