// The tombstone header: report banner, the two times, app and device facts.
#include <unistd.h>

#include "driver/driver.h"
#include "output/civil_time.h"
#include "output/output.h"

// Builds the tombstone's opening text and writes it to a descriptor. write_header gets the root
// answer from device_is_rooted, has format_header lay out the crash context's facts in a stack
// buffer, and hands that buffer to write_str. The root answer is cached in g_rooted, where a value
// other than 0 or 1 means the paths have not been probed yet.
int32_t g_rooted = -1;

namespace {

constexpr size_t HEADER_BUFFER_SIZE = 1024;

constexpr const char* SU_PATHS[] = {
    "/data/local/su",      "/data/local/bin/su",      "/data/local/xbin/su",
    "/system/xbin/su",     "/system/bin/su",          "/system/bin/.ext/su",
    "/system/bin/failsafe/su", "/system/sd/xbin/su",  "/system/usr/we-need-root/su",
    "/sbin/su",            "/su/bin/su",
};

struct TimeText {
  struct tm tm;
  long millis;
};

TimeText time_text(uint64_t time_us, int64_t offset) {
  TimeText t = {};
  split_time((int64_t)(time_us / 1000000), offset, &t.tm);
  // Cut, not rounded: 1700000000123456 us gives second 1700000000 and 123 ms.
  t.millis = (long)((time_us % 1000000) / 1000);
  return t;
}

}  // namespace

// Returns 1 at the first path that exists, executable or not, and 0 for an empty list. A path that
// access cannot reach, for lack of permission say, counts as absent.
int32_t root_check_paths(const char* const* paths, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (access(paths[i], F_OK) == 0) return 1;
  }
  return 0;
}

bool device_is_rooted(void) {
  if (g_rooted != 0 && g_rooted != 1) {
    g_rooted = root_check_paths(SU_PATHS, sizeof SU_PATHS / sizeof SU_PATHS[0]);
  }
  return g_rooted == 1;
}

// The header's strings come from the crashed process's own handler: they are escaped like any other
// text of the process. A buffer as large as the whole header never cuts a string the header keeps.
namespace {
struct HeaderStrings {
  char text[CC_STRING_COUNT][HEADER_BUFFER_SIZE];
  // Each string has its own row, so the pointers passed together to one safe_format call do not
  // overwrite each other. They are valid only while this object lives.
  const char* get(const CrashContext* c, CrashContextString which) {
    escape_text(text[which], sizeof text[which], cc_string(c, which));
    return text[which];
  }
};
}  // namespace

int64_t format_header(char* buffer, size_t size, const CrashContext* c, bool rooted) {
  HeaderStrings strings;
  int64_t offset = clamp_utc_offset(cc_utc_offset_s(c));
  char sign = offset < 0 ? '-' : '+';
  // Hours and minutes are split from the absolute value because the sign is printed separately:
  // -19800 gives '-', 5 and 30, shown as -0530. Dividing the signed offset would put a minus on
  // both parts.
  int64_t magnitude = offset < 0 ? -offset : offset;
  long offset_hours = (long)(magnitude / 3600);
  long offset_minutes = (long)(magnitude % 3600 / 60);
  // Both times use the one clamped offset, so they share its sign and digits.
  TimeText start = time_text(cc_start_time_us(c), offset);
  TimeText crash = time_text(cc_crash_time_us(c), offset);
  return safe_format(
      buffer, size,
      "*** *** *** *** *** *** *** *** *** *** *** *** *** *** *** ***\n"
      "Tombstone maker: 'Sovrek 3.1.0'\n"
      "Crash type: '%s'\n"
      "Start time: '%04d-%02d-%02dT%02d:%02d:%02d.%03ld%c%02ld%02ld'\n"
      "Crash time: '%04d-%02d-%02dT%02d:%02d:%02d.%03ld%c%02ld%02ld'\n"
      "App ID: '%s'\n"
      "App version: '%s'\n"
      "Rooted: '%s'\n"
      "API level: '%d'\n"
      "OS version: '%s'\n"
      "Kernel version: '%s'\n"
      "ABI list: '%s'\n"
      "Manuf: '%s'\n"
      "Brd: '%s'\n"
      "Model: '%s'\n"
      "Build_f: '%s'\n"
      "ABI: 'arm64'\n",
      "native", start.tm.tm_year + 1900, start.tm.tm_mon + 1, start.tm.tm_mday, start.tm.tm_hour,
      start.tm.tm_min, start.tm.tm_sec, start.millis, sign, offset_hours, offset_minutes,
      crash.tm.tm_year + 1900, crash.tm.tm_mon + 1, crash.tm.tm_mday, crash.tm.tm_hour,
      crash.tm.tm_min, crash.tm.tm_sec, crash.millis, sign, offset_hours, offset_minutes,
      strings.get(c, CC_STR_APP_ID), strings.get(c, CC_STR_APP_VERSION), rooted ? "Yes" : "No",
      cc_api_level(c), strings.get(c, CC_STR_OS_VERSION), strings.get(c, CC_STR_KERNEL_VERSION),
      strings.get(c, CC_STR_ABI_LIST), strings.get(c, CC_STR_MANUFACTURER),
      strings.get(c, CC_STR_BRAND), strings.get(c, CC_STR_MODEL),
      strings.get(c, CC_STR_BUILD_FINGERPRINT));
}

StatusCode write_header(int fd, const CrashContext* context) {
  char buffer[HEADER_BUFFER_SIZE];
  format_header(buffer, sizeof buffer, context, device_is_rooted());
  return write_str(fd, buffer);
}
