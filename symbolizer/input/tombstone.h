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

// Limits on one input, so that a hostile upload costs memory and time in proportion to its size
// and no more. Past each, the rest is passed through unsymbolized with one warning.
constexpr size_t kMaxFramesPerThread = 4096;  // the dumper writes at most 256
constexpr size_t kMaxThreadsPerCrash = 4096;
constexpr size_t kMaxFramesPerCrash = 256 * 1024;  // 1,000 threads of 256 frames fit
constexpr size_t kMaxLineBytes = 128 * 1024;  // a 64 KiB abort message fits, escaped
// A real tombstone takes kilobytes: 64 MiB hold fewer. A crash costs about a kilobyte of memory
// before its frames, so many tiny ones would cost 80 times the input.
constexpr size_t kMaxCrashesPerInput = 65536;
constexpr size_t kMaxInputBytes = size_t{64} << 20;

// One line of the input: where it lies in Capture::text and how it ends.
struct InputLine {
  size_t start = 0;           // offset in Capture::text
  uint32_t length = 0;        // without the line end
  uint32_t prefix_length = 0;  // capture prefix at the start of the line (kept on output)
  uint8_t end_length = 0;     // "\n" or a lone "\r" (1), "\r\n" (2), none at the end of input (0)
  bool in_capture = false;    // the prefix matched: the rest is tombstone text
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

// "memory near x0 (/system/lib64/libc.so):" and its lines: bytes read around a register's value.
struct MemoryBlock {
  std::string register_name;
  std::optional<std::string> map;  // the map that holds the value, as the tombstone names it
  uint64_t address = 0;            // of the first byte
  std::string bytes;               // in address order
};

// One line of "--------- tail end of log main": "MM-DD HH:MM:SS.mmm  PID  TID P TAG     : MESSAGE".
struct LogLine {
  std::string time;
  int64_t pid = 0, tid = 0;
  char priority = '?';
  std::string tag, message;
};

// Where the fault address falls among the maps: the map line marked "--->", or the line
// "--->Fault address falls at 0x... before any mapped regions" (between, after).
struct FaultInMaps {
  std::string where;        // "inside", "before", "between" or "after"
  std::string map_line;     // the marked map line without its marker ("inside" only)
  std::optional<uint64_t> address;
};

struct Crash {
  size_t first_line = 0;
  std::optional<int64_t> pid;
  std::string process;
  std::optional<Signal> signal;
  std::optional<std::string> abort_message;
  std::optional<std::string> abi;  // "arm64" from "ABI: 'arm64'"
  std::optional<std::string> cause;  // "null pointer dereference" from "Cause: ..."
  std::vector<MemoryBlock> memory_near;
  std::optional<std::string> log_buffer;  // "main" of "--------- tail end of log main"
  std::vector<LogLine> log_lines;
  std::optional<FaultInMaps> fault_in_maps;
  std::vector<Thread> threads;
  std::vector<Frame> frames;
  // Path as the build-id list names it -> build id ("" for "unknown").
  std::map<std::string, std::string> build_ids;
};

struct Capture {
  std::string text;  // the whole input
  std::vector<InputLine> lines;
  std::string prefix;  // the first tombstone line's prefix, the model for every other line
  std::vector<Crash> crashes;
  // Input limits reached and build ids that are no build id, for standard error.
  std::vector<std::string> warnings;

  std::string_view line(size_t i) const { return {text.data() + lines[i].start, lines[i].length}; }
  std::string_view line_end(size_t i) const {
    return {text.data() + lines[i].start + lines[i].length, lines[i].end_length};
  }
  // The tombstone text of a line: without the prefix.
  std::string_view content(size_t i) const { return line(i).substr(lines[i].prefix_length); }
};

// Splits text into lines ("\n", "\r\n" and a lone "\r" end one), finds the capture prefix and reads
// every crash it holds. In a capture whose prefix has a pid column (logcat's), the lines of each
// pid form dumps of their own, so dumps written at the same time under one tag stay apart.
Capture parse_capture(std::string text);

// "pid: 1, tid: 2, name: " starts a thread's head line.
bool starts_head_line(std::string_view content);

// Where the tombstone text starts on a line that is unmistakably part of one (the banner, a head
// line, a frame line), or npos.
size_t tombstone_start(std::string_view line);

// A frame line without any prefix: "    #00 pc 0000000000001234  /path (func+12)". Returns false
// for anything else. Only number, pc, location, file, soname and function are filled.
bool parse_frame_line(std::string_view content, Frame* frame);

// A line of the build-id list: "    /path (BuildId: 0123abcd. FileSize: ..." or one of the error
// forms after the id. The id comes back in lower case (the dumper writes it so; an edited
// tombstone may not); "unknown" gives an empty one, and so does an id that is not hex, which
// *invalid then holds. Returns false for any other line.
bool parse_build_id_line(std::string_view content, std::string* path, std::string* id,
                         std::string* invalid);
// An even number of hex digits, in either case.
bool is_hex_build_id(std::string_view id);

// Matches a line against the prefix model: runs of digits match any run of digits and inner runs of
// blanks any run of blanks, so timestamps and pid columns may change from line to line. Returns the
// length of the matched prefix, or npos. With digit_run set, *digits is the line's run of digits
// that matched the model's run number digit_run (counted from 0).
size_t match_prefix(std::string_view model, std::string_view line, size_t digit_run = SIZE_MAX,
                    std::string_view* digits = nullptr);

// The digit run of a prefix model that holds the pid: the first run standing on its own (between
// blanks, parentheses or the ends), not part of a date or time; SIZE_MAX when there is none.
size_t pid_run(std::string_view model);

}  // namespace symbolizer
