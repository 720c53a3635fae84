// Result codes shared by every subsystem of the dumper.
#pragma once

#include <errno.h>
#include <stdint.h>

typedef int32_t StatusCode;

// 0 is success, a positive errno value is a failed system call, the rest are ours.
enum : StatusCode {
  STATUS_OK = 0,
  STATUS_UNKNOWN = 1001,      // a system call failed (or input ended) and errno was 0
  STATUS_INVALID_ARG = 1002,  // zero length, negative fd, null pointer, not a whole int32
  STATUS_NO_MEMORY = 1003,
  STATUS_NO_SPACE = 1004,     // a fixed buffer or fixed-depth stack is full
  STATUS_RANGE = 1005,        // value, offset or count out of range, or a fixed limit reached
  STATUS_NOT_FOUND = 1006,
  STATUS_NO_DATA = 1007,      // short read, or nothing usable there
  STATUS_NO_ELF = 1008,
  STATUS_BAD_FORMAT = 1011,
  STATUS_UNSUPPORTED = 1012,
  STATUS_NO_BASE = 1013,
};

// The errno-or-1001 rule: callers clear errno before the system call.
static inline StatusCode status_from_errno(void) {
  return errno != 0 ? (StatusCode)errno : STATUS_UNKNOWN;
}

// The first failure ends the step and goes back to its caller unchanged.
#define RETURN_IF_FAILED(expression)          \
  do {                                        \
    const StatusCode status_ = (expression);  \
    if (status_ != STATUS_OK) return status_; \
  } while (0)
