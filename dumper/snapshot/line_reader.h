// Lines of a /proc text file, read in large chunks and handed over one at a time in the caller's
// buffer of a fixed size.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "common/status.h"
#include "common/text_words.h"

enum : size_t { LINE_READER_CHUNK = 64 * 1024 };

// The reader's own state: callers go through the functions below, never the fields.
struct LineReader {
  int fd;
  bool owns_fd;
  char* line;        // the caller's buffer: the current line, NUL-terminated
  size_t line_size;  // at least 2
  size_t chunk_start;
  size_t chunk_end;
  bool ended;            // the file ended, or a read failed
  bool failed;           // a read failed
  bool in_continuation;  // inside a line longer than the buffer
  size_t piece_length;   // bytes in the current piece, NULs among them included
  bool piece_has_nul;    // a NUL among them: the piece's text ends there
  // line_reader_next_text ends a line inside the chunk with a NUL in place of the byte after it,
  // kept here until the next call puts it back.
  char held;
  size_t held_at;
  char chunk[LINE_READER_CHUNK + 1];  // + 1: the NUL after a line that ends the chunk
};

// Opens path (retrying EINTR); the reader closes it. errno-or-1001 when it cannot be opened.
StatusCode line_reader_open(LineReader* reader, const char* path, char* line, size_t line_size);
// Reads an open descriptor from where it stands; the caller keeps and closes it.
void line_reader_init(LineReader* reader, int fd, char* line, size_t line_size);
void line_reader_close(LineReader* reader);

// The next piece of text as fgets hands it over: up to line_size - 1 bytes, ending after the first
// newline when one comes first. False at the end of the file, and once a read fails (the piece
// read so far is then dropped).
bool line_reader_next_piece(LineReader* reader);
// The next line. A line longer than the buffer is handed over as its first piece; the rest of that
// line is dropped up to its newline, so that a piece of a long name is never taken for a line.
bool line_reader_next_line(LineReader* reader);
// The next line as line_reader_next_line leaves it in the caller's buffer, byte for byte, or null
// at the end. When the whole line lies in the chunk read, the text is handed over where it lies
// there, without a copy (the reader's own bytes, which the caller may change up to the line's NUL);
// else it is the caller's buffer. Either stays valid until the next call on the reader.
inline char* line_reader_next_text(LineReader* reader);
// line_reader_next_text for a line it does not hand over in place: the copying reader's.
char* line_reader_copied_text(LineReader* reader);

// The bytes of the piece or line handed over last, NULs among them included, and whether there is
// a NUL among them (its text then ends at the first one, where strlen stops).
inline size_t line_reader_length(const LineReader* reader) { return reader->piece_length; }
inline bool line_reader_has_nul(const LineReader* reader) { return reader->piece_has_nul; }

// Puts back the byte that line_reader_next_text replaced with the NUL after its line; every reader
// call begins with it. Without a test: when no line is held, the pair is the spare byte and its
// NUL, or the last byte put back, which is there still (the caller changes a line only up to its
// NUL, and a refill resets them).
inline void line_reader_put_back(LineReader* reader) {
  reader->chunk[reader->held_at] = reader->held;
}

// In line: it runs for every line of smaps, and under an emulated CPU a call and its return cost
// more than finding the end of a short line.
inline char* line_reader_next_text(LineReader* reader) {
  line_reader_put_back(reader);
  // In place only a line that is whole in the chunk, without a NUL, and that fits the caller's
  // buffer: the piece line_reader_next_line would copy is then exactly these bytes.
  const size_t start = reader->chunk_start;
  size_t limit = reader->chunk_end - start;
  if (limit > reader->line_size - 1) limit = reader->line_size - 1;
  if (!reader->in_continuation) {
    char* const from = reader->chunk + start;
    const char* const words_end = from + limit / 8 * 8;
    for (const char* p = from; p != words_end; p += 8) {
      const uint64_t word = text_word(p);
      // One test for a byte below 0x10 (a constant that one instruction makes) clears nearly
      // every word of text.
      const uint64_t low = bytes_below(word, 0x10);
      if (__builtin_expect(low == 0, 1)) continue;
      // The first such byte ends the line when it is a newline. Else it is a NUL or another
      // control byte (a tab, say), which only odd text has: the copying reader judges that line.
      const size_t at = first_marked_byte(low);
      if (word_byte(word, at) != '\n') break;
      const size_t length = static_cast<size_t>(p + at + 1 - from);
      reader->held_at = start + length;
      reader->held = from[length];
      from[length] = '\0';
      reader->chunk_start = start + length;
      reader->piece_length = length;
      reader->piece_has_nul = false;
      return from;
    }
  }
  return line_reader_copied_text(reader);
}
