/*
 * Turns a parsed capture and the symbol files found for it into annotated text. symbolize() asks
 * the store for a file per frame and the resolver for the source frames, and returns results
 * indexed exactly as the capture's crashes and frames. write_text() relies on that: it pairs
 * frames and results by index, echoes the input lines and puts what annotation() builds beneath
 * those of frames. Both must get the same capture, unchanged in between.
 */
#include "report/report.h"

#include <map>
#include <utility>

#include "report/text_safety.h"

namespace symbolizer {
namespace {

constexpr const char* kIndent = "        ";

// The machine is the same for all frames of a crash, so the caller works it out once and passes it
// in.
FrameKey key_of(const Frame& frame, unsigned machine) {
  FrameKey key;
  key.machine = machine;
  key.file = frame.file;
  key.soname = frame.soname;
  key.build_id = frame.build_id;
  key.build_id_ambiguous = frame.build_id_ambiguous;
  return key;
}

std::string build_id_text(const SymbolFile& file) {
  return file.facts.build_id.empty() ? std::string("no build id")
                                     : "build id " + file.facts.build_id;
}

std::string location_text(const SourceFrame& frame) {
  return (frame.file.empty() ? std::string("??") : frame.file) + ":" + std::to_string(frame.line) +
         ":" + std::to_string(frame.column);
}

// The lines printed after one frame line, without prefix and indentation.
std::vector<std::string> annotation(const Frame& frame, const FrameResult& result) {
  // The order of the checks decides the text: a refusal ends the list at once, an allowed mismatch
  // adds its note and goes on, and a null resolution ends it with what was gathered so far. A
  // frame with no file used and none refused thus gets no line.
  std::vector<std::string> lines;
  const Choice& choice = result.choice;
  // The store must set choice.file for the refused, wrong-machine and allowed-mismatch results, as
  // its path goes into the text.
  if (choice.match == Match::kMismatchRefused) {
    lines.push_back("(not symbolized: " + choice.file->path + " has " +
                    build_id_text(*choice.file) + ", the tombstone says " + frame.build_id +
                    "; --allow-mismatch uses it)");
    return lines;
  }
  if (choice.match == Match::kWrongMachine) {
    lines.push_back("(not symbolized: " + choice.file->path + " is for " +
                    machine_name(choice.file->facts.machine) + ", the tombstone for " +
                    (choice.machine != 0 ? machine_name(choice.machine) : "another machine") +
                    ")");
    return lines;
  }
  if (choice.match == Match::kMismatchAllowed) {
    lines.push_back("(build id mismatch: " + choice.file->path + " has " +
                    build_id_text(*choice.file) + ", the tombstone says " + frame.build_id + ")");
  }
  if (result.resolution == nullptr) return lines;
  const Resolution& resolution = *result.resolution;
  if (!resolution.resource_error.empty()) {
    lines.push_back("(not symbolized: " + resolution.resource_error + ")");
    return lines;
  }
  if (resolution.frames.empty()) {
    lines.push_back("(nothing known at this address in " + choice.file->path + ")");
    return lines;
  }
  for (const SourceFrame& source : resolution.frames) {
    const std::string function = source.function.empty() ? "??" : source.function;
    // The offset is printed in decimal: 16 bytes into f gives "f+16 (no line information)".
    if (!resolution.has_lines) {
      lines.push_back(function +
                      (resolution.symbol_offset ? "+" + std::to_string(*resolution.symbol_offset)
                                                : std::string()) +
                      " (no line information)");
    } else {
      lines.push_back(function + " at " + location_text(source) +
                      (source.inlined ? " (inlined)" : ""));
    }
  }
  return lines;
}

}  // namespace

std::vector<CrashResult> symbolize(const Capture& capture, SymbolStore* store, Resolver* resolver) {
  std::vector<CrashResult> results;
  for (const Crash& crash : capture.crashes) {
    const unsigned machine = machine_of_abi(crash.abi ? &*crash.abi : nullptr);
    std::vector<FrameKey> keys;
    keys.reserve(crash.frames.size());
    for (const Frame& frame : crash.frames) keys.push_back(key_of(frame, machine));
    // The store gets all keys of the crash before the first choose(), so this call must stay ahead
    // of the loop.
    store->prepare(keys);
    CrashResult crash_result;
    crash_result.reserve(crash.frames.size());
    for (size_t i = 0; i < crash.frames.size(); ++i) {
      FrameResult result;
      result.choice = store->choose(keys[i]);
      // For the other matches the resolution stays null, and annotation() tells from the choice
      // alone whether there is something to explain.
      const bool usable = result.choice.match == Match::kBuildId ||
                          result.choice.match == Match::kName ||
                          result.choice.match == Match::kMismatchAllowed;
      if (usable) {
        const SymbolFile& file = *result.choice.file;
        result.owner = resolver->resolve(file.path, file.facts.has_dwarf, crash.frames[i].pc);
        // Moving the result into the vector keeps this pointer valid, as the shared_ptr hands over
        // the same object.
        result.resolution = result.owner.get();
      }
      crash_result.push_back(std::move(result));
    }
    results.push_back(std::move(crash_result));
  }
  return results;
}

void write_text(std::ostream& out, const Capture& capture,
                const std::vector<CrashResult>& results) {
  // Keyed by line index, so one pass over the lines finds their frames. The pointers lead into
  // capture and results, which must not change meanwhile. If two frames name one line, the later
  // replaces the earlier.
  std::map<size_t, std::pair<const Frame*, const FrameResult*>> by_line;
  for (size_t c = 0; c < capture.crashes.size(); ++c) {
    for (size_t f = 0; f < capture.crashes[c].frames.size(); ++f) {
      const Frame& frame = capture.crashes[c].frames[f];
      by_line[frame.line] = {&frame, &results[c][f]};
    }
  }
  for (size_t i = 0; i < capture.lines.size(); ++i) {
    const std::string_view line = capture.line(i);
    const std::string_view line_end = capture.line_end(i);
    out << line << line_end;
    const auto found = by_line.find(i);
    if (found == by_line.end()) continue;
    const std::vector<std::string> extra = annotation(*found->second.first, *found->second.second);
    if (extra.empty()) continue;
    // Added lines end as the frame line does (a capture from a CRLF or CR-only system stays one).
    const std::string_view end = line_end.empty() ? std::string_view("\n") : line_end;
    // A line without an end is closed first, or the first added text would run on behind it.
    if (line_end.empty()) out << end;
    const std::string_view prefix = line.substr(0, capture.lines[i].prefix_length);
    // printable() runs on the text alone: applied to the end as well, it would turn CR and LF into
    // '?'.
    for (const std::string& text : extra) out << prefix << kIndent << printable(text) << end;
  }
}

}  // namespace symbolizer
