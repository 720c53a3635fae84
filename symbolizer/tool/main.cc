// sovrek_symbolize: source files, lines and inlined frames for every frame of a tombstone.
//
// Exit status: 0 every input held a tombstone and was written out; 1 some input could not be read
// or held no tombstone (the others are still written); 2 a usage error (nothing is read), or in
// --batch mode a broken request.
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "grouping/rules.h"
#include "input/tombstone.h"
#include "report/report.h"
#include "symbols/diagnostics.h"
#include "symbols/resolver.h"
#include "symbols/symbol_index.h"
#include "symbols/symbol_store.h"

namespace {

// Turns command-line options into a symbol lookup chain and runs tombstones through it. Options
// are parsed and checked in full before any symbol directory or input is read. main then builds
// the diagnostics, index, debuginfod client, store and resolver in that order, each relying on
// earlier ones, and goes either to the batch loop or through the named inputs. Both paths parse a
// capture, symbolize it and write the result. They share the diagnostics object, whose count of
// resource errors turns an otherwise good exit status or reply into an input failure.
constexpr int kExitOk = 0;
constexpr int kExitInput = 1;
constexpr int kExitUsage = 2;

const char kUsage[] =
    "Usage: sovrek_symbolize [OPTION...] [TOMBSTONE...]\n"
    "Adds source files, lines and inlined frames to every backtrace frame of a tombstone (or of a\n"
    "log capture whose lines all carry one prefix). Reads standard input without TOMBSTONE or for "
    "-.\n"
    "\n"
    "  --sym DIR          search DIR recursively for symbol files, found by build id (also in the\n"
    "                     DIR/.build-id/xx/rest.debug layout), else by file name; may be repeated\n"
    "  --debuginfod URL   also fetch symbol files by build id from this debuginfod server (and "
    "the\n"
    "                     servers in DEBUGINFOD_URLS); may be repeated\n"
    "  --debuginfod-cache-size MIB\n"
    "                     keep at most MIB MiB in the debuginfod cache (default 2048)\n"
    "  --allow-mismatch   use a symbol file found by name even though its build id differs\n"
    "  --json             one JSON document per crash instead of the annotated text\n"
    "  --signature        one crash signature line per crash instead of the annotated text\n"
    "  --rules FILE       the grouping rules for signatures (JSON; default: the built-in rules)\n"
    "  --batch            read requests from standard input (a line with the byte count N, then N\n"
    "                     bytes of one tombstone or capture) and answer each with one JSON line\n"
    "  --retry-after S    in --batch mode, ask a debuginfod server that failed again after S\n"
    "                     seconds (default 30)\n"
    "  --help             this text\n"
    "  --version          the version of this program\n"
    "\n"
    "Exit status: 0 success, 1 an input was unreadable or held no tombstone, 2 usage error.\n";

enum class Mode { kText, kJson, kSignature };

// The defaults hold for options that are not given. An empty rules_file means that no rules are
// loaded, and inputs stays empty during parsing so that --batch can tell whether a name was given.
struct Options {
  std::vector<std::string> sym_dirs;
  std::vector<std::string> servers;
  std::vector<std::string> inputs;
  bool allow_mismatch = false;
  Mode mode = Mode::kText;
  bool batch = false;
  std::string rules_file;
  // In seconds; copied into the debuginfod settings only in --batch mode.
  long retry_after = 30;
  long cache_mib = 2048;
};

// A whole number in [low, high], or nullopt.
std::optional<long> number_option(const std::string& value, long low, long high) {
  // strtol leaves end at the first character it did not use, so "12x" stops at the x and is
  // refused. Leading blanks and a plus sign are accepted.
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old value would make a
  // good number look bad.
  errno = 0;
  const long number = std::strtol(value.c_str(), &end, 10);
  // An empty string needs its own test: strtol returns 0 for it with end at the terminator, which
  // would pass as a zero where low is 0.
  if (value.empty() || *end != '\0' || errno != 0 || number < low || number > high)
    return std::nullopt;
  return number;
}

using symbolizer::kMaxInputBytes;

// Returns the exit status, so that a caller can report and leave in a single return statement.
int usage_error(const std::string& message) {
  std::cerr << "sovrek_symbolize: " << message << "\n"
            << "Try 'sovrek_symbolize --help' for more information.\n";
  return kExitUsage;
}

// Returns -1 when the options are good, else the exit status.
int parse_options(int argc, char** argv, Options* options) {
  bool mode_set = false;
  bool retry_after_set = false;
  auto set_mode = [&](Mode mode) {
    // Repeating the same mode is harmless; only a change from --json to --signature, or back, is
    // refused.
    if (mode_set && options->mode != mode) return false;
    options->mode = mode;
    mode_set = true;
    return true;
  };
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--") {
      for (++i; i < argc; ++i) options->inputs.push_back(argv[i]);
      break;
    }
    // A lone "-" is shorter than two characters and so counts as an input name, as does an empty
    // argument.
    if (arg.size() < 2 || arg[0] != '-') {
      options->inputs.push_back(arg);
      continue;
    }
    std::string value;
    bool has_value = false;
    // The split is at the first equals sign, so "--rules=a=b.json" gives the value "a=b.json".
    // Single-dash arguments are not split.
    const size_t equals = arg.find('=');
    if (arg.compare(0, 2, "--") == 0 && equals != std::string::npos) {
      value = arg.substr(equals + 1);
      arg.resize(equals);
      has_value = true;
    }
    const bool takes_value = arg == "--sym" || arg == "--debuginfod" || arg == "--retry-after" ||
                             arg == "--debuginfod-cache-size" || arg == "--rules";
    if (takes_value && !has_value) {
      if (i + 1 == argc) return usage_error("option '" + arg + "' requires an argument");
      // The next argument is taken whatever it looks like, so "--sym --json" names a directory
      // called "--json".
      value = argv[++i];
    } else if (!takes_value && has_value) {
      return usage_error("option '" + arg + "' takes no argument");
    }
    if (arg == "--sym") {
      options->sym_dirs.push_back(value);
    } else if (arg == "--debuginfod") {
      options->servers.push_back(value);
    } else if (arg == "--retry-after") {
      const auto seconds = number_option(value, 0, 86400);
      if (!seconds) return usage_error("--retry-after '" + value + "': not a number of seconds (0-86400)");
      options->retry_after = *seconds;
      retry_after_set = true;
    } else if (arg == "--rules") {
      options->rules_file = value;
    } else if (arg == "--debuginfod-cache-size") {
      const auto mib = number_option(value, 1, 1 << 20);
      if (!mib) return usage_error("--debuginfod-cache-size '" + value + "': not a number of MiB");
      options->cache_mib = *mib;
    } else if (arg == "--batch") {
      options->batch = true;
    } else if (arg == "--allow-mismatch") {
      options->allow_mismatch = true;
    } else if (arg == "--json" || arg == "--signature") {
      if (!set_mode(arg == "--json" ? Mode::kJson : Mode::kSignature)) {
        return usage_error("--json and --signature cannot be combined");
      }
    } else if (arg == "--help" || arg == "-h") {
      // Acts at once: later arguments are not looked at, and the checks after the loop do not run.
      std::cout << kUsage;
      return kExitOk;
    } else if (arg == "--version") {
      std::cout << "sovrek_symbolize (Sovrek) " SOVREK_SYMBOLIZE_VERSION "\n"
                << "elfutils " << dwfl_version(nullptr) << '\n';
      return kExitOk;
    } else {
      return usage_error("unrecognized option '" + arg + "'");
    }
  }
  for (const std::string& dir : options->sym_dirs) {
    struct stat st;
    // stat follows symbolic links, so a link to a directory is accepted.
    if (stat(dir.c_str(), &st) != 0)
      return usage_error("--sym '" + dir + "': " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return usage_error("--sym '" + dir + "': Not a directory");
  }
  for (const std::string& url : options->servers) {
    if (url.empty() || url.find(' ') != std::string::npos)
      return usage_error("--debuginfod '" + url + "': not a URL");
  }
  if (options->batch) {
    if (mode_set) return usage_error("--batch answers in JSON: no --json or --signature");
    // Must come before the default "-" is added below, or --batch without names would be refused
    // as well.
    if (!options->inputs.empty()) return usage_error("--batch reads standard input only");
  } else if (retry_after_set) {
    return usage_error("--retry-after applies to --batch only");
  }
  if (options->inputs.empty()) options->inputs.push_back("-");
  return -1;
}

