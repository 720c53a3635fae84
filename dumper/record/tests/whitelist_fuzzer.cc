// The base64 decoder and the empty-branch scan on arbitrary tokens and patterns.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "record/whitelist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text((const char*)data, size);
  char* out = base64_decode(text.c_str());
  if (out != nullptr) {
    // Never more than three bytes per group of the characters that count.
    size_t counted = 0;
    for (char c : text) {
      if (c == '\0') break;
      if (strchr("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=", c) != nullptr) ++counted;
    }
    if (counted == 0 || counted % 4 != 0 || strlen(out) > counted / 4 * 3) abort();
    regex_has_empty_branch(out);
    free(out);
  }
  regex_has_empty_branch(text.c_str());
  return 0;
}
