// The tombstone header on arbitrary times, offsets, API levels and strings, at arbitrary buffer
// sizes, against the same text made with the C library (snprintf, and gmtime_r for the dates).
// Where a string holds a control character only the formatter's promises are checked (a
// terminated prefix of the whole text, the whole text's length), so that escaping such strings
// keeps this target valid.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "driver/driver.h"

namespace {

// The device and app strings in the order the header prints them.
constexpr CrashContextString HEADER_STRINGS[] = {
    CC_STR_APP_ID,       CC_STR_APP_VERSION, CC_STR_OS_VERSION, CC_STR_KERNEL_VERSION,
    CC_STR_ABI_LIST,     CC_STR_MANUFACTURER, CC_STR_BRAND,     CC_STR_MODEL,
    CC_STR_BUILD_FINGERPRINT,
};
constexpr size_t HEAD = 32;  // bytes of the input before the strings

bool is_plain(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

struct Stamp {
  struct tm tm;
  long millis;
};

Stamp stamp(uint64_t time_us, int64_t offset) {
  Stamp s = {};
  const time_t t = static_cast<time_t>(time_us / 1000000) + offset;
  gmtime_r(&t, &s.tm);
  s.millis = static_cast<long>(time_us % 1000000 / 1000);
  return s;
}

std::string expected_header(uint64_t start_us, uint64_t crash_us, int64_t utc_offset, int32_t api,
                            bool rooted, const std::vector<std::string>& s) {
  const int64_t offset = utc_offset < -86400 || utc_offset > 86400 ? 0 : utc_offset;
  const char sign = offset < 0 ? '-' : '+';
  const long magnitude = static_cast<long>(offset < 0 ? -offset : offset);
  const Stamp a = stamp(start_us, offset), b = stamp(crash_us, offset);
  std::vector<char> text(16384);
  snprintf(text.data(), text.size(),
           "*** *** *** *** *** *** *** *** *** *** *** *** *** *** *** ***\n"
           "Tombstone maker: 'Sovrek 3.1.0'\n"
           "Crash type: 'native'\n"
           "Start time: '%04d-%02d-%02dT%02d:%02d:%02d.%03ld%c%02ld%02ld'\n"
           "Crash time: '%04d-%02d-%02dT%02d:%02d:%02d.%03ld%c%02ld%02ld'\n"
           "App ID: '%s'\nApp version: '%s'\nRooted: '%s'\nAPI level: '%d'\nOS version: '%s'\n"
           "Kernel version: '%s'\nABI list: '%s'\nManuf: '%s'\nBrd: '%s'\nModel: '%s'\n"
           "Build_f: '%s'\nABI: 'arm64'\n",
           a.tm.tm_year + 1900, a.tm.tm_mon + 1, a.tm.tm_mday, a.tm.tm_hour, a.tm.tm_min,
           a.tm.tm_sec, a.millis, sign, magnitude / 3600, magnitude % 3600 / 60,
           b.tm.tm_year + 1900, b.tm.tm_mon + 1, b.tm.tm_mday, b.tm.tm_hour, b.tm.tm_min,
           b.tm.tm_sec, b.millis, sign, magnitude / 3600, magnitude % 3600 / 60, s[0].c_str(),
           s[1].c_str(), rooted ? "Yes" : "No", api, s[2].c_str(), s[3].c_str(), s[4].c_str(),
           s[5].c_str(), s[6].c_str(), s[7].c_str(), s[8].c_str());
  return text.data();
}

uint64_t le(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

}  // namespace

// [0..7] start time (us), [8..15] crash time (us), [16..23] UTC offset, [24] flags (bit 0: the
// offset as it is, else folded into two days either way; bit 1: rooted), [25..28] API level,
// [29..30] the buffer size, [31] unused; then the nine strings, separated by NUL bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < HEAD) return 0;
  const uint64_t start_us = le(data, 8), crash_us = le(data + 8, 8);
  int64_t utc_offset = static_cast<int64_t>(le(data + 16, 8));
  if ((data[24] & 1) == 0) utc_offset = static_cast<int64_t>(le(data + 16, 8) % 172803) - 86401;
  const bool rooted = (data[24] & 2) != 0;
  const int32_t api = static_cast<int32_t>(le(data + 25, 4));
  const size_t buffer_size = 1 + le(data + 29, 2) % 1200;

  std::vector<std::string> strings;
  bool plain = true;
  const char* p = reinterpret_cast<const char*>(data + HEAD);
  const char* end = reinterpret_cast<const char*>(data + size);
  for (size_t i = 0; i < sizeof HEADER_STRINGS / sizeof HEADER_STRINGS[0]; ++i) {
    const char* nul = static_cast<const char*>(memchr(p, '\0', end - p));
    strings.emplace_back(p, nul != nullptr ? nul : end);
    plain = plain && is_plain(strings.back());
    p = nul != nullptr ? nul + 1 : end;
  }

  static CrashContext context;
  memset(context.block, 0, sizeof context.block);
  auto put = [](size_t at, uint64_t value, size_t n) {
    for (size_t i = 0; i < n; ++i) context.block[at + i] = static_cast<uint8_t>(value >> (8 * i));
  };
  put(CC_OFF_START_TIME_US, start_us, 8);
  put(CC_OFF_CRASH_TIME_US, crash_us, 8);
  put(CC_OFF_UTC_OFFSET_S, static_cast<uint64_t>(utc_offset), 8);
  put(CC_OFF_API_LEVEL, static_cast<uint32_t>(api), 4);
  for (char*& s : context.strings) s = nullptr;
  for (size_t i = 0; i < strings.size(); ++i) {
    context.strings[HEADER_STRINGS[i]] = const_cast<char*>(strings[i].c_str());
  }

  // Room for the longest header there is: nine strings of up to 1023 escaped bytes each.
  std::vector<char> whole(16384, 'X');
  const int64_t length = format_header(whole.data(), whole.size(), &context, rooted);
  if (length < 0 || static_cast<size_t>(length) >= whole.size() ||
      strlen(whole.data()) != static_cast<size_t>(length)) {
    abort();
  }
  // Each string is escaped into a buffer of the header's own size (1024 bytes) first: what the header
  // keeps of it is at most its first 1023 bytes, all a tombstone header can hold anyway.
  std::vector<std::string> kept_strings;
  for (const std::string& s : strings) kept_strings.push_back(s.substr(0, 1023));
  if (plain &&
      expected_header(start_us, crash_us, utc_offset, api, rooted, kept_strings) != whole.data()) {
    abort();
  }
  // A smaller buffer holds the start of the same text and the same full length is reported.
  std::vector<char> cut(buffer_size + 1, 'X');
  if (format_header(cut.data(), buffer_size, &context, rooted) != length) abort();
  const size_t kept = std::min(static_cast<size_t>(length), buffer_size - 1);
  if (cut[kept] != '\0' || memcmp(cut.data(), whole.data(), kept) != 0 || cut[buffer_size] != 'X') {
    abort();
  }
  return 0;
}