// Appends the whole input to text. On false, error says why and text may still hold a part that
// was read before a failure, so the caller must not use it.
bool read_input(const std::string& name, std::string* text, std::string* error) {
  const bool standard_input = name == "-";
  const int fd = standard_input ? 0 : open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  char buffer[65536];
  bool ok = true;
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
      text->append(buffer, static_cast<size_t>(got));
      // Tested after each append, so text outgrows the limit by at most one buffer before the
      // input is given up.
      if (text->size() > kMaxInputBytes) {
        *error = "larger than the input limit of " + std::to_string(kMaxInputBytes) +
                 " bytes (not read)";
        text->clear();
        ok = false;
        break;
      }
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      *error = std::strerror(errno);
      ok = false;
      break;
    }
  }
  if (!standard_input) close(fd);
  return ok;
}

// The requests of --batch, read straight from the descriptor: no reading ahead past what a
// request holds matters, but a count line must be read byte-exactly.
class RequestReader {
 public:
  // kEnd means that no byte of a further count line came, through end of input or a failed read;
  // read_error() tells which. After kBroken the position in the stream is no longer a request
  // boundary, so reading cannot go on.
  enum class Next { kRequest, kEnd, kBroken };

  Next next(std::string* text, std::string* error) {
    text->clear();
    std::string count;
    for (;;) {
      int c = get();
      if (c < 0) {
        if (count.empty()) return Next::kEnd;
        *error = "end of input inside a request's count line";
        return Next::kBroken;
      }
      if (c == '\n') break;
      count += static_cast<char>(c);
      // Bounds the memory that input without a newline can take. Twenty characters leave room for
      // 19 digits and a carriage return.
      if (count.size() > 20) {
        *error = "malformed count line (not a decimal byte count)";
        return Next::kBroken;
      }
    }
    // Accepts count lines that end in CR LF.
    if (!count.empty() && count.back() == '\r') count.pop_back();
    if (count.empty() || count.find_first_not_of("0123456789") != std::string::npos) {
      *error = "malformed count line (not a decimal byte count)";
      return Next::kBroken;
    }
    const unsigned long long size = std::strtoull(count.c_str(), nullptr, 10);
    // Nineteen digits always fit in 64 bits; longer counts are refused by length, so the value
    // strtoull gives on overflow does not matter.
    if (count.size() > 19 || size > kMaxInputBytes) {
      *error = "request of " + count + " bytes is over the input limit of " +
               std::to_string(kMaxInputBytes) + " bytes";
      return Next::kBroken;
    }
    // A count of 0 skips the loop and yields a request with empty text.
    while (text->size() < size) {
      if (pos_ == length_ && !fill()) {
        *error = "end of input inside a request (" + std::to_string(text->size()) + " of " +
                 count + " bytes)";
        return Next::kBroken;
      }
      // Takes no more than the request still lacks; bytes beyond it stay buffered for the next
      // count line. With "100000" and a newline at the start of a full 65536-byte buffer, the
      // first pass takes 65529 bytes and 34471 remain to be read.
      const size_t take = std::min(length_ - pos_, static_cast<size_t>(size) - text->size());
      text->append(buffer_ + pos_, take);
      pos_ += take;
    }
    return Next::kRequest;
  }
  const std::string& read_error() const { return read_error_; }

