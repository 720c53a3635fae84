/*
 * Turns the text of a crash dump, plain or captured with a log prefix before its lines, into
 * crashes with threads, frames, signal, memory and build ids. parse_capture splits the text, takes
 * the prefix from the first line that holds tombstone text, and hands the matching lines in order
 * to Parser, which keeps one Dump state per pid. The small parse functions recognise a line shape
 * or return false, so Parser tries them in turn. finish() must run after the last line, because
 * splitting locations and assigning build ids needs the complete build-id list.
 */
#include "input/tombstone.h"

#include <algorithm>
#include <set>

#include "input/text_cursor.h"

namespace symbolizer {
namespace {

// Parser compares this with the start of a line's content, while tombstone_start looks for it
// anywhere in a line, since the prefix is not yet known there.
constexpr std::string_view kBanner = "*** *** ***";
constexpr std::string_view kThreadSeparator = "--- --- ---";
// Four spaces: tombstone_start needs them before a frame's '#', and memory and build-id lines must
// begin with them.
constexpr std::string_view kFrameIndent = "    ";

// Stores offsets and lengths, not copies. Start, length and end_length of the pieces cover the
// text without gaps, so joining them gives the input back.
std::vector<InputLine> split_lines(std::string_view text) {
  std::vector<InputLine> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    // "\r\n" counts as one line end of two bytes; a lone '\r' or '\n' is one byte. The last line
    // may have none, which gives 0.
    const uint8_t end_length =
        end == text.size() ? 0 : (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    // Longer lines are cut into pieces of the limit: none of them is read (the last one neither,
    // whatever it looks like), and the text still comes out as it came in.
    const bool overlong = end - start > kMaxLineBytes;
    // The body must run once even for an empty line, where start == end, or its line end would not
    // be consumed and the outer loop would not advance.
    do {
      InputLine line;
      line.start = start;
      line.length = static_cast<uint32_t>(std::min(end - start, kMaxLineBytes));
      // Of a cut line, just the last piece reaches end and carries the line end; the earlier
      // pieces get 0.
      line.end_length = start + line.length == end ? end_length : 0;
      if (overlong) line.prefix_length = UINT32_MAX;  // unreadable until the prefix is known
      lines.push_back(line);
      start += line.length + line.end_length;
    } while (start < end);
  }
  return lines;
}

// The outputs are written once the whole line has matched, so Parser::line can pass uninitialised
// numbers and read them after a true result.
bool parse_head_line(std::string_view content, int64_t* pid, int64_t* tid, std::string* name,
                     std::string* process) {
  TextCursor cursor(content);
  if (!cursor.eat("pid: ")) return false;
  const auto pid_value = cursor.decimal();
  if (!pid_value || !cursor.eat(", tid: ")) return false;
  const auto tid_value = cursor.decimal();
  if (!tid_value || !cursor.eat(", name: ")) return false;
  std::string_view rest = cursor.rest();
  constexpr std::string_view kOpen = "  >>> ", kClose = " <<<";
  // Searched from the right, so a thread name that itself contains "  >>> " stays whole.
  const size_t open = rest.rfind(kOpen);
  if (open == std::string_view::npos) return false;
  std::string_view proc = rest.substr(open + kOpen.size());
  // The size test comes first: without it the subtraction would wrap around for a text shorter
  // than " <<<".
  if (proc.size() < kClose.size() || proc.substr(proc.size() - kClose.size()) != kClose)
    return false;
  *pid = *pid_value;
  *tid = *tid_value;
  *name = std::string(rest.substr(0, open));
  *process = std::string(proc.substr(0, proc.size() - kClose.size()));
  return true;
}

// "signal 11 (SIGSEGV), code 1 (SEGV_MAPERR), fault addr 0x0", where the code's parentheses may
// also name a sender: "(SI_USER from pid 12, uid 0)".
bool parse_signal_line(std::string_view content, Signal* signal) {
  TextCursor cursor(content);
  if (!cursor.eat("signal ")) return false;
  const auto number = cursor.decimal();
  if (!number || !cursor.eat(" (")) return false;
  std::string name(cursor.until(")"));
  if (!cursor.eat("), code ")) return false;
  const auto code = cursor.decimal();
  if (!code || !cursor.eat(" (")) return false;
  // Runs to the full "), fault addr " and not to the next ')', so parentheses inside the code text
  // do not cut it short. Without that delimiter the cursor ends up at the end of the line and the
  // next eat() fails.
  std::string_view code_text = cursor.until("), fault addr ");
  if (!cursor.eat("), fault addr ")) return false;
  std::string_view fault = cursor.rest();

  signal->number = static_cast<int>(*number);
  signal->name = std::move(name);
  signal->code = static_cast<int>(*code);
  constexpr std::string_view kFrom = " from pid ";
  // For "SI_USER from pid 12, uid 0" the code name becomes "SI_USER", sender_pid 12 and sender_uid
  // 0. Without " from pid " the position is npos and substr() keeps the whole text as the name.
  const size_t from = code_text.find(kFrom);
  signal->code_name = std::string(code_text.substr(0, from));
  if (from != std::string_view::npos) {
    TextCursor sender(code_text.substr(from + kFrom.size()));
    signal->sender_pid = sender.decimal();
    if (sender.eat(", uid ")) signal->sender_uid = sender.decimal();
  }
  // A fault address written as dashes, or an empty one, means there is none: fault_addr stays
  // unset.
  if (fault.find_first_not_of('-') != std::string_view::npos)
    signal->fault_addr = std::string(fault);
  return true;
}

bool parse_abort_line(std::string_view content, std::string* message) {
  constexpr std::string_view kStart = "Abort message: '";
  // The extra character in the size test keeps the opening quote from passing as the closing one
  // too. "Abort message: ''" is accepted as an empty message, and quotes inside the message are
  // kept.
  if (content.substr(0, kStart.size()) != kStart || content.size() < kStart.size() + 1 ||
      content.back() != '\'') {
    return false;
  }
  *message = std::string(content.substr(kStart.size(), content.size() - kStart.size() - 1));
  return true;
}

// "memory near x0 (/system/lib64/libc.so):" or "memory near sp:". The map name may hold anything
// the maps file does, parentheses included: it runs to the final "):".
bool parse_memory_heading(std::string_view content, MemoryBlock* block) {
  TextCursor cursor(content);
  // back() is reached after eat() has succeeded, so content is not empty. The literal ends in a
  // space, so a final ':' lies after it and rest has at least that one character to remove.
  if (!cursor.eat("memory near ") || content.back() != ':') return false;
  std::string_view rest = cursor.rest();
  rest.remove_suffix(1);
  // The register name ends at the first space; for "sp:" there is none, the name is the whole rest
  // and map stays unset.
  const size_t space = rest.find(' ');
  const std::string_view name = rest.substr(0, space);
  if (name.empty()) return false;
  block->register_name = std::string(name);
  block->map.reset();
  if (space == std::string_view::npos) return true;
  TextCursor map(rest.substr(space));
  if (!map.eat(" (")) return false;
  std::string_view map_name = map.rest();
  if (map_name.empty() || map_name.back() != ')') return false;
  map_name.remove_suffix(1);
  block->map = std::string(map_name);
  return true;
}

// Exactly 16 hex digits.
std::optional<uint64_t> hex_word(TextCursor* cursor) {
  const size_t start = cursor->position();
  const auto value = cursor->hex64();
  if (!value || cursor->position() - start != 16) return std::nullopt;
  return value;
}

// "    ADDRESS WORD [WORD]  CHARACTERS": up to 16 bytes of memory, each word little-endian.
bool parse_memory_line(std::string_view content, uint64_t* address, std::string* bytes) {
  TextCursor cursor(content);
  if (!cursor.eat(kFrameIndent)) return false;
  const auto at = hex_word(&cursor);
  if (!at || !cursor.eat(" ")) return false;
  // bytes may be partly filled when a later check fails; the result counts just when the function
  // returns true.
  bytes->clear();
  for (int word = 0; word < 2; ++word) {
    // A last line of 8 bytes has one word.
    if (word == 1 && (cursor.rest().substr(0, 2) == "  " || !cursor.eat(" "))) break;
    const auto value = hex_word(&cursor);
    if (!value) return false;
    // Lowest byte first, which restores memory order: the word 0000000000000041 gives the byte
    // 0x41 followed by seven zero bytes.
    for (int i = 0; i < 8; ++i) bytes->push_back(static_cast<char>(*value >> (8 * i) & 0xff));
  }
  // The character column must be exactly 16 wide, also after a single word; this tells a memory
  // line from other indented text.
  if (!cursor.eat("  ") || cursor.rest().size() != 16) return false;
  *address = *at;
  return true;
}

// "12-31 09:10:30.115  108  108 F DEBUG   : message". The tag is padded to 8 columns, so the
// separator is the first ": " from column 8 on: a short tag may hold ": " itself.
bool parse_log_line(std::string_view content, LogLine* line) {
  TextCursor cursor(content);
  const size_t time_start = cursor.position();
  // Counts digits per field but does not check their ranges; the point is to recognise the shape
  // of a timestamp, whose text is then kept as written.
  if (cursor.skip_while(TextCursor::is_digit) != 2 || !cursor.eat("-") ||
      cursor.skip_while(TextCursor::is_digit) != 2 || !cursor.eat(" ") ||
      cursor.skip_while(TextCursor::is_digit) != 2 || !cursor.eat(":") ||
      cursor.skip_while(TextCursor::is_digit) != 2 || !cursor.eat(":") ||
      cursor.skip_while(TextCursor::is_digit) != 2 || !cursor.eat(".") ||
      cursor.skip_while(TextCursor::is_digit) != 3) {
    return false;
  }
  line->time = std::string(content.substr(time_start, cursor.position() - time_start));
  if (cursor.skip_spaces() == 0) return false;
  const auto pid = cursor.decimal();
  if (!pid || cursor.skip_spaces() == 0) return false;
  const auto tid = cursor.decimal();
  if (!tid || !cursor.eat(" ") || cursor.at_end()) return false;
  line->priority = cursor.peek();
  // The priority is one character whatever it is; the at_end() test above guarantees that there is
  // one to step over.
  TextCursor after(cursor.rest().substr(1));
  if (!after.eat(" ")) return false;
  std::string_view rest = after.rest();
  constexpr size_t kTagColumns = 8;
  // In "a: b    : hello" the search skips the ": " at column 1 and finds the one at column 8,
  // giving the tag "a: b" and the message "hello".
  const size_t colon = rest.find(": ", kTagColumns);
  if (colon == std::string_view::npos) return false;
  std::string_view tag = rest.substr(0, colon);
  while (!tag.empty() && tag.back() == ' ') tag.remove_suffix(1);
  line->pid = *pid;
  line->tid = *tid;
  line->tag = std::string(tag);
  line->message = std::string(rest.substr(colon + 2));
  return true;
}

// A memory-map line marked "--->", or the marker line for a fault address outside every map.
bool parse_fault_marker(std::string_view content, FaultInMaps* fault) {
  TextCursor cursor(content);
  if (!cursor.eat("--->")) return false;
  if (cursor.eat("Fault address falls at 0x")) {
    const auto address = hex_word(&cursor);
    if (!address) return false;
    fault->address = address;
    if (cursor.eat(" before any mapped regions")) {
      fault->where = "before";
    } else if (cursor.eat(" between mapped regions")) {
      fault->where = "between";
    } else if (cursor.eat(" after any mapped regions")) {
      fault->where = "after";
    } else {
      return false;
    }
    // Text after the known wording makes the line no marker at all.
    return cursor.at_end();
  }
  fault->where = "inside";
  fault->map_line = std::string(cursor.rest());
  return true;
}

bool parse_abi_line(std::string_view content, std::string* abi) {
  TextCursor cursor(content);
  if (!cursor.eat("ABI: '")) return false;
  std::string_view value = cursor.rest();
  // Needs at least one character besides the closing quote, so an empty ABI is rejected and the
  // field stays open for a later line.
  if (value.size() < 2 || value.back() != '\'') return false;
  value.remove_suffix(1);
  *abi = std::string(value);
  return true;
}

// "Cause: null pointer dereference".
bool parse_cause_line(std::string_view content, std::string* cause) {
  TextCursor cursor(content);
  if (!cursor.eat("Cause: ") || cursor.at_end()) return false;
  *cause = std::string(cursor.rest());
  return true;
}

// A section heading such as "stack:" or "memory map:" ends the one before it.
bool is_section_heading(std::string_view content) {
  // Equal first and last positions mean at most one space (both are npos when there is none):
  // "memory map:" passes, a sentence of three words ending in ':' does not.
  return !content.empty() && content.front() != ' ' && content.back() == ':' &&
         content.find(' ') == content.rfind(' ');
}

// Splits location into file and archive member once the build-id list is known: a '!' belongs to
// the path when the list names the whole text, else the part after the last '!' is the member.
void split_location(Frame* frame, const std::map<std::string, std::string>& build_ids) {
  frame->file = frame->location;
  frame->soname.clear();
  if (build_ids.count(frame->location) != 0) return;
  const size_t bang = frame->location.rfind('!');
  if (bang == std::string::npos || bang == 0 || bang + 1 == frame->location.size()) return;
  const std::string member = frame->location.substr(bang + 1);
  if (member.find('/') != std::string::npos) return;
  frame->file = frame->location.substr(0, bang);
  frame->soname = member;
}

// Takes two passes: whether an archive's id is ambiguous depends on the members seen in all frames
// of the crash, so the set must be complete before the first frame is judged.
void finish_crash(Crash* crash) {
  // The build-id list has one entry per file: for an archive it holds the id of the first of its
  // libraries that the dumper met, so with several libraries of one archive it cannot say which.
  std::map<std::string, std::set<std::string>> members;
  for (Frame& frame : crash->frames) {
    split_location(&frame, crash->build_ids);
    if (!frame.soname.empty()) members[frame.file].insert(frame.soname);
  }
  for (Frame& frame : crash->frames) {
    const auto entry = crash->build_ids.find(frame.file);
    if (entry == crash->build_ids.end()) continue;
    // The id may be empty, since the list also has entries for unknown and unreadable ids.
    frame.build_id = entry->second;
    // Two frames in the same member do not make the id ambiguous, as members is a set; two
    // different members of one archive do.
    frame.build_id_ambiguous = !frame.soname.empty() && members[frame.file].size() > 1;
  }
}

// Reads the lines of one input; the lines of each dump (each pid of a capture) go through their
// own state, so interleaved dumps are read as if they had come one after the other.
class Parser {
 public:
  // Keeps the pointer without owning the capture, which must stay in place until finish() has
  // returned.
  explicit Parser(Capture* capture) : capture_(capture) {}

