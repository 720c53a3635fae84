// Text from symbol files and tombstones printed on lines of our own: no byte of it may end a line
// or steer a terminal, and JSON gets valid UTF-8 only.
#pragma once

#include <string>
#include <string_view>

namespace symbolizer {

// Control characters become '?'.
std::string printable(std::string_view text);
// A JSON string literal, quotes included; bytes that are not valid UTF-8 become U+FFFD.
std::string json_string(std::string_view text);

}  // namespace symbolizer
