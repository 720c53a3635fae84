// A line reader over read(2) with the piece semantics of fgets, so that every /proc text is split
// exactly as a stdio reader would split it.
#include "snapshot/line_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include "common/retry.h"
#include "common/text_words.h"

namespace {

void hold_nothing(LineReader* reader) {
  reader->held_at = LINE_READER_CHUNK;
  reader->held = '\0';
  reader->chunk[LINE_READER_CHUNK] = '\0';
}

// False at the end of the file or when the read fails; either ends the reader.
bool refill(LineReader* reader) {
  if (reader->ended) return false;
  const ssize_t n = read_retry(reader->fd, reader->chunk, LINE_READER_CHUNK);
  if (n <= 0) {
    reader->ended = true;
    reader->failed = n < 0;
    reader->chunk_start = reader->chunk_end = 0;
    return false;
  }
  reader->chunk_start = 0;
  reader->chunk_end = static_cast<size_t>(n);
  hold_nothing(reader);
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
  hold_nothing(reader);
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

// The high bit of each newline and NUL of word, the lowest one to be trusted (see bytes_below).
// Kept out of line: only a word with another control byte (a tab, say) before its line end
// needs it, and compilers would otherwise work it out for every line end.
__attribute__((noinline)) static uint64_t exact_marks(uint64_t word) {
  return zero_bytes(word) | zero_bytes(word ^ 0x0a0a0a0a0a0a0a0aULL);
}

constexpr size_t NO_LINE_END = 8;

// The index in word of its first newline or NUL, or NO_LINE_END when it holds neither. One test
// for a byte below 0x10 (a constant that one instruction makes) clears nearly every word of text;
// the first such byte is mostly the one looked for.
__attribute__((always_inline)) static inline size_t first_line_end(uint64_t word) {
  const uint64_t low = bytes_below(word, 0x10);
  // Expected, so that compilers do not work out the place below for every word.
  if (__builtin_expect(low == 0, 1)) return NO_LINE_END;
  const size_t at = first_marked_byte(low);
  const unsigned char c = word_byte(word, at);
  if (c == '\n' || c == '\0') return at;
  const uint64_t marks = exact_marks(word);
  return marks == 0 ? NO_LINE_END : first_marked_byte(marks);
}

bool line_reader_next_piece(LineReader* reader) {
  line_reader_put_back(reader);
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
    // Eight bytes at a time, up to the first word with a newline or a NUL; then the lowest such
    // byte of that word ends the piece when it is a newline. A line of /proc text is a few dozen
    // bytes, for which calls of memchr, memcpy and strlen cost more than the bytes themselves
    // (several times more under an emulated CPU).
    size_t i = 0;
    bool newline = false;
    while (i + 8 <= take) {
      memcpy(line + length, from + i, 8);
      const size_t at = first_line_end(text_word(from + i));
      if (at == NO_LINE_END) {
        length += 8;
        i += 8;
        continue;
      }
      if (from[i + at] == '\n') {
        length += at + 1;
        i += at + 1;
        newline = true;
      } else {
        // A NUL: the bytes from it on go one at a time, which only hostile text makes us do.
        length += at;
        i += at;
      }
      break;
    }
    while (!newline && i < take) {
      const char c = from[i++];
      line[length++] = c;
      if (c == '\n') newline = true;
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

char* line_reader_copied_text(LineReader* reader) {
  return line_reader_next_line(reader) ? reader->line : nullptr;
}
