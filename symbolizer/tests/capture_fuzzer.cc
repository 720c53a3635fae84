// Any text through the reader and both writers, with no symbol files: no crash, no hang.
#include <cstddef>
#include <cstdint>
#include <sstream>

#include "tests/fuzz_writers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::ostringstream warnings;
  symbolizer::Diagnostics diagnostics(warnings);
  symbolizer::SymbolIndex index(&diagnostics);
  symbolizer::SymbolStore store(&index, &diagnostics, false, nullptr);
  symbolizer::Resolver resolver(&diagnostics);
  symbolizer::symbolize_and_write_all(
      symbolizer::parse_capture(std::string(reinterpret_cast<const char*>(data), size)), &store,
      &resolver);
  return 0;
}
