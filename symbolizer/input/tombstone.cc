#include "input/tombstone.h"

#include <set>

#include "input/text_cursor.h"

namespace symbolizer {
namespace {

constexpr std::string_view kBanner = "*** *** ***";
constexpr std::string_view kThreadSeparator = "--- --- ---";
constexpr std::string_view kFrameIndent = "    ";

std::vector<InputLine> split_lines(std::string_view text) {
  std::vector<InputLine> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    InputLine line;
    if (end == std::string_view::npos) {
      line.text = std::string(text.substr(start));
      start = text.size();
    } else {
      line.text = std::string(text.substr(start, end - start));
      line.has_newline = true;
      start = end + 1;
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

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
  const size_t open = rest.rfind(kOpen);
  if (open == std::string_view::npos) return false;
  std::string_view proc = rest.substr(open + kOpen.size());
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
  std::string_view code_text = cursor.until("), fault addr ");
  if (!cursor.eat("), fault addr ")) return false;
  std::string_view fault = cursor.rest();

  signal->number = static_cast<int>(*number);
  signal->name = std::move(name);
  signal->code = static_cast<int>(*code);
  constexpr std::string_view kFrom = " from pid ";
  const size_t from = code_text.find(kFrom);
  signal->code_name = std::string(code_text.substr(0, from));
  if (from != std::string_view::npos) {
    TextCursor sender(code_text.substr(from + kFrom.size()));
    signal->sender_pid = sender.decimal();
    if (sender.eat(", uid ")) signal->sender_uid = sender.decimal();
  }
  if (fault.find_first_not_of('-') != std::string_view::npos)
    signal->fault_addr = std::string(fault);
  return true;
}

bool parse_abort_line(std::string_view content, std::string* message) {
  constexpr std::string_view kStart = "Abort message: '";
  if (content.substr(0, kStart.size()) != kStart || content.size() < kStart.size() + 1 ||
      content.back() != '\'') {
    return false;
  }
  *message = std::string(content.substr(kStart.size(), content.size() - kStart.size() - 1));
  return true;
}

bool is_build_id_text(std::string_view id) {
  if (id == "unknown") return true;
  if (id.empty() || id.size() % 2 != 0) return false;
  for (char c : id) {
    if (TextCursor::hex_value(c) < 0) return false;
  }
  return true;
}

// "    /path (BuildId: 0123abcd. FileSize: ..." or one of the error forms after the id.
bool parse_build_id_line(std::string_view content, std::string* path, std::string* id) {
  TextCursor cursor(content);
  if (!cursor.eat(kFrameIndent)) return false;
  std::string_view rest = cursor.rest();
  constexpr std::string_view kTag = " (BuildId: ";
  const size_t tag = rest.rfind(kTag);
  if (tag == std::string_view::npos || tag == 0) return false;
  TextCursor after(rest.substr(tag + kTag.size()));
  std::string_view value = after.until(".");
  if (!after.eat(".") || !is_build_id_text(value)) return false;
  *path = std::string(rest.substr(0, tag));
  *id = value == "unknown" ? std::string() : std::string(value);
  return true;
}

// A section heading such as "stack:" or "memory map:" ends the one before it.
bool is_section_heading(std::string_view content) {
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
    frame.build_id = entry->second;
    frame.build_id_ambiguous = !frame.soname.empty() && members[frame.file].size() > 1;
  }
}

class Parser {
 public:
  explicit Parser(Capture* capture) : capture_(capture) {}

  void line(size_t index) {
    const std::string_view content = capture_->lines[index].content();
    int64_t pid, tid;
    std::string name, process;
    Frame frame;
    if (content.substr(0, kBanner.size()) == kBanner) {
      start_crash(index);
    } else if (parse_head_line(content, &pid, &tid, &name, &process)) {
      Crash& crash = open_crash(index);
      Thread thread;
      thread.tid = tid;
      thread.name = std::move(name);
      if (!crashed_thread_seen_) {
        crash.pid = pid;
        crash.process = std::move(process);
        thread.crashed = true;
        crashed_thread_seen_ = true;
      }
      crash.threads.push_back(std::move(thread));
      section_ = Section::kNone;
    } else if (parse_frame_line(content, &frame)) {
      Crash& crash = open_crash(index);
      if (crash.threads.empty()) {
        // A backtrace without its head line: it is the crashed thread's.
        crash.threads.emplace_back();
        crash.threads.back().crashed = true;
        crashed_thread_seen_ = true;
      }
      frame.line = index;
      frame.thread = crash.threads.size() - 1;
      crash.threads.back().frames.push_back(crash.frames.size());
      crash.frames.push_back(std::move(frame));
    } else if (content == "backtrace:") {
      open_crash(index);
      section_ = Section::kBacktrace;
    } else if (content == "build id:") {
      open_crash(index);
      section_ = Section::kBuildId;
    } else if (crash_ != nullptr) {
      other_line(content);
    }
  }