 private:
  int get() {
    if (pos_ == length_ && !fill()) return -1;
    // The cast keeps a byte of 0xFF at 255; as a negative char it would look like the end of
    // input.
    return static_cast<unsigned char>(buffer_[pos_++]);
  }
  // Call only when the buffer is used up, since it overwrites the contents. On false, read_error_
  // is set for a failed read and left alone at end of input.
  bool fill() {
    for (;;) {
      const ssize_t got = read(0, buffer_, sizeof buffer_);
      if (got > 0) {
        pos_ = 0;
        length_ = static_cast<size_t>(got);
        return true;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) read_error_ = std::strerror(errno);
      return false;
    }
  }
  char buffer_[65536];
  size_t pos_ = 0, length_ = 0;
  std::string read_error_;
};

std::string resource_error_text(unsigned long count, const char* what) {
  return std::to_string(count) + " " + what + " for want of descriptors or memory";
}

// Answers requests one by one until input ends or breaks. A request without a tombstone gets a
// failure reply and the loop goes on.
int run_batch(symbolizer::Diagnostics* diagnostics, symbolizer::SymbolStore* store,
              symbolizer::Resolver* resolver) {
  // An index that missed files for want of resources makes every answer suspect.
  const unsigned long index_errors = diagnostics->resource_errors();
  RequestReader reader;
  std::string text, error;
  for (;;) {
    const RequestReader::Next next = reader.next(&text, &error);
    if (next == RequestReader::Next::kEnd && reader.read_error().empty()) return kExitOk;
    if (next != RequestReader::Next::kRequest) {
      if (error.empty()) error = "cannot read standard input: " + reader.read_error();
      diagnostics->warn("standard input", error);
      symbolizer::write_batch_reply(std::cout, kExitUsage, error, {}, {});
      // Flushed per reply, because a client may wait for this answer before it sends the next
      // request.
      std::cout.flush();
      return kExitUsage;
    }
    // The text is moved out; next() clears the string before using it again.
    const symbolizer::Capture capture = symbolizer::parse_capture(std::move(text));
    for (const std::string& warning : capture.warnings) diagnostics->warn("request", warning);
    int status = kExitOk;
    error.clear();
    if (capture.crashes.empty()) {
      status = kExitInput;
      error = "no tombstone found";
    }
    // The counter runs over the whole process, so the difference across symbolize() gives this
    // request's share.
    const unsigned long errors_before = diagnostics->resource_errors();
    const auto results = symbolizer::symbolize(capture, store, resolver);
    // A request already marked as holding no tombstone keeps that message.
    if (status == kExitOk && (index_errors != 0 || diagnostics->resource_errors() != errors_before)) {
      status = kExitInput;
      error = index_errors != 0
                  ? "symbol index incomplete: " + resource_error_text(index_errors, "files not read")
                  : resource_error_text(diagnostics->resource_errors() - errors_before,
                                        "frames not symbolized");
    }
    symbolizer::write_batch_reply(std::cout, status, error, capture, results);
    std::cout.flush();
    if (!std::cout) {
      std::cerr << "sovrek_symbolize: write error: " << std::strerror(errno) << '\n';
      return kExitInput;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  // -1 means go on; --help and --version end here with status 0.
  if (const int status = parse_options(argc, argv, &options); status >= 0) return status;
  grouping::Rules rules;
  if (!options.rules_file.empty()) {
    try {
      rules = grouping::load_rules(options.rules_file);
    } catch (const grouping::RulesError& e) {
      return usage_error(std::string("--rules: ") + e.what());
    }
    // Only the address is handed over, so rules is declared at function level to stay alive until
    // main returns.
    symbolizer::set_signature_rules(&rules);
  }

  symbolizer::Diagnostics diagnostics(std::cerr);
  symbolizer::SymbolIndex index(&diagnostics);
  for (const std::string& dir : options.sym_dirs) index.add_directory(dir);
  // The servers named on the command line come first, then those of DEBUGINFOD_URLS.
  symbolizer::DebuginfodSettings settings =
      symbolizer::DebuginfodSettings::from_environment(options.servers);
  if (options.batch) settings.retry_after = std::chrono::seconds(options.retry_after);
  // Widened before the shift, so that large sizes do not overflow a 32-bit long: 2048 MiB becomes
  // 2147483648 bytes.
  settings.cache_bytes = static_cast<uint64_t>(options.cache_mib) << 20;
  symbolizer::DebuginfodClient client(std::move(settings), &diagnostics);
  symbolizer::SymbolStore store(&index, &diagnostics, options.allow_mismatch, &client,
                                !options.sym_dirs.empty());
  symbolizer::Resolver resolver(&diagnostics);
  if (options.batch) return run_batch(&diagnostics, &store, &resolver);

  // Errors counted while indexing already spoil the status; nothing below sets it back to success.
  int status = diagnostics.resource_errors() == 0 ? kExitOk : kExitInput;
  for (const std::string& input : options.inputs) {
    std::string text, error;
    const std::string shown = input == "-" ? "standard input" : "'" + input + "'";
    if (!read_input(input, &text, &error)) {
      diagnostics.warn("cannot read " + shown, error);
      status = kExitInput;
      // One unreadable input does not stop the others.
      continue;
    }
    const symbolizer::Capture capture = symbolizer::parse_capture(std::move(text));
    for (const std::string& warning : capture.warnings)
      diagnostics.warn(input == "-" ? "standard input" : input, warning);
    if (capture.crashes.empty()) {
      diagnostics.warn(input == "-" ? "standard input" : input, "no tombstone found");
      status = kExitInput;
    }
    const unsigned long errors_before = diagnostics.resource_errors();
    const auto results = symbolizer::symbolize(capture, &store, &resolver);
    if (diagnostics.resource_errors() != errors_before) status = kExitInput;
    switch (options.mode) {
      case Mode::kText:
        symbolizer::write_text(std::cout, capture, results);
        break;
      case Mode::kJson:
        symbolizer::write_json(std::cout, input, capture, results);
        break;
      case Mode::kSignature:
        // results is indexed in step with capture.crashes.
        for (size_t c = 0; c < capture.crashes.size(); ++c) {
          std::cout << symbolizer::crash_signature(capture.crashes[c], results[c]) << '\n';
        }
        break;
    }
  }
  // Flushed first, so that a failure to write the last buffered output shows in the stream state
  // tested next.
  std::cout.flush();
  if (!std::cout) {
    std::cerr << "sovrek_symbolize: write error: " << std::strerror(errno) << '\n';
    return kExitInput;
  }
  return status;
}
