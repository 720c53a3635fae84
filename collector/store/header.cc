/*
 * Walks an upload once, line by line, to collect the quoted header fields and build ids of its
 * first tombstone. A part marker only moves forward, from searching through header and body to the
 * build id list, and decides how a line is read. The prefix found on the starting line must match
 * every later line that is used. The walk ends at a banner in the body, an empty line in the list,
 * or the end of the text.
 */
#include "store/header.h"

#include <algorithm>
#include <utility>

#include "input/text_cursor.h"
#include "input/tombstone.h"

namespace collector {
namespace {

using symbolizer::TextCursor;

constexpr std::string_view kBanner = "*** *** ***";

// "Key: 'value'" -> value.
std::optional<std::string> header_value(std::string_view content, std::string_view key) {
  TextCursor cursor(content);
  // The value runs to the last quote on the line, so 'a'b' gives a'b and '' gives an empty string,
  // which still counts as present.
  if (!cursor.eat(key) || !cursor.eat(": '")) return std::nullopt;
  std::string_view rest = cursor.rest();
  if (rest.empty() || rest.back() != '\'') return std::nullopt;
  return std::string(rest.substr(0, rest.size() - 1));
}

}  // namespace

TombstoneHeader read_header(std::string_view text) {
  TombstoneHeader header;
  std::string prefix;
  enum class Part { kSearching, kHeader, kBody, kBuildIds } part = Part::kSearching;
  const std::pair<std::string_view, std::optional<std::string> TombstoneHeader::*> kFields[] = {
      {"App ID", &TombstoneHeader::app_id},         {"App version", &TombstoneHeader::app_version},
      {"Model", &TombstoneHeader::model},           {"Manuf", &TombstoneHeader::manufacturer},
      {"Brd", &TombstoneHeader::brand},             {"Build_f", &TombstoneHeader::fingerprint},
      {"API level", &TombstoneHeader::api_level},   {"Crash time", &TombstoneHeader::crash_time},
  };
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (part == Part::kSearching) {
      const size_t at = symbolizer::tombstone_start(line);
      if (at == std::string_view::npos) continue;
      header.found = true;
      prefix = std::string(line.substr(0, at));
      part = Part::kHeader;
    }
    // The starting line falls through to here, so a field or thread head on that same line is not
    // lost.
    const size_t length = symbolizer::match_prefix(prefix, line);
    if (length == std::string_view::npos) continue;  // another process's line in a capture
    const std::string_view content = line.substr(length);
    if (part == Part::kHeader) {
      if (symbolizer::starts_head_line(content)) {
        part = Part::kBody;
        continue;
      }
      for (const auto& [key, member] : kFields) {
        // The first value wins, even an empty one; later lines with the same key are ignored.
        if (!(header.*member)) {
          if (auto value = header_value(content, key)) header.*member = std::move(value);
        }
      }
    } else if (part == Part::kBody) {
      // Tested only in the body, since this tombstone's own banner is met in the header part.
      if (content.substr(0, kBanner.size()) == kBanner) break;  // the next crash of a capture
      if (content == "build id:") part = Part::kBuildIds;
    } else if (part == Part::kBuildIds) {
      if (content.empty()) break;
      // As the symbolizer reads the list, so resymbolize finds the tombstones it would match.
      std::string path, id, invalid;
      if (symbolizer::parse_build_id_line(content, &path, &id, &invalid) && !id.empty() &&
          header.build_ids.size() < kMaxBuildIds &&
          std::find(header.build_ids.begin(), header.build_ids.end(), id) ==
              header.build_ids.end()) {
        header.build_ids.push_back(std::move(id));
      }
    }
  }
  return header;
}

}  // namespace collector
