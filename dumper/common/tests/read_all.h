// What a test reads back from a descriptor: the whole of a file, or all a pipe brings.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <string>

// The whole content of a file the test wrote through its descriptor (a memfd or a temporary file),
// from its first byte, whatever the descriptor's offset.
inline std::string read_all(int fd) {
  std::string out;
  char buffer[65536];
  ssize_t n;
  for (off_t at = 0; (n = pread(fd, buffer, sizeof buffer, at)) > 0; at += n) out.append(buffer, n);
  return out;
}

// Everything a pipe (or any descriptor read from its own position) brings until its end.
inline std::string read_to_end(int fd) {
  std::string out;
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, n);
  return out;
}
