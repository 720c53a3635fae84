// A fuzzer's bytes as a file, for code that reads a descriptor from its start or opens a path the way
// it opens a /proc file: one memfd per fuzzer, its content replaced by each input.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

class FuzzInputFile {
 public:
  explicit FuzzInputFile(const char* name) : fd_(memfd_create(name, 0)) {
    if (fd_ < 0) abort();
    snprintf(path_, sizeof path_, "/proc/self/fd/%d", fd_);
  }

  // The file holds these bytes alone afterwards, and its offset is 0.
  void fill(const void* bytes, size_t size) {
    if (ftruncate(fd_, 0) != 0 || pwrite(fd_, bytes, size, 0) != static_cast<ssize_t>(size) ||
        lseek(fd_, 0, SEEK_SET) != 0) {
      abort();
    }
  }

  int fd() const { return fd_; }
  const char* path() const { return path_; }

 private:
  int fd_;
  char path_[64];
};
