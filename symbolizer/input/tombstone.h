// The tombstone text as the dumper writes it, read back: which lines are frames, of which thread,
// which build id the tombstone gives for each file. Works on bare tombstones and on log captures in
// which every line carries a prefix (logcat's "12-31 09:10:30.115  108  108 F DEBUG   : ").
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace symbolizer {

struct InputLine {
  std::string text;          // as read, without the line end
  bool has_newline = false;  // the last line of a file may lack one
  size_t prefix_length = 0;  // capture prefix at the start of text (kept on output)
  bool in_capture = false;   // the prefix matched: the rest is tombstone text
  // The tombstone text of the line: without the prefix, and without the '\r' of a capture that
  // went through a system with CRLF line ends.
  std::string_view content() const {
    std::string_view rest = std::string_view(text).substr(prefix_length);
    if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
    return rest;
  }
};

struct Frame {
  size_t line = 0;    // index into Capture::lines
  size_t thread = 0;  // index into Crash::threads
  unsigned number = 0;
  uint64_t pc = 0;       // ELF-relative, already at the call site for callers
  std::string pc_text;   // the digits as printed
  std::string location;  // everything between the pc and the function part
  std::string file;      // the file part of location (no "!soname"), as the build-id list names it
  std::string soname;    // the library inside an archive (after '!'), else empty
  std::string function;  // the tombstone's own symbol, without "+offset"; may be empty
  uint64_t function_offset = 0;
  // The build id for this frame's file as the build-id list gives it: empty when the list has none
  // (or says "unknown"), or when the list cannot tell which library of an archive it belongs to.
  std::string build_id;
  bool build_id_ambiguous = false;  // the archive's entry names one of several libraries in it
};

struct Thread {
  std::optional<int64_t> tid;
  std::string name;
  bool crashed = false;
  std::vector<size_t> frames;  // indices into Crash::frames
};

struct Signal {
  int number = 0;
  std::string name;
  int code = 0;
  std::string code_name;                  // without a " from pid ..." sender
  std::optional<std::string> fault_addr;  // absent for "--------"
  std::optional<int64_t> sender_pid, sender_uid;
};

struct Crash {
  size_t first_line = 0;
  std::optional<int64_t> pid;
  std::string process;
  std::optional<Signal> signal;
  std::optional<std::string> abort_message;
  std::vector<Thread> threads;
  std::vector<Frame> frames;
  // Path as the build-id list names it -> build id ("" for "unknown").
  std::map<std::string, std::string> build_ids;
};

struct Capture {
  std::vector<InputLine> lines;
  std::string prefix;  // the first tombstone line's prefix, the model for every other line
  std::vector<Crash> crashes;
};

// Splits text into lines, finds the capture prefix and reads every crash it holds.
Capture parse_capture(std::string_view text);

// "pid: 1, tid: 2, name: " starts a thread's head line.
bool starts_head_line(std::string_view content);

// Where the tombstone text starts on a line that is unmistakably part of one (the banner, a head
// line, a frame line), or npos.
size_t tombstone_start(std::string_view line);

// A frame line without any prefix: "    #00 pc 0000000000001234  /path (func+12)". Returns false
// for anything else. Only number, pc, location, file, soname and function are filled.
bool parse_frame_line(std::string_view content, Frame* frame);

// Matches a line against the prefix model: runs of digits match any run of digits and inner runs of
// blanks any run of blanks, so timestamps and pid columns may change from line to line. Returns the
// length of the matched prefix, or npos.
size_t match_prefix(std::string_view model, std::string_view line);

}  // namespace symbolizer
