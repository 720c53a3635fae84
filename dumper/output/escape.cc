// Text of the crashed process on its way into the tombstone. The process chooses its file names,
// thread names, command line, abort message and the strings of its ELF images; a control byte in
// them could start tombstone lines of its choosing. Like the formatter this touches no heap and no
// libc state.
#include "output/output.h"

#include <string.h>

#include "common/text_words.h"

namespace {

bool is_control(unsigned char c) { return (c >= 0x01 && c <= 0x1f) || c == 0x7f; }

constexpr size_t ESCAPE_LENGTH = 4;  // a backslash and three octal digits

}  // namespace

size_t escape_text(char* buffer, size_t size, const char* text) {
  if (size == 0) return 0;
  size_t length = 0;
  if (text != nullptr) {
    // Eight plain bytes at a time while the text and the room both hold eight more: a name or
    // path is plain all through, and is most of a memory map line.
    const char* p = text;
    const char* const end = text + strlen(text);
    while (end - p >= 8 && size - 1 - length >= 8) {
      const uint64_t word = text_word(p);
      if ((bytes_below(word, 0x20) | zero_bytes(word ^ 0x7f7f7f7f7f7f7f7fULL)) != 0) break;
      memcpy(buffer + length, p, 8);
      length += 8;
      p += 8;
    }
    for (; *p != '\0'; ++p) {
      const unsigned char c = static_cast<unsigned char>(*p);
      // Names and paths are plain bytes all through: one test each, and a copy.
      if (!is_control(c)) {
        if (length == size - 1) break;
        buffer[length++] = static_cast<char>(c);
        continue;
      }
      // An escape is written whole or not at all, so that a cut text never ends in half of one.
      if (size - 1 - length < ESCAPE_LENGTH) break;
      buffer[length++] = '\\';
      buffer[length++] = static_cast<char>('0' + (c >> 6));
      buffer[length++] = static_cast<char>('0' + ((c >> 3) & 7));
      buffer[length++] = static_cast<char>('0' + (c & 7));
    }
  }
  buffer[length] = '\0';
  return length;
}