  // Takes one line of the dump named by dump_key; lines must come in input order, since a line's
  // meaning depends on the thread and section before it. Banner, head, frame and the two exact
  // headings are tested first and can open or change a crash. What remains goes to other_line, and
  // is dropped while the dump has no crash.
  void line(size_t index, std::string_view dump_key) {
    Dump& dump = dumps_[std::string(dump_key)];
    const std::string_view content = capture_->content(index);
    int64_t pid, tid;
    std::string name, process;
    Frame frame;
    if (content.substr(0, kBanner.size()) == kBanner) {
      start_crash(&dump, index);
    } else if (parse_head_line(content, &pid, &tid, &name, &process)) {
      // Opens a crash if the dump has none, so a capture that begins after the banner is still
      // read. In an open crash a head line starts a further thread.
      Crash* crash = open_crash(&dump, index);
      if (crash == nullptr) return;
      dump.section = Section::kNone;
      if (crash->threads.size() == kMaxThreadsPerCrash) {
        // Without this flag the frames that follow would be added to the last thread that was
        // stored.
        dump.thread_limited = true;
        limit_reached(&warned_threads_, "more than " + std::to_string(kMaxThreadsPerCrash) +
                                            " threads in one tombstone: the rest is not read");
        return;
      }
      dump.thread_limited = false;
      Thread thread;
      thread.tid = tid;
      thread.name = std::move(name);
      // The first head line of a crash names the crashed thread and gives the crash its pid and
      // process; later ones add just a thread.
      if (!dump.crashed_thread_seen) {
        crash->pid = pid;
        crash->process = std::move(process);
        thread.crashed = true;
        dump.crashed_thread_seen = true;
      }
      crash->threads.push_back(std::move(thread));
    } else if (parse_frame_line(content, &frame)) {
      Crash* crash = open_crash(&dump, index);
      if (crash == nullptr) return;
      if (dump.thread_limited) return;
      if (crash->threads.empty()) {
        // A backtrace without its head line: it is the crashed thread's.
        crash->threads.emplace_back();
        crash->threads.back().crashed = true;
        // Marks the place as taken, so that a head line coming later does not make a second
        // crashed thread.
        dump.crashed_thread_seen = true;
      }
      Thread& thread = crash->threads.back();
      if (thread.frames.size() == kMaxFramesPerThread) {
        limit_reached(&warned_frames_, "more than " + std::to_string(kMaxFramesPerThread) +
                                           " frames in one thread: the rest is not symbolized");
        return;
      }
      if (crash->frames.size() == kMaxFramesPerCrash) {
        limit_reached(&warned_total_, "more than " + std::to_string(kMaxFramesPerCrash) +
                                          " frames in one tombstone: the rest is not symbolized");
        return;
      }
      frame.line = index;
      frame.thread = crash->threads.size() - 1;
      // The frames live in one list per crash and a thread holds indexes into it. The size before
      // push_back is the index the new frame gets, so these two lines must keep their order.
      thread.frames.push_back(crash->frames.size());
      crash->frames.push_back(std::move(frame));
    } else if (content == "backtrace:") {
      open_crash(&dump, index);
      dump.section = Section::kBacktrace;
    } else if (content == "build id:") {
      open_crash(&dump, index);
      dump.section = Section::kBuildId;
    } else if (dump.crash >= 0) {
      other_line(&dump, content);
    }
  }

