// Calendar time at a UTC offset, for the time stamps of the tombstone.
#pragma once

#include <stdint.h>
#include <time.h>

// Broken-down local time of t seconds since the epoch at the given UTC offset (tm_gmtoff). Offsets
// beyond a day either way are taken as 0.
void split_time(int64_t t, int64_t offset, struct tm* out);
// The offset split_time uses: utc_offset_s, or 0 when it is more than 24 hours either way.
int64_t clamp_utc_offset(int64_t utc_offset_s);
