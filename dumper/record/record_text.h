// Text assembly shared by the record sections: a fixed line buffer filled piece by piece.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "snapshot/snapshot.h"

// A piece that does not fit is cut; length never passes size - 1, so the text stays terminated.
struct LineBuffer {
  char* data;
  size_t size;  // at least 2
  size_t length;
};

void line_init(LineBuffer* line, char* data, size_t size);
void line_append(LineBuffer* line, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Text from the crashed process (names, paths, strings of its images), with its control bytes
// escaped (escape_text): it can make its line long, never start another one.
void line_append_text(LineBuffer* line, const char* text);
// What line_append gives for "%s" (count bytes), for "%0*lx" (pad '0') or "%*lx" (pad ' ') and for
// "%016lx", without printf: the stack section makes a few of these for each of its thousands of
// words, the memory map for each of its thousands of maps.
inline void line_append_bytes(LineBuffer* line, const char* bytes, size_t count) {
  if (line->size < 2 || line->length >= line->size - 1) return;
  const size_t room = line->size - 1 - line->length;
  const size_t n = count < room ? count : room;
  // In line and byte by byte: these are a few bytes of a literal at a time, fewer than a call of
  // this or of memcpy costs.
  char* to = line->data + line->length;
  for (size_t i = 0; i < n; ++i) to[i] = bytes[i];
  line->length += n;
  line->data[line->length] = '\0';
}
void line_append_hex(LineBuffer* line, uint64_t value, int width, char pad);
void line_append_hex16(LineBuffer* line, uint64_t value);
// value in decimal with at least min_digits digits (leading zeros), as "%0<min_digits>lu" gives it;
// the lines written once per frame and per stack word are assembled without vsnprintf.
void line_append_decimal(LineBuffer* line, uint64_t value, int min_digits);
// value as "%d" gives it: one thread head per thread of the process.
void line_append_int(LineBuffer* line, int32_t value);
// Ends the line with '\n' even when it is full: the newline then replaces the last character, so a
// cut line never runs into the next one.
void line_end(LineBuffer* line);

// " (name+offset)", or " (name)" at offset 0: a function of the crashed process's images.
void line_append_function(LineBuffer* line, const char* name, uint64_t offset);

// "!soname" when the map holds an ELF stored inside a larger file (an APK) that names itself;
// nothing otherwise. Binds the map when that was not tried yet.
void line_append_embedded_soname(LineBuffer* line, MapEntry* map, int32_t pid);
