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

// Puts back the byte that line_reader_next_text replaced with the NUL after its line.
void release_held(LineReader* reader) {
  if (!reader->holding) return;
  reader->chunk[reader->held_at] = reader->held;
  reader->holding = false;
}

// False at the end of the file or when the read fails; either ends the reader.
bool refill(LineReader* reader) {
  if (reader->ended) return false;
  ssize_t n;
  do {
    n = read(reader->fd, reader->chunk, LINE_READER_CHUNK);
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
  reader->holding = false;
  reader->held = '\0';
  reader->held_at = 0;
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

// The high bit of each zero byte of word. Bits above the lowest one may be false (a borrow runs
// on past a zero byte), so only the lowest one is to be trusted.
static uint64_t zero_bytes(uint64_t word) {
  return (word - 0x0101010101010101ULL) & ~word & 0x8080808080808080ULL;
}

// The high bit of each newline and NUL of word, the lowest one to be trusted (see zero_bytes).
// Kept out of line: where it is inlined, compilers work it out for every word that the cheaper
// first test already cleared.
__attribute__((noinline)) static uint64_t exact_marks(uint64_t word) {
  return zero_bytes(word) | zero_bytes(word ^ 0x0a0a0a0a0a0a0a0aULL);
}

// exact_marks of word, or 0 when the word holds neither: a byte b with b & (b ^ '\n') zero is a
// newline, a NUL, 0x02 or 0x08, so that one test clears nearly every word of text.
static uint64_t line_end_marks(uint64_t word) {
  if (zero_bytes(word & (word ^ 0x0a0a0a0a0a0a0a0aULL)) == 0) return 0;
  return exact_marks(word);
}

// The index of the lowest byte whose high bit is set in a nonzero mask of zero_bytes.
static size_t first_marked_byte(uint64_t mask) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return static_cast<size_t>(__builtin_clzll(mask)) / 8;
#else
  return static_cast<size_t>(__builtin_ctzll(mask)) / 8;
#endif
}

bool line_reader_next_piece(LineReader* reader) {
  release_held(reader);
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
      uint64_t word;
      memcpy(&word, from + i, 8);
      memcpy(line + length, &word, 8);
      const uint64_t marks = line_end_marks(word);
      if (marks == 0) {
        length += 8;
        i += 8;
        continue;
      }
      const size_t at = first_marked_byte(marks);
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

char* line_reader_next_text(LineReader* reader) {
  release_held(reader);
  // In place only a line that is whole in the chunk, without a NUL, and that fits the caller's
  // buffer: the piece line_reader_next_line would copy is then exactly these bytes.
  const size_t start = reader->chunk_start;
  size_t limit = reader->chunk_end - start;
  if (limit > reader->line_size - 1) limit = reader->line_size - 1;
  if (!reader->in_continuation) {
    const char* from = reader->chunk + start;
    for (size_t i = 0; i + 8 <= limit; i += 8) {
      uint64_t word;
      memcpy(&word, from + i, 8);
      const uint64_t marks = line_end_marks(word);
      if (marks == 0) continue;
      const size_t end = i + first_marked_byte(marks);
      if (from[end] != '\n') break;  // a NUL: the copying reader judges that line
      const size_t length = end + 1;
      reader->holding = true;
      reader->held_at = start + length;
      reader->held = reader->chunk[start + length];
      reader->chunk[start + length] = '\0';
      reader->chunk_start = start + length;
      reader->piece_length = length;
      reader->piece_has_nul = false;
      return reader->chunk + start;
    }
  }
  return line_reader_next_line(reader) ? reader->line : nullptr;
}