  void finish() {
    // Runs once over every crash, as build ids may be listed after the frames they belong to.
    for (Crash& crash : capture_->crashes) finish_crash(&crash);
  }

 private:
  enum class Section { kNone, kBacktrace, kBuildId, kMemoryNear, kMemoryMap, kLog };
  struct Dump {
    // An index and not a pointer, because crashes grows while interleaved dumps are open and may
    // move its elements. -1 means that no crash takes the lines.
    long crash = -1;  // index into Capture::crashes
    bool crashed_thread_seen = false;
    bool thread_limited = false;  // the current thread is past the thread limit
    Section section = Section::kNone;
  };

  // The order of the tests matters: content that depends on the open section is tried before the
  // headings that close it, and the single facts (signal, abort message, ABI, cause) come last.
  // Those are stored once, so the first matching line wins. Needs dump->crash >= 0.
  void other_line(Dump* dump, std::string_view content) {
    Crash& crash = capture_->crashes[static_cast<size_t>(dump->crash)];
    Signal signal;
    std::string text, path, invalid;
    MemoryBlock block;
    LogLine log;
    FaultInMaps fault;
    uint64_t address = 0;
    constexpr std::string_view kLogHeading = "--------- tail end of log ";
    if (dump->section == Section::kLog) {
      if (parse_log_line(content, &log)) {
        crash.log_lines.push_back(std::move(log));
        return;
      }
      // The first line that is not a log line ends the section and is then read like any other, so
      // nothing after the log is lost.
      dump->section = Section::kNone;
    }
    // The first log buffer alone is read: once log_buffer is set, another heading does not open
    // the section again, and the lines under it are not stored.
    if (content.substr(0, kLogHeading.size()) == kLogHeading && !crash.log_buffer) {
      crash.log_buffer = std::string(content.substr(kLogHeading.size()));
      dump->section = Section::kLog;
    } else if (dump->section == Section::kMemoryNear &&
               parse_memory_line(content, &address, &text)) {
      // There is a last block here: the section is set to kMemoryNear right after a block has been
      // added, and start_crash resets it.
      MemoryBlock& last = crash.memory_near.back();
      // A block at 0x1000 with 16 bytes goes on at 0x1010; a line for 0x1030 starts a new block
      // with the same register name and map. An empty block takes its address from its first line.
      if (last.bytes.empty() || address == last.address + last.bytes.size()) {
        if (last.bytes.empty()) last.address = address;
        last.bytes += text;
      } else {
        // Not where the block went on: a block of its own, so that no byte gets a wrong address.
        MemoryBlock apart = last;
        apart.address = address;
        apart.bytes = text;
        crash.memory_near.push_back(std::move(apart));
      }
    } else if (parse_memory_heading(content, &block)) {
      crash.memory_near.push_back(std::move(block));
      dump->section = Section::kMemoryNear;
    } else if (content == "memory map:") {
      dump->section = Section::kMemoryMap;
    } else if (dump->section == Section::kMemoryMap && !crash.fault_in_maps &&
               parse_fault_marker(content, &fault)) {
      crash.fault_in_maps = std::move(fault);
    } else if (content.empty() || content.substr(0, kThreadSeparator.size()) == kThreadSeparator ||
               is_section_heading(content)) {
      dump->section = Section::kNone;
    } else if (dump->section == Section::kBuildId &&
               parse_build_id_line(content, &path, &text, &invalid)) {
      if (!invalid.empty()) {
        capture_->warnings.push_back("the build id of " + path + " is not hex: '" + invalid +
                                     "' (read as unknown)");
      }
      // emplace() keeps the first id when a path is listed twice. An unknown or unreadable id is
      // stored as empty text, so the path still counts as listed for split_location.
      crash.build_ids.emplace(std::move(path), std::move(text));
    } else if (!crash.signal && parse_signal_line(content, &signal)) {
      crash.signal = std::move(signal);
    } else if (!crash.abort_message && parse_abort_line(content, &text)) {
      crash.abort_message = std::move(text);
    } else if (!crash.abi && parse_abi_line(content, &text)) {
      crash.abi = std::move(text);
    } else if (!crash.cause && crash.signal && crash.threads.size() <= 1 &&
               parse_cause_line(content, &text)) {
      crash.cause = std::move(text);
    }
  }

