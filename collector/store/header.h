// What the collector reads of an upload before it is stored: whether it holds a tombstone at all,
// the header's app and device fields, and the build ids it names. A bounded scan over the text
// without copies; the symbolizer reads the rest later, in its own process.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace collector {

struct TombstoneHeader {
  bool found = false;  // a banner, a thread head line or a frame line was seen
  // As the header writes them, between the quotes (made valid text by the caller).
  std::optional<std::string> app_id, app_version, model, manufacturer, brand, fingerprint,
      api_level, crash_time;
  std::vector<std::string> build_ids;  // distinct, lower-case hex, at most kMaxBuildIds
};

constexpr size_t kMaxBuildIds = 1024;

// Reads the first tombstone of a tombstone file or a log capture (lines with one prefix).
TombstoneHeader read_header(std::string_view text);

}  // namespace collector
