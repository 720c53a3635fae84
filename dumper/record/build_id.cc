// One entry of the build-id list: path, GNU build id, size, modification time, optional MD5.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "common/deadline.h"
#include "common/retry.h"
#include "elf/elf.h"
#include "output/output.h"
#include "record/md5.h"
#include "record/record.h"
#include "record/record_text.h"

// Builds one entry in a stack buffer and hands it to write_all in a single call.
// write_build_id_entry takes the id through the map's ELF binding, then opens the path for size,
// time and digest. A file that cannot be opened, examined or mapped still gets its line, ended by
// write_error with the errno text, so the returned status tells only whether the output was
// written.
static void append_build_id(LineBuffer* line, MapEntry* map, int32_t pid) {
  ElfBinding* binding = elf_bind_map(map, pid);
  uint8_t id[ELF_MAX_BUILD_ID];
  uint32_t size = 0;
  if (binding != nullptr && binding->image != nullptr &&
      elf_image_build_id(binding->image, id, &size) == STATUS_OK) {
    for (uint32_t i = 0; i < size; ++i) line_append(line, "%02hhx", id[i]);
    return;
  }
  line_append(line, "%s", "unknown");
}

static void append_time(LineBuffer* line, const struct stat* st) {
  struct tm local;
  const time_t seconds = st->st_mtim.tv_sec;
  // Fails when the year does not fit tm_year; the entry then goes on with "unknown" as its time.
  if (localtime_r(&seconds, &local) == nullptr) {
    line_append(line, ". LastModified: %s", "unknown");
    return;
  }
  const long offset = local.tm_gmtoff;
  // The sign is printed on its own, so hours and minutes must come from a positive value: an
  // offset of -12600 seconds gives 3 and 30, printed as -0330.
  const long magnitude = offset < 0 ? -offset : offset;
  line_append(line, ". LastModified: %04d-%02d-%02dT%02d:%02d:%02d.%03ld%c%02ld%02ld",
              local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
              local.tm_sec, static_cast<long>(st->st_mtim.tv_nsec / 1000000),
              offset < 0 ? '-' : '+', magnitude / 3600, (magnitude % 3600) / 60);
}

// Only libraries and platform programs are hashed, whatever the option says.
static bool wants_digest(const char* path, off_t size) {
  // The minimum of 4 keeps the suffix comparison inside the string and rules out a bare ".so"; 13
  // asks for at least one character after "/system/bin/". Empty files are refused because mmap
  // rejects a zero length.
  const size_t length = strlen(path);
  if (length < 4 || size < 1) return false;
  if (strcmp(path + length - 3, ".so") == 0) return true;
  return length >= 13 && strncmp(path, "/system/bin/", 12) == 0;
}

static StatusCode write_error(LineBuffer* line, int fd, const char* operation, int file) {
  // Saved before the formatting and close below can change it. The closing parenthesis in the
  // format ends the one opened before the build id.
  const int error = errno;
  line_append(line, ". %s error: errno = %d, errmsg = %s)", operation, error, strerror(error));
  line_end(line);
  if (file >= 0) close(file);
  return write_all(fd, line->data, line->length);
}

StatusCode write_build_id_entry(FrameList* frames, const char* path, MapEntry* map, int fd,
                                int32_t dump_elf_hash, bool* digest_skipped) {
  // Cleared ahead of every return, so an entry that ends in an error does not count as skipped.
  if (digest_skipped != nullptr) *digest_skipped = false;
  char text[1024];
  LineBuffer line;
  line_init(&line, text, sizeof text);
  line_append(&line, "    ");
  line_append_text(&line, path);
  line_append(&line, " (BuildId: ");
  append_build_id(&line, map, frames->pid);

  // O_NONBLOCK: a path that names a FIFO by now must not stall the dump in open.
  const int file = open_retry(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (file < 0) return write_error(&line, fd, "OPEN", -1);

  struct stat st;
  errno = 0;
  if (fstat(file, &st) != 0) return write_error(&line, fd, "FSTAT", file);
  line_append(&line, ". FileSize: %ld", static_cast<long>(st.st_size));
  append_time(&line, &st);

  // Only regular files are hashed: mapping a device by its claimed size reads device memory.
  if (dump_elf_hash != 0 && S_ISREG(st.st_mode) && wants_digest(path, st.st_size)) {
    // The same limit is checked twice: here before mapping, and inside md5_digest_before while
    // hashing. Either way the digest is left out whole and the caller is told.
    if (deadline_passed(DEADLINE_DIGESTS_MS)) {
      if (digest_skipped != nullptr) *digest_skipped = true;
    } else {
      errno = 0;
      void* mapping = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, file, 0);
      if (mapping == MAP_FAILED) return write_error(&line, fd, "MMAP", file);
      uint8_t digest[16];
      const bool done = md5_digest_before(static_cast<const uint8_t*>(mapping),
                                          static_cast<uint64_t>(st.st_size), DEADLINE_DIGESTS_MS,
                                          digest);
      // The digest is in a local array, so the mapping can go whether or not hashing finished.
      munmap(mapping, static_cast<size_t>(st.st_size));
      if (done) {
        line_append(&line, "%s", ". MD5: ");
        for (uint8_t byte : digest) line_append(&line, "%02hhx", byte);
      } else if (digest_skipped != nullptr) {
        *digest_skipped = true;
      }
    }
  }
  line_append(&line, "%s", ")");
  line_end(&line);
  close(file);
  return write_all(fd, line.data, line.length);
}
