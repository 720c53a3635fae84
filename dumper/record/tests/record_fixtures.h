// The record tests' pieces: a fake process (elf/tests/fake_binding.h), captured output, siginfo.
#pragma once

#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "elf/tests/fake_binding.h"
#include "memory/tests/self_reads.h"
#include "record/options.h"
#include "snapshot/snapshot.h"

// Output goes to an anonymous file that the test reads back.
struct Capture {
  int fd;
  Capture() : fd(memfd_create("record", 0)) {}
  ~Capture() { close(fd); }
  std::string text() const {
    std::string out;
    char buffer[4096];
    off_t at = 0;
    for (;;) {
      const ssize_t n = pread(fd, buffer, sizeof buffer, at);
      if (n <= 0) break;
      out.append(buffer, static_cast<size_t>(n));
      at += n;
    }
    return out;
  }
};

// A siginfo_t as the kernel lays it out on arm64, with the fields the record reads.
inline std::vector<uint8_t> make_siginfo(int32_t signo, int32_t code, uint64_t address) {
  std::vector<uint8_t> info(SIGINFO_SIZE, 0);
  memcpy(info.data() + SIGINFO_SIGNO_OFFSET, &signo, 4);
  memcpy(info.data() + SIGINFO_CODE_OFFSET, &code, 4);
  memcpy(info.data() + SIGINFO_ADDR_OFFSET, &address, 8);
  return info;
}
// The same decoded, as the snapshot holds it.
inline SignalInfo make_signal(int32_t signo, int32_t code, uint64_t address) {
  return signal_info_decode(make_siginfo(signo, code, address).data());
}

// The record's options with every word 0 but spare_option, decoded as the driver decodes it, at
// API level 29; tests set the words they need.
inline RecordOptions record_options(int32_t spare_option = 0) {
  RecordOptions options = {};
  options.spare_option = spare_option;
  options.spare = spare_options_decode(spare_option);
  options.api_level = 29;
  return options;
}
