// Seconds since the epoch as a calendar date and time of day at a UTC offset. The offset is the
// crashed app's (its handler sends it), not the dumper's own time zone, so the C library's local
// time cannot serve.
#include "output/civil_time.h"

#include <errno.h>

namespace {

constexpr int64_t SECONDS_PER_DAY = 86400;
constexpr int64_t MAX_UTC_OFFSET = SECONDS_PER_DAY;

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

}  // namespace

int64_t clamp_utc_offset(int64_t utc_offset_s) {
  // An offset of more than a day is no time zone; taking it would overflow the day arithmetic at the
  // extremes and spin the carry for ages in between.
  return utc_offset_s < -MAX_UTC_OFFSET || utc_offset_s > MAX_UTC_OFFSET ? 0 : utc_offset_s;
}

void split_time(int64_t t, int64_t offset, struct tm* out) {
  if (out == nullptr) return;
  offset = clamp_utc_offset(offset);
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
