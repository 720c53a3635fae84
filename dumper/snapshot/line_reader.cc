// A line reader over read(2) with the piece semantics of fgets, so that every /proc text is split
// exactly as a stdio reader would split it.
#include "snapshot/line_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "common/retry.h"

namespace {

// False at the end of the file or when the read fails; either ends the reader.
bool refill(LineReader* reader) {
  if (reader->ended) return false;
  ssize_t n;
  do {
    n = read(reader->fd, reader->chunk, sizeof reader->chunk);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    reader->ended = true;
    reader->failed = n < 0;
    reader->chunk_start = reader->chunk_end = 0;
    return false;
  }
  reader->chunk_start = 0;
  reader->chunk_end = static_cast<size_t>(n);
  return true;
}

}  // namespace

void line_reader_init(LineReader* reader, int fd, char* line, size_t line_size) {
  reader->fd = fd;
  reader->owns_fd = false;
  reader->line = line;
  reader->line_size = line_size;
  reader->chunk_start = reader->chunk_end = 0;
  reader->ended = fd < 0;
  reader->failed = false;
  reader->in_continuation = false;
  if (line_size > 0) line[0] = '\0';
}

StatusCode line_reader_open(LineReader* reader, const char* path, char* line, size_t line_size) {
  const int fd = open_retry(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const StatusCode status = status_from_errno();
    line_reader_init(reader, -1, line, line_size);
    return status;
  }
  line_reader_init(reader, fd, line, line_size);
  reader->owns_fd = true;
  return STATUS_OK;
}

void line_reader_close(LineReader* reader) {
  if (reader->owns_fd && reader->fd >= 0) close(reader->fd);
  reader->fd = -1;
  reader->owns_fd = false;
  reader->ended = true;
}

bool line_reader_next_piece(LineReader* reader) {
  const size_t room = reader->line_size - 1;
  size_t length = 0;
  while (length < room) {
    if (reader->chunk_start == reader->chunk_end && !refill(reader)) {
      // The end of the file hands the last piece over without its newline; a failed read loses
      // what was gathered, as fgets gives nothing then.
      if (reader->failed) length = 0;
      break;
    }
    const char* from = reader->chunk + reader->chunk_start;
    size_t take = reader->chunk_end - reader->chunk_start;
    if (take > room - length) take = room - length;
    const char* newline = static_cast<const char*>(memchr(from, '\n', take));
    if (newline != nullptr) take = static_cast<size_t>(newline - from) + 1;
    memcpy(reader->line + length, from, take);
    length += take;
    reader->chunk_start += take;
    if (newline != nullptr) break;
  }
  reader->line[length] = '\0';
  return length > 0;
}

bool line_reader_next_line(LineReader* reader) {
  while (line_reader_next_piece(reader)) {
    const size_t length = strlen(reader->line);
    const bool complete = length > 0 && reader->line[length - 1] == '\n';
    const bool skip = reader->in_continuation;
    reader->in_continuation = !complete;
    if (!skip) return true;
  }
  return false;
}
