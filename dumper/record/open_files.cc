// The open files section: the crashed process's descriptors from /proc/PID/fd with their targets.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/bytes.h"
#include "common/retry.h"
#include "output/output.h"
#include "record/record.h"
#include "record/record_text.h"
#include "snapshot/snapshot.h"

namespace {

// Caps the lines written, not the count: with 1030 descriptors, 1024 are listed, then "......" and
// a total of 1030.
constexpr uint64_t MAX_LISTED_FDS = 1024;
constexpr size_t DIRENT_BUFFER_SIZE = 512;
// In a getdents64 record two 8-byte fields come first, then the 2-byte record length at 16 and a
// type byte at 18, so the name starts at 19.
constexpr size_t DIRENT_RECLEN_OFFSET = 16;
constexpr size_t DIRENT_NAME_OFFSET = 19;

// Closes the directory on every way out of the listing.
struct DirectoryFd {
  int fd = -1;
  ~DirectoryFd() {
    if (fd >= 0) close(fd);
  }
};

StatusCode write_descriptor(const char* proc_dir, int32_t number, int fd) {
  char path[128];
  safe_format(path, sizeof path, "%s/fd/%d", proc_dir, number);
  char target[512];
  // readlink adds no terminator, so one byte is held back for it; a target longer than 511 bytes
  // is cut there.
  ssize_t n = readlink(path, target, sizeof target - 1);
  if (n >= 1 && n <= static_cast<ssize_t>(sizeof target - 1)) {
    target[n] = '\0';
  } else {
    strcpy(target, "???");
  }
  char text[1024];
  LineBuffer line;
  line_init(&line, text, sizeof text);
  line_append(&line, "    fd %d: ", number);
  line_append_text(&line, target);
  line_end(&line);
  return write_all(fd, line.data, line.length);
}

}  // namespace

StatusCode write_open_files(int32_t pid, int fd) {
  char proc_dir[PROC_DIR_SIZE];
  safe_format(proc_dir, sizeof proc_dir, "/proc/%d", pid);
  return write_open_files_in(proc_dir, fd);
}

StatusCode write_open_files_in(const char* proc_dir, int fd) {
  RETURN_IF_FAILED(write_str(fd, "open files:\n"));

  char path[128];
  safe_format(path, sizeof path, "%s/fd", proc_dir);
  DirectoryFd dir;
  dir.fd = open_retry(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);

  // Stays 0 when the directory cannot be opened, and the section is still written, with a total of
  // 0.
  uint64_t count = 0;
  if (dir.fd >= 0) {
    alignas(8) uint8_t buffer[DIRENT_BUFFER_SIZE];
    for (;;) {
      long got = syscall(SYS_getdents64, dir.fd, buffer, sizeof buffer);
      if (got <= 0) break;  // the end, or an error: the listing ends as if the directory had
      const uint64_t filled = static_cast<uint64_t>(got) <= sizeof buffer ? static_cast<uint64_t>(got)
                                                                         : sizeof buffer;
      uint64_t at = 0;
      // Strictly less, so that at least one byte of the name lies within what the kernel filled.
      while (at + DIRENT_NAME_OFFSET < filled) {
        const uint16_t record_length = load_le16(buffer + at + DIRENT_RECLEN_OFFSET);
        // A length of 19 or less leaves no room for a name, and 0 would keep the loop on the same
        // record forever. The break drops only the rest of this buffer; the outer loop asks for
        // the next one.
        if (record_length <= DIRENT_NAME_OFFSET || !range_fits(at, record_length, filled)) break;
        const char* name = reinterpret_cast<const char*>(buffer + at + DIRENT_NAME_OFFSET);
        const size_t name_room = record_length - DIRENT_NAME_OFFSET;
        // Advanced before the checks below, so that their continue moves on to the next record.
        at += record_length;
        if (strnlen(name, name_room) == name_room) continue;  // not terminated inside its record
        // Passes over "." and "..", which are not descriptors.
        if (name[0] == '\0' || name[0] == '.') continue;
        int32_t number;
        if (parse_int(name, &number) != STATUS_OK || number < 0) continue;
        count++;
        if (count > MAX_LISTED_FDS) continue;
        RETURN_IF_FAILED(write_descriptor(proc_dir, number, fd));
      }
    }
  }
  if (count > MAX_LISTED_FDS) {
    RETURN_IF_FAILED(write_str(fd, "    ......\n"));
  }
  RETURN_IF_FAILED(write_fmt(fd, "    (number of FDs: %zu)\n", static_cast<size_t>(count)));
  return write_str(fd, "\n");
}
