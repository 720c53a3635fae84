// Any text through the reader and both writers, with no symbol files: no crash, no hang.
#include <cstddef>
#include <cstdint>
#include <sstream>

#include "report/report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::ostringstream sink, warnings;
  symbolizer::Diagnostics diagnostics(warnings);
  symbolizer::SymbolIndex index(&diagnostics);
  symbolizer::SymbolStore store(&index, &diagnostics, false, nullptr);
  symbolizer::Resolver resolver(&diagnostics);
  const symbolizer::Capture capture =
      symbolizer::parse_capture(std::string(reinterpret_cast<const char*>(data), size));
  const auto results = symbolizer::symbolize(capture, &store, &resolver);
  symbolizer::write_text(sink, capture, results);
  symbolizer::write_json(sink, "fuzz", capture, results);
  for (size_t c = 0; c < capture.crashes.size(); ++c)
    sink << crash_signature(capture.crashes[c], results[c]);
  return 0;
}
