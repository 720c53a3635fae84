// The dumper's own printf subset. It must be usable from the self-crash guard, so it touches no heap,
// no locale and no libc state: only the caller's buffer and its own stack.
#include <string.h>

#include "output/output.h"

namespace {

// Expands a printf-like format into the caller's buffer and keeps counting the length after the
// buffer is full. safe_vformat walks the format once: literal runs go straight to append, while a
// conversion is first turned into a text pointer and a length, then appended with its padding
// before or after it. One OutCursor carries the write position, the room left and the running
// total through all these steps. A conversion that is not supported ends the output, and the total
// returned covers only what came before it.
struct OutCursor {
  int64_t total;  // length of the complete output so far, cut or not
  char* cursor;
  uint64_t room;  // bytes left, including the one for the NUL
};

void append(OutCursor* out, const char* text, uint64_t length) {
  out->total += (int64_t)length;
  // Room 1 is the NUL already in place and room 0 is a buffer of size 0, which is never touched;
  // in both cases only the total grows.
  if (out->room < 2) return;
  // With room 4 and length 6, three bytes are copied and room drops to 1, kept for the NUL.
  uint64_t n = length < out->room - 1 ? length : out->room - 1;
  memcpy(out->cursor, text, n);
  out->cursor += n;
  *out->cursor = '\0';
  out->room -= n;
}

void append_padding(OutCursor* out, char pad, uint64_t count) {
  char piece[8];
  memset(piece, pad, sizeof piece);
  while (count > 0) {
    uint64_t n = count < sizeof piece ? count : sizeof piece;
    // Counting the rest in one step keeps a huge width from looping once per 8 bytes after the
    // buffer is full.
    if (out->room < 2) {
      // Nothing more fits; only the length still grows.
      out->total += (int64_t)count;
      return;
    }
    append(out, piece, n);
    count -= n;
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads a decimal number at *p, saturating instead of overflowing.
int32_t read_number(const char** p) {
  int64_t value = 0;
  while (is_digit(**p)) {
    value = value * 10 + (**p - '0');
    // Clamping after each digit keeps the next value * 10 + 9 far inside int64_t, however many
    // digits follow.
    if (value > INT32_MAX) value = INT32_MAX;
    ++*p;
  }
  return (int32_t)value;
}

// Digits of magnitude in base into the end of scratch; returns the first digit.
char* format_digits(char* end, uint64_t magnitude, unsigned base, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char* p = end;
  // The digits come out lowest first, so they are stored backwards from end; testing after the
  // first pass makes 0 print as "0".
  do {
    *--p = digits[magnitude % base];
    magnitude /= base;
  } while (magnitude != 0);
  return p;
}

}  // namespace

int64_t safe_vformat(char* buffer, size_t size, const char* format, va_list args) {
  OutCursor out = {0, buffer, size};
  // append writes a NUL only when it has room for text, so this one covers size 1, a null format
  // and output that stops at once.
  if (size != 0) buffer[0] = '\0';
  if (format == nullptr) return 0;

  const char* p = format;
  for (;;) {
    const char* literal = p;
    while (*p != '\0' && *p != '%') ++p;
    if (p != literal) append(&out, literal, (uint64_t)(p - literal));
    if (*p == '\0') return out.total;

    ++p;  // the '%'
    bool zero_pad = false, left = false, sign = false;
    for (;; ++p) {
      if (*p == '0') zero_pad = true;
      else if (*p == '-') left = true;
      else if (*p == ' ' || *p == '+') sign = true;
      else break;
    }
    if (*p == '\0') {
      // A format that ends inside a conversion, such as "50%", shows a bare percent sign; flags
      // after it are dropped.
      append(&out, "%", 1);
      return out.total;
    }
    int32_t width = -1;
    if (*p >= '1' && *p <= '9') width = read_number(&p);
    bool precision = false;
    if (*p == '.') {
      precision = true;
      ++p;
      // The digits are read only to move p past them; the precision flag ends the output further
      // down.
      read_number(&p);
    }
    int size_bytes = 4;
    if (p[0] == 'h' && p[1] == 'h') {
      size_bytes = 1;
      p += 2;
    } else if (p[0] == 'h') {
      size_bytes = 2;
      p += 1;
    } else if (p[0] == 'l' && p[1] == 'l') {
      size_bytes = 8;
      p += 2;
    } else if (p[0] == 'l' || p[0] == 't' || p[0] == 'z') {
      size_bytes = 8;
      p += 1;
    }

    // Large enough for the longest number: 22 octal digits of a 64-bit magnitude and a minus sign.
    char scratch[32];
    char* const scratch_end = scratch + sizeof scratch;
    const char* text = nullptr;
    uint64_t length = 0;
    char conversion = *p;
    switch (conversion) {
      case '%':
        text = "%";
        length = 1;
        break;
      case 'd':
      case 'i':
      case 'o': {
        int64_t value;
        if (size_bytes == 8) {
          value = va_arg(args, int64_t);
        } else {
          int v = va_arg(args, int);
          // Small integers arrive promoted to int, so the cast back restores their width: 255
          // under hhd becomes -1.
          value = size_bytes == 1 ? (int64_t)(int8_t)v : size_bytes == 2 ? (int64_t)(int16_t)v : (int64_t)v;
        }
        // Negating as unsigned gives INT64_MIN its magnitude of 2^63, where a signed negation
        // would overflow.
        uint64_t magnitude = value < 0 ? 0 - (uint64_t)value : (uint64_t)value;
        char* first = format_digits(scratch_end, magnitude, conversion == 'o' ? 8 : 10, false);
        if (value < 0) *--first = '-';
        text = first;
        length = (uint64_t)(scratch_end - first);
        break;
      }
      case 'u':
      case 'x':
      case 'X': {
        uint64_t value;
        if (size_bytes == 8) {
          value = va_arg(args, uint64_t);
        } else {
          unsigned v = va_arg(args, unsigned);
          value = size_bytes == 1 ? (uint8_t)v : size_bytes == 2 ? (uint16_t)v : v;
        }
        char* first = format_digits(scratch_end, value, conversion == 'u' ? 10 : 16, conversion == 'X');
        text = first;
        length = (uint64_t)(scratch_end - first);
        break;
      }
      case 'c': {
        scratch[0] = (char)(unsigned char)va_arg(args, int);
        text = scratch;
        // A NUL character adds nothing, so the text never ends early at an embedded NUL.
        length = scratch[0] != '\0' ? 1 : 0;
        break;
      }
      case 's': {
        text = va_arg(args, const char*);
        if (text == nullptr) text = "(null)";
        length = strlen(text);
        break;
      }
      case 'p': {
        uint64_t value = (uint64_t)(uintptr_t)va_arg(args, void*);
        char* first = format_digits(scratch_end, value, 16, false);
        *--first = 'x';
        *--first = '0';
        text = first;
        length = (uint64_t)(scratch_end - first);
        break;
      }
      default:
        // Floating point, %n, '*', '#', unknown modifiers, or the end of the format: stop here.
        return out.total;
    }
    ++p;
    if (sign || precision) return out.total;

    // Width 5 with 2 characters gives 3; the comparison comes first because the unsigned
    // subtraction would wrap for longer text.
    uint64_t pad = width > 0 && (uint64_t)width > length ? (uint64_t)width - length : 0;
    char pad_char = zero_pad ? '0' : ' ';
    if (!left) append_padding(&out, pad_char, pad);
    append(&out, text, length);
    if (left) append_padding(&out, pad_char, pad);
  }
}

int64_t safe_format(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int64_t total = safe_vformat(buffer, size, format, args);
  va_end(args);
  return total;
}