  // The flags belong to the parser, not to a dump or crash, so each kind of limit is reported once
  // per input however often it is hit.
  void limit_reached(bool* warned, const std::string& message) {
    if (*warned) return;
    *warned = true;
    capture_->warnings.push_back(message);
  }

  // Points the dump at a new crash and resets its per-crash state; the crash it had before stays
  // in the capture as it was read.
  void start_crash(Dump* dump, size_t index) {
    if (capture_->crashes.size() == kMaxCrashesPerInput) {
      // The dump's lines are not read, nor taken for the crash it had before.
      dump->crash = -1;
      limit_reached(&warned_crashes_, "more than " + std::to_string(kMaxCrashesPerInput) +
                                          " tombstones in one input: the rest is not read");
      return;
    }
    capture_->crashes.emplace_back();
    capture_->crashes.back().first_line = index;
    dump->crash = static_cast<long>(capture_->crashes.size() - 1);
    dump->crashed_thread_seen = false;
    dump->thread_limited = false;
    dump->section = Section::kNone;
  }
  // The crash the dump's lines go to; null past the limit on crashes.
  Crash* open_crash(Dump* dump, size_t index) {
    // Past the crash limit the index stays -1, so later lines try again, fail in the same way and
    // get null.
    if (dump->crash < 0) start_crash(dump, index);
    return dump->crash < 0 ? nullptr : &capture_->crashes[static_cast<size_t>(dump->crash)];
  }

