// What both fuzzers do with a capture once it is read: symbolize it and run every writer.
#pragma once

#include <sstream>

#include "report/report.h"

namespace symbolizer {

inline void symbolize_and_write_all(const Capture& capture, SymbolStore* store,
                                    Resolver* resolver) {
  std::ostringstream sink;
  const auto results = symbolize(capture, store, resolver);
  write_text(sink, capture, results);
  write_json(sink, "fuzz", capture, results);
  write_batch_reply(sink, capture.crashes.empty() ? 1 : 0, "", capture, results);
  for (size_t c = 0; c < capture.crashes.size(); ++c)
    sink << crash_signature(capture.crashes[c], results[c]);
}

}  // namespace symbolizer
