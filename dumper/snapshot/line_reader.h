// Lines of a /proc text file, read in large chunks and handed over one at a time in the caller's
// buffer of a fixed size.
#pragma once

#include <stddef.h>

#include "common/status.h"

enum : size_t { LINE_READER_CHUNK = 64 * 1024 };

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
char* line_reader_next_text(LineReader* reader);