  Capture* capture_;
  // Keyed by the digits match_prefix found for the pid. When the prefix has no such number the key
  // is empty and the whole input shares one Dump.
  std::map<std::string, Dump> dumps_;
  bool warned_threads_ = false, warned_frames_ = false, warned_total_ = false,
       warned_crashes_ = false;
};

}  // namespace

// Checks the start of a head line alone, without name and process, which is enough to find where
// the prefix ends.
bool starts_head_line(std::string_view content) {
  TextCursor cursor(content);
  return cursor.eat("pid: ") && cursor.decimal() && cursor.eat(", tid: ") && cursor.decimal() &&
         cursor.eat(", name: ");
}

// Gives the offset at which tombstone text begins; what stands before it is the capture's prefix.
// Tries the banner, then a head line, then a frame line, and returns npos when none is found.
size_t tombstone_start(std::string_view line) {
  const size_t banner = line.find(kBanner);
  if (banner != std::string_view::npos) return banner;
  // Tries each "pid: " in turn, since an earlier one may belong to the prefix or to other text.
  for (size_t at = line.find("pid: "); at != std::string_view::npos;
       at = line.find("pid: ", at + 1)) {
    if (starts_head_line(line.substr(at))) return at;
  }
  for (size_t at = line.find('#'); at != std::string_view::npos; at = line.find('#', at + 1)) {
    // The first test keeps the subtraction from wrapping around. The indentation must be there
    // because the returned offset lies before it: it is part of the frame line, not of the prefix.
    if (at < kFrameIndent.size() ||
        line.substr(at - kFrameIndent.size(), kFrameIndent.size()) != kFrameIndent) {
      continue;
    }
    Frame frame;
    if (parse_frame_line(line.substr(at - kFrameIndent.size()), &frame))
      return at - kFrameIndent.size();
  }
  return std::string_view::npos;
}

// Returns how many characters of line the prefix takes, or npos. A digit run in model matches a
// run of any length, blanks inside it match one or more blanks, and other characters match
// themselves. So " 108 " in the model fits " 4321 ", and digits gets "4321" if that is run number
// digit_run, counted from 0. An empty model matches every line with length 0.
size_t match_prefix(std::string_view model, std::string_view line, size_t digit_run,
                    std::string_view* digits) {
  size_t m = 0, l = 0, run_number = 0;
  while (m < model.size()) {
    const char c = model[m];
    if (TextCursor::is_digit(c)) {
      while (m < model.size() && TextCursor::is_digit(model[m])) ++m;
      const size_t start = l;
      while (l < line.size() && TextCursor::is_digit(line[l])) ++l;
      if (l == start) return std::string_view::npos;
      if (run_number++ == digit_run && digits != nullptr) *digits = line.substr(start, l - start);
    } else if (c == ' ') {
      size_t run = 0;
      while (m + run < model.size() && model[m + run] == ' ') ++run;
      m += run;
      if (m == model.size()) {
        // The blanks that end the prefix belong to it exactly: the text after them keeps its own
        // indentation. A capture that trims line ends gives an empty tombstone line here.
        if (l == line.size()) return l;
        // With a model ending in ": " and a line going on with ":     #00", one blank is taken and
        // the frame keeps its four. Taking the whole run, as inside the prefix, would lose the
        // indentation that frame, memory and build-id lines are recognised by.
        if (line.substr(l, run) != std::string_view(model).substr(m - run, run)) {
          return std::string_view::npos;
        }
        return l + run;
      }
      const size_t start = l;
      while (l < line.size() && line[l] == ' ') ++l;
      if (l == start) return std::string_view::npos;
    } else {
      if (l >= line.size() || line[l] != c) return std::string_view::npos;
      ++m;
      ++l;
    }
  }
  return l;
}

// Reads "    #00 pc 0000000000001234  /system/lib64/libc.so (abort+164)" as number 0, pc 0x1234,
// location "/system/lib64/libc.so", function "abort" and offset 164. pc_text keeps the digits as
// written, leading zeros included.
bool parse_frame_line(std::string_view content, Frame* frame) {
  TextCursor cursor(content);
  if (cursor.skip_spaces() == 0 || !cursor.eat("#")) return false;
  const auto number = cursor.decimal();
  if (!number || *number < 0 || *number > UINT32_MAX || !cursor.eat(" pc ")) return false;
  const size_t pc_start = cursor.position();
  const auto pc = cursor.hex64();
  if (!pc) return false;
  std::string_view pc_text = content.substr(pc_start, cursor.position() - pc_start);
  if (!cursor.eat("  ")) return false;
  std::string_view rest = cursor.rest();
  if (rest.empty()) return false;

  frame->number = static_cast<unsigned>(*number);
  frame->pc = *pc;
  frame->pc_text = std::string(pc_text);
  frame->function.clear();
  frame->function_offset = 0;
  // The function part is the last balanced " (...)"; a deleted file's " (deleted)" is not one.
  size_t location_end = rest.size();
  if (rest.back() == ')') {
    int depth = 0;
    // Walks back from the final ')' to the '(' that balances it, so "(foo(int)+8)" is taken as one
    // part. If none balances it, the whole text stays the location.
    for (size_t i = rest.size(); i-- > 0;) {
      if (rest[i] == ')') ++depth;
      if (rest[i] == '(' && --depth == 0) {
        std::string_view inner = rest.substr(i + 1, rest.size() - i - 2);
        // Requires a blank before the parenthesis and at least one character of location before
        // that blank.
        if (i >= 2 && rest[i - 1] == ' ' && inner != "deleted" && !inner.empty()) {
          location_end = i - 1;
          // The last '+' is tried, and it counts as an offset just when a non-negative number
          // fills the rest. "operator+" has nothing after its '+', so it is kept whole with offset
          // 0.
          const size_t plus = inner.rfind('+');
          TextCursor offset(plus == std::string_view::npos ? std::string_view()
                                                           : inner.substr(plus + 1));
          const auto value = offset.decimal();
          if (value && *value >= 0 && offset.at_end()) {
            frame->function = std::string(inner.substr(0, plus));
            frame->function_offset = static_cast<uint64_t>(*value);
          } else {
            frame->function = std::string(inner);
          }
        }
        // Stops at the last group whether or not it was a function: "libx.so (deleted)" stays
        // whole as the location.
        break;
      }
    }
  }
  frame->location = std::string(rest.substr(0, location_end));
  // A provisional value: finish_crash splits file and soname once the build-id list has been read.
  frame->file = frame->location;
  frame->soname.clear();
  return !frame->location.empty();
}

// Returns which digit run of the prefix, counted from 0, is the first to stand between blanks,
// parentheses or the ends of the text. In "12-31 09:10:30.115  108  108 F DEBUG   : " the six runs
// of the date and time touch '-', ':' or '.', so the result is 6, the first 108.
size_t pid_run(std::string_view model) {
  const auto stands_apart = [](char c) { return c == ' ' || c == '(' || c == ')'; };
  size_t run = 0;
  for (size_t i = 0; i < model.size();) {
    if (!TextCursor::is_digit(model[i])) {
      ++i;
      continue;
    }
    const size_t start = i;
    while (i < model.size() && TextCursor::is_digit(model[i])) ++i;
    if ((start == 0 || stands_apart(model[start - 1])) &&
        (i == model.size() || stands_apart(model[i]))) {
      return run;
    }
    ++run;
  }
  // No run number reaches this value, so match_prefix then leaves digits empty.
  return SIZE_MAX;
}

Capture parse_capture(std::string text) {
  Capture capture;
  // The text moves into the capture before it is split, because the lines are offsets into that
  // copy.
  capture.text = std::move(text);
  capture.lines = split_lines(capture.text);
  bool found = false;
  bool long_lines = false;
  for (size_t i = 0; i < capture.lines.size(); ++i) {
    // UINT32_MAX is split_lines' mark for the pieces of an overlong line; they are passed over so
    // that none of them can set the prefix.
    if (capture.lines[i].prefix_length == UINT32_MAX) {
      long_lines = true;
      continue;
    }
    const std::string_view line = capture.line(i);
    const size_t start = tombstone_start(line);
    if (start != std::string_view::npos) {
      capture.prefix = std::string(line.substr(0, start));
      found = true;
      break;
    }
  }
  if (!found) {
    // Clears the marks, so that no UINT32_MAX is left as a prefix length in the result.
    for (InputLine& line : capture.lines) line.prefix_length = 0;
    return capture;
  }
  const size_t pid = pid_run(capture.prefix);
  Parser parser(&capture);
  for (size_t i = 0; i < capture.lines.size(); ++i) {
    InputLine& line = capture.lines[i];
    if (line.prefix_length == UINT32_MAX) {
      long_lines = true;
      line.prefix_length = 0;
      continue;
    }
    std::string_view dump;
    // Lines without the prefix stay in the capture with in_capture false and prefix length 0, and
    // do not reach the parser.
    const size_t length = match_prefix(capture.prefix, capture.line(i), pid, &dump);
    line.in_capture = length != std::string_view::npos;
    // Must be stored before parser.line(), which reads the line's content through the capture.
    line.prefix_length = line.in_capture ? static_cast<uint32_t>(length) : 0;
    if (line.in_capture) parser.line(i, dump);
  }
  if (long_lines) {
    capture.warnings.push_back("lines longer than " + std::to_string(kMaxLineBytes) +
                               " bytes are not read");
  }
  parser.finish();
  return capture;
}

bool is_hex_build_id(std::string_view id) {
  // Two digits make a byte, so an odd count cannot be an id.
  if (id.empty() || id.size() % 2 != 0) return false;
  for (char c : id) {
    if (TextCursor::hex_value(c) < 0) return false;
  }
  return true;
}

// Returns true for each line of the right shape, even when its id cannot be used: "unknown" gives
// an empty id, and text that is not hex gives an empty id with that text in invalid, for the
// caller's warning.
bool parse_build_id_line(std::string_view content, std::string* path, std::string* id,
                         std::string* invalid) {
  TextCursor cursor(content);
  if (!cursor.eat(kFrameIndent)) return false;
  std::string_view rest = cursor.rest();
  constexpr std::string_view kTag = " (BuildId: ";
  // Searched from the right, so a path that contains the tag text itself is kept whole; an empty
  // path is refused.
  const size_t tag = rest.rfind(kTag);
  if (tag == std::string_view::npos || tag == 0) return false;
  TextCursor after(rest.substr(tag + kTag.size()));
  std::string_view value = after.until(".");
  // The id must be closed by a '.', which rejects a line that was cut off inside it.
  if (!after.eat(".") || value.empty() || value.find(' ') != std::string_view::npos) return false;
  *path = std::string(rest.substr(0, tag));
  id->clear();
  invalid->clear();
  if (value == "unknown") return true;
  if (!is_hex_build_id(value)) {
    *invalid = std::string(value);
    return true;
  }
  // Letters are lowered so that one id has one spelling: "AB12" is stored as "ab12".
  for (char c : value) id->push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c);
  return true;
}

}  // namespace symbolizer