  void finish() {
    for (Crash& crash : capture_->crashes) finish_crash(&crash);
  }

 private:
  enum class Section { kNone, kBacktrace, kBuildId };

  void other_line(std::string_view content) {
    Signal signal;
    std::string text, path;
    if (content.empty() || content.substr(0, kThreadSeparator.size()) == kThreadSeparator ||
        is_section_heading(content)) {
      section_ = Section::kNone;
    } else if (section_ == Section::kBuildId && parse_build_id_line(content, &path, &text)) {
      crash_->build_ids.emplace(std::move(path), std::move(text));
    } else if (!crash_->signal && parse_signal_line(content, &signal)) {
      crash_->signal = std::move(signal);
    } else if (!crash_->abort_message && parse_abort_line(content, &text)) {
      crash_->abort_message = std::move(text);
    }
  }

  void start_crash(size_t index) {
    capture_->crashes.emplace_back();
    crash_ = &capture_->crashes.back();
    crash_->first_line = index;
    crashed_thread_seen_ = false;
    section_ = Section::kNone;
  }
  Crash& open_crash(size_t index) {
    if (crash_ == nullptr) start_crash(index);
    return *crash_;
  }

  Capture* capture_;
  Crash* crash_ = nullptr;
  bool crashed_thread_seen_ = false;
  Section section_ = Section::kNone;
};

}  // namespace

bool starts_head_line(std::string_view content) {
  TextCursor cursor(content);
  return cursor.eat("pid: ") && cursor.decimal() && cursor.eat(", tid: ") && cursor.decimal() &&
         cursor.eat(", name: ");
}

size_t tombstone_start(std::string_view line) {
  const size_t banner = line.find(kBanner);
  if (banner != std::string_view::npos) return banner;
  for (size_t at = line.find("pid: "); at != std::string_view::npos;
       at = line.find("pid: ", at + 1)) {
    if (starts_head_line(line.substr(at))) return at;
  }
  for (size_t at = line.find('#'); at != std::string_view::npos; at = line.find('#', at + 1)) {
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

size_t match_prefix(std::string_view model, std::string_view line) {
  size_t m = 0, l = 0;
  while (m < model.size()) {
    const char c = model[m];
    if (TextCursor::is_digit(c)) {
      while (m < model.size() && TextCursor::is_digit(model[m])) ++m;
      const size_t start = l;
      while (l < line.size() && TextCursor::is_digit(line[l])) ++l;
      if (l == start) return std::string_view::npos;
    } else if (c == ' ') {
      size_t run = 0;
      while (m + run < model.size() && model[m + run] == ' ') ++run;
      m += run;
      if (m == model.size()) {
        // The blanks that end the prefix belong to it exactly: the text after them keeps its own
        // indentation. A capture that trims line ends gives an empty tombstone line here.
        if (l == line.size()) return l;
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
    for (size_t i = rest.size(); i-- > 0;) {
      if (rest[i] == ')') ++depth;
      if (rest[i] == '(' && --depth == 0) {
        std::string_view inner = rest.substr(i + 1, rest.size() - i - 2);
        if (i >= 2 && rest[i - 1] == ' ' && inner != "deleted" && !inner.empty()) {
          location_end = i - 1;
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
        break;
      }
    }
  }
  frame->location = std::string(rest.substr(0, location_end));
  frame->file = frame->location;
  frame->soname.clear();
  return !frame->location.empty();
}

Capture parse_capture(std::string_view text) {
  Capture capture;
  capture.lines = split_lines(text);
  bool found = false;
  for (const InputLine& line : capture.lines) {
    const size_t start = tombstone_start(line.text);
    if (start != std::string_view::npos) {
      capture.prefix = line.text.substr(0, start);
      found = true;
      break;
    }
  }
  if (!found) return capture;
  for (InputLine& line : capture.lines) {
    const size_t length = match_prefix(capture.prefix, line.text);
    line.in_capture = length != std::string_view::npos;
    line.prefix_length = line.in_capture ? length : 0;
  }
  Parser parser(&capture);
  for (size_t i = 0; i < capture.lines.size(); ++i) {
    if (capture.lines[i].in_capture) parser.line(i);
  }
  parser.finish();
  return capture;
}

}  // namespace symbolizer
