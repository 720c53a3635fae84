// A line reader over read(2) with the piece semantics of fgets, so that every /proc text is split
// exactly as a stdio reader would split it.
#include "snapshot/line_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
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
  reader->piece_length = 0;
  reader->piece_has_nul = false;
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

// Whether any byte of word is zero.
static bool has_zero_byte(uint64_t word) {
  return ((word - 0x0101010101010101ULL) & ~word & 0x8080808080808080ULL) != 0;
}

bool line_reader_next_piece(LineReader* reader) {
  const size_t room = reader->line_size - 1;
  char* line = reader->line;
  size_t length = 0;
  bool nul = false;
  for (;;) {
    if (reader->chunk_start == reader->chunk_end && !refill(reader)) {
      // The end of the file hands the last piece over without its newline; a failed read loses
      // what was gathered, as fgets gives nothing then.
      if (reader->failed) length = 0;
      break;
    }
    const char* from = reader->chunk + reader->chunk_start;
    size_t take = reader->chunk_end - reader->chunk_start;
    if (take > room - length) take = room - length;
    // Eight bytes at a time while they hold neither a newline nor a NUL, then byte by byte: a
    // line of /proc text is a few dozen bytes, for which calls of memchr, memcpy and strlen
    // cost more than the bytes themselves (several times more under an emulated CPU).
    size_t i = 0;
    while (i + 8 <= take) {
      uint64_t word;
      memcpy(&word, from + i, 8);
      if (has_zero_byte(word) || has_zero_byte(word ^ 0x0a0a0a0a0a0a0a0aULL)) break;
      memcpy(line + length, &word, 8);
      length += 8;
      i += 8;
    }
    bool newline = false;
    while (i < take) {
      const char c = from[i++];
      line[length++] = c;
      if (c == '\n') {
        newline = true;
        break;
      }
      if (c == '\0') nul = true;
    }
    reader->chunk_start += i;
    if (newline || length == room) break;
  }
  line[length] = '\0';
  reader->piece_length = length;
  reader->piece_has_nul = nul;
  return length > 0;
}

bool line_reader_next_line(LineReader* reader) {
  while (line_reader_next_piece(reader)) {
    // Complete as strlen would judge it: a NUL ends the text before the piece's newline.
    const size_t length = reader->piece_length;
    const bool complete = !reader->piece_has_nul && length > 0 && reader->line[length - 1] == '\n';
    const bool skip = reader->in_continuation;
    reader->in_continuation = !complete;
    if (!skip) return true;
  }
  return false;
}
