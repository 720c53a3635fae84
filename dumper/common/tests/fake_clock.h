// A stand-in for the run's monotonic clock: the budget starts at 0 and every later reading either
// stays early or is far past every mark, after a given number of readings.
#pragma once

#include <stdint.h>

#include "common/deadline.h"

class FakeDeadlineClock {
 public:
  // Readings after the start that are still early; -1: never late.
  explicit FakeDeadlineClock(int64_t early_readings) {
    early_left_ = early_readings;
    readings_ = 0;
    deadline_reset_for_testing(now);
    starting_ = true;
    deadline_start();
    starting_ = false;
  }
  ~FakeDeadlineClock() { deadline_reset_for_testing(nullptr); }
  FakeDeadlineClock(const FakeDeadlineClock&) = delete;
  FakeDeadlineClock& operator=(const FakeDeadlineClock&) = delete;

  // Readings taken since the start.
  static int64_t readings() { return readings_; }

 private:
  static uint64_t now() {
    if (starting_) return 0;
    readings_++;
    if (early_left_ < 0) return 0;
    if (early_left_ > 0) {
      early_left_--;
      return 0;
    }
    return uint64_t{1} << 50;  // days after the start
  }
  static inline int64_t early_left_ = 0;
  static inline int64_t readings_ = 0;
  static inline bool starting_ = false;
};
