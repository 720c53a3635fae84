// Whether this test process can read its own memory through remote_read: natively it can
// (process_vm_readv needs no tracing for oneself); under qemu-user the call is ENOSYS.
#pragma once

#include <stdint.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "memory/memory.h"

inline bool self_reads_work() {
  uint64_t word = 0x1122334455667788ULL, copy = 0;
  return remote_read(getpid(), reinterpret_cast<uintptr_t>(&word), &copy, 8) == 8 && copy == word;
}

#define SKIP_WITHOUT_SELF_READS()                                               \
  do {                                                                          \
    if (!self_reads_work()) GTEST_SKIP() << "no reads of our own memory here"; \
  } while (0)
