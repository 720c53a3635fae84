// The whole content of a file the test wrote through its descriptor (a memfd or a temporary file),
// from its first byte, whatever the descriptor's offset.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <string>

inline std::string read_all(int fd) {
  std::string out;
  char buffer[65536];
  ssize_t n;
  for (off_t at = 0; (n = pread(fd, buffer, sizeof buffer, at)) > 0; at += n) out.append(buffer, n);
  return out;
}
