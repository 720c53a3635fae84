// The tombstone header: report banner, the two times, app and device facts.
#include <errno.h>
#include <unistd.h>

#include "driver/driver.h"
#include "output/output.h"

int32_t g_rooted = -1;

namespace {

constexpr size_t HEADER_BUFFER_SIZE = 1024;
constexpr int64_t SECONDS_PER_DAY = 86400;
constexpr int64_t MAX_UTC_OFFSET = SECONDS_PER_DAY;

constexpr const char* SU_PATHS[] = {
    "/data/local/su",      "/data/local/bin/su",      "/data/local/xbin/su",
    "/system/xbin/su",     "/system/bin/su",          "/system/bin/.ext/su",
    "/system/bin/failsafe/su", "/system/sd/xbin/su",  "/system/usr/we-need-root/su",
    "/sbin/su",            "/su/bin/su",
};

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
int64_t floor_mod(int64_t a, int64_t b) { return a - floor_div(a, b) * b; }

bool is_leap(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }
// Leap years from year 1 up to and including y.
int64_t leaps_through(int64_t y) { return floor_div(y, 4) - floor_div(y, 100) + floor_div(y, 400); }

constexpr int MONTH_START[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

struct TimeText {
  struct tm tm;
  long millis;
};

TimeText time_text(uint64_t time_us, int64_t offset) {
  TimeText t = {};
  split_time((int64_t)(time_us / 1000000), offset, &t.tm);
  t.millis = (long)((time_us % 1000000) / 1000);
  return t;
}

}  // namespace

int64_t header_utc_offset(int64_t utc_offset_s) {
  // An offset of more than a day is no time zone; taking it would overflow the day arithmetic at the
  // extremes and spin the carry for ages in between.
  return utc_offset_s < -MAX_UTC_OFFSET || utc_offset_s > MAX_UTC_OFFSET ? 0 : utc_offset_s;
}

void split_time(int64_t t, int64_t offset, struct tm* out) {
  if (out == nullptr) return;
  offset = header_utc_offset(offset);
  out->tm_gmtoff = (long)offset;
  int64_t days = t / SECONDS_PER_DAY;
  int64_t rem = t % SECONDS_PER_DAY + offset;  // within two days either way
  days += floor_div(rem, SECONDS_PER_DAY);
  rem = floor_mod(rem, SECONDS_PER_DAY);
  out->tm_hour = (int)(rem / 3600);
  out->tm_min = (int)(rem % 3600 / 60);
  out->tm_sec = (int)(rem % 60);
  out->tm_wday = (int)floor_mod(days + 4, 7);

  int64_t year = 1970;
  while (days < 0 || days >= (is_leap(year) ? 366 : 365)) {
    int64_t guess = year + floor_div(days, 365);
    days -= (guess - year) * 365 + leaps_through(guess - 1) - leaps_through(year - 1);
    year = guess;
  }
  int64_t tm_year = year - 1900;
  if (tm_year < INT32_MIN || tm_year > INT32_MAX) {
    errno = EOVERFLOW;
    return;
  }
  out->tm_year = (int)tm_year;
  out->tm_yday = (int)days;
  const int* start = MONTH_START[is_leap(year) ? 1 : 0];
  int month = 11;
  while (start[month] > days) --month;
  out->tm_mon = month;
  out->tm_mday = (int)(days - start[month] + 1);
}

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
  const char* get(const CrashContext* c, CrashContextString which) {
    escape_text(text[which], sizeof text[which], cc_string(c, which));
    return text[which];
  }
};
}  // namespace

int64_t format_header(char* buffer, size_t size, const CrashContext* c, bool rooted) {
  HeaderStrings strings;
  int64_t offset = header_utc_offset(cc_utc_offset_s(c));
  char sign = offset < 0 ? '-' : '+';
  int64_t magnitude = offset < 0 ? -offset : offset;
  long offset_hours = (long)(magnitude / 3600);
  long offset_minutes = (long)(magnitude % 3600 / 60);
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
