#include "record/record_text.h"

#include <stdio.h>
#include <string.h>

#include "elf/elf.h"
#include "output/output.h"

void line_init(LineBuffer* line, char* data, size_t size) {
  line->data = data;
  line->size = size;
  line->length = 0;
  if (size != 0) data[0] = '\0';
}

void line_append(LineBuffer* line, const char* format, ...) {
  if (line->size < 2 || line->length >= line->size - 1) return;
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(line->data + line->length, line->size - line->length, format, args);
  va_end(args);
  if (n <= 0) {
    line->data[line->length] = '\0';
    return;
  }
  const size_t room = line->size - 1 - line->length;
  line->length += static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room;
}

void line_append_text(LineBuffer* line, const char* text) {
  if (line->size < 2 || line->length >= line->size - 1) return;
  line->length += escape_text(line->data + line->length, line->size - line->length, text);
}

namespace {

// The eight hex digits of a 32-bit value, most significant first, for one eight-byte store: the
// nibbles are spread one to a byte, and each byte of 10 or more gets the step from '9' to 'a'.
uint64_t hex_word(uint64_t value) {
  uint64_t x = value & 0xffffffffULL;
  x = (x | x << 16) & 0x0000ffff0000ffffULL;
  x = (x | x << 8) & 0x00ff00ff00ff00ffULL;
  x = (x | x << 4) & 0x0f0f0f0f0f0f0f0fULL;
  const uint64_t letters = (x + 0x0606060606060606ULL) >> 4 & 0x0101010101010101ULL;
  x += 0x3030303030303030ULL + letters * ('a' - '0' - 10);
  // The most significant nibble is in the top byte, which goes first in memory only on a
  // big-endian CPU.
#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_BIG_ENDIAN__
  x = __builtin_bswap64(x);
#endif
  return x;
}

// The 16 hex digits of value, leading zeros included.
void hex_digits16(uint64_t value, char* out) {
  const uint64_t high = hex_word(value >> 32), low = hex_word(value);
  memcpy(out, &high, 8);
  memcpy(out + 8, &low, 8);
}

}  // namespace

void line_append_hex(LineBuffer* line, uint64_t value, int width, char pad) {
  char digits[16];  // 2^64 has 16 hex digits
  hex_digits16(value, digits);
  const size_t count = value == 0 ? 1 : static_cast<size_t>(67 - __builtin_clzll(value)) / 4;
  const size_t first = sizeof digits - count;
  const size_t pads =
      width > 0 && static_cast<size_t>(width) > count ? static_cast<size_t>(width) - count : 0;
  // length never passes size - 1 (see LineBuffer), so the room cannot wrap.
  if (line->size >= 2 && line->size - 1 - line->length >= pads + count) {
    // The whole field fits: written in place, as the piecewise appends below would write it.
    char* to = line->data + line->length;
    for (size_t i = 0; i < pads; ++i) *to++ = pad;
    for (size_t i = first; i < sizeof digits; ++i) *to++ = digits[i];
    *to = '\0';
    line->length += pads + count;
    return;
  }
  for (size_t i = 0; i < pads; ++i) line_append_bytes(line, &pad, 1);
  line_append_bytes(line, digits + first, count);
}

void line_append_hex16(LineBuffer* line, uint64_t value) {
  if (line->size >= 2 && line->size - 1 - line->length >= 16) {
    hex_digits16(value, line->data + line->length);
    line->length += 16;
    line->data[line->length] = '\0';
    return;
  }
  line_append_hex(line, value, 16, '0');
}

void line_append_decimal(LineBuffer* line, uint64_t value, int min_digits) {
  char text[20];  // 2^64 has 20 digits
  size_t first = sizeof text;
  do {
    text[--first] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (first > 0 && sizeof text - first < static_cast<size_t>(min_digits)) text[--first] = '0';
  line_append_bytes(line, text + first, sizeof text - first);
}

void line_append_int(LineBuffer* line, int32_t value) {
  if (value < 0) line_append_bytes(line, "-", 1);
  const int64_t wide = value;
  line_append_decimal(line, static_cast<uint64_t>(wide < 0 ? -wide : wide), 1);
}

void line_end(LineBuffer* line) {
  if (line->size < 2) return;
  if (line->length >= line->size - 1) line->length = line->size - 2;
  line->data[line->length++] = '\n';
  line->data[line->length] = '\0';
}

void line_append_function(LineBuffer* line, const char* name, uint64_t offset) {
  line_append_bytes(line, " (", 2);
  line_append_text(line, name);
  if (offset != 0) {
    line_append_bytes(line, "+", 1);
    line_append_decimal(line, offset, 1);
  }
  line_append_bytes(line, ")", 1);
}

void line_append_embedded_soname(LineBuffer* line, MapEntry* map, int32_t pid) {
  ElfBinding* binding = elf_bind_map(map, pid);
  if (binding == nullptr || map->elf_start_offset == 0 || binding->image == nullptr) return;
  const char* soname = elf_image_soname(binding->image);
  if (soname == nullptr || soname[0] == '\0') return;
  line_append_bytes(line, "!", 1);
  line_append_text(line, soname);
}
