/*
 * Looks up ELF files by build id, first in a disk cache laid out as id/kind, then on debuginfod
 * servers through libcurl. fetch() answers what it can from memory and the cache, applies the
 * limits and hands the rest to run_transfers(), which works through a queue of steps. For a step,
 * start() opens a temporary file and a curl handle, write_body() fills the file, and finish()
 * judges the outcome and lets accept() move a good file into the cache. An unsuccessful step is
 * queued again for the next server. Eviction spares the current input's files until the next
 * fetch() or the destructor.
 */
#include "symbols/debuginfod.h"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <utility>

#include "symbols/elf_file.h"

namespace symbolizer {
namespace {

using Clock = std::chrono::steady_clock;

// In a long-lived process the per-run limit counts per hour, and a "none" is believed for ten
// minutes (libdebuginfod's own time for its "not found" entries): a file may be uploaded later.
constexpr auto kRunWindow = std::chrono::hours(1);
constexpr auto kNoneBelieved = std::chrono::minutes(10);
// These names are both the last part of the request URL and the file name in the cache. Their
// order is the order of preference in cached() and run_transfers().
const char* const kKinds[] = {"debuginfo", "executable"};
// Bounds known_, but is checked only when a fetch() begins, so one input may take the map past it.
constexpr size_t kMaxKnown = 16384;

// Takes a whole decimal number above zero and nothing else: "90" gives 90, while "90s", "0" and a
// value too large for long give nothing.
std::optional<long> positive_number(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  char* end = nullptr;
  // strtol() reports overflow only through errno and does not clear it on success, so an older
  // error would make a good number fail.
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (*end != '\0' || errno != 0 || value <= 0) return std::nullopt;
  return value;
}

// Whole MiB, rounded down: 1572864 bytes print as "1 MiB", 1048575 as "1048575 bytes".
std::string size_text(uint64_t bytes) {
  return bytes >= (uint64_t{1} << 20) ? std::to_string(bytes >> 20) + " MiB"
                                      : std::to_string(bytes) + " bytes";
}

// Creates each leading part in turn: "/a/b" makes "/a", then "/a/b". Starting at 1 keeps a leading
// slash from giving an empty part. On failure errno is left as mkdir() set it, and the callers put
// it into their message.
bool make_directories(const std::string& path) {
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string part = path.substr(0, at);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

size_t write_body(char* data, size_t size, size_t count, void* user);

}  // namespace

// The id becomes a directory name and a part of a URL, so nothing but lowercase hex digits in
// whole bytes passes, 4 to 64 of them; this shuts out '/' and '.'. The eviction scan uses the same
// test to tell cache directories from other names.
bool is_valid_build_id(const std::string& id) {
  if (id.size() < 8 || id.size() > 128 || id.size() % 2 != 0) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

DebuginfodSettings DebuginfodSettings::from_environment(const std::vector<std::string>& servers) {
  DebuginfodSettings settings;
  std::vector<std::string> urls = servers;
  if (const char* environment = std::getenv("DEBUGINFOD_URLS")) {
    std::string word;
    for (const char* c = environment;; ++c) {
      // The terminating NUL is handled like a blank, so that the last word is stored before the
      // loop ends.
      if (*c == '\0' || *c == ' ' || *c == '\t' || *c == '\n') {
        if (!word.empty()) urls.push_back(word);
        word.clear();
        if (*c == '\0') break;
      } else {
        word += *c;
      }
    }
  }
  // Trailing slashes go before the comparison, so two spellings of one server count once. This
  // also lets start() append "/buildid/" without doubling the slash. The servers passed in come
  // first and are therefore asked first.
  for (std::string url : urls) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    if (!url.empty() &&
        std::find(settings.servers.begin(), settings.servers.end(), url) == settings.servers.end())
      settings.servers.push_back(url);
  }
  // The first variable that is set and not empty decides. With only HOME=/home/u the cache is
  // /home/u/.cache/debuginfod_client.
  if (const char* path = std::getenv("DEBUGINFOD_CACHE_PATH"); path != nullptr && *path != '\0') {
    settings.cache_dir = path;
  } else if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && *xdg != '\0') {
    settings.cache_dir = std::string(xdg) + "/debuginfod_client";
  } else {
    const char* home = std::getenv("HOME");
    settings.cache_dir = std::string(home != nullptr && *home != '\0' ? home : "/tmp") +
                         "/.cache/debuginfod_client";
  }
  // For this and the next two variables, a value that positive_number() refuses leaves the default
  // in place.
  if (auto timeout = positive_number(std::getenv("DEBUGINFOD_TIMEOUT")))
    settings.stall_timeout = std::chrono::seconds(*timeout);
  if (auto time = positive_number(std::getenv("DEBUGINFOD_MAXTIME")))
    settings.request_time = std::chrono::seconds(*time);
  if (auto size = positive_number(std::getenv("DEBUGINFOD_MAXSIZE")))
    settings.max_file_size = static_cast<uint64_t>(*size);
  return settings;
}

// One request for one kind of file from one server. It owns its curl handle, descriptor and
// temporary file, and the destructor releases them, so each path that drops a transfer also
// deletes its partial file. The handle must have left the multi handle by then.
struct DebuginfodClient::Transfer {
  std::string id;
  size_t kind = 0;  // index into kKinds
  size_t server = 0;
  bool missed = false;  // a server that may hold it failed or rests
  CURL* easy = nullptr;
  int fd = -1;
  std::string temp_path;
  // After a complete transfer this is also the file's size, which finish() adds to the cache
  // tallies.
  uint64_t received = 0;
  uint64_t limit = 0;
  // curl reports the same write error however write_body() gave up, so this flag and the next one
  // tell finish() the reason.
  bool too_large = false;
  bool write_failed = false;
  std::string local_error;  // why the transfer could not even be written
  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (fd >= 0) close(fd);
    if (!temp_path.empty()) unlink(temp_path.c_str());
  }
};

namespace {

// Called by curl for each piece of the body. Returning a count other than the one offered makes
// curl abort the transfer. The limit is counted as data comes in, so it also holds for an answer
// that announced no length: with a limit of 100 and 90 received, a piece of 10 is written and one
// of 11 is refused whole.
size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<DebuginfodClient::Transfer*>(user);
  const size_t bytes = size * count;
  if (transfer->received + bytes > transfer->limit) {
    transfer->too_large = true;
    return 0;
  }
  // write() may take only part of the data, so the loop goes on from where it stopped.
  for (size_t done = 0; done < bytes;) {
    const ssize_t wrote = write(transfer->fd, data + done, bytes - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      transfer->write_failed = true;
      transfer->local_error = std::string("cannot write into the cache: ") + std::strerror(errno);
      return 0;
    }
    done += static_cast<size_t>(wrote);
  }
  transfer->received += bytes;
  return bytes;
}

}  // namespace

DebuginfodClient::DebuginfodClient(DebuginfodSettings settings, Diagnostics* diagnostics)
    : settings_(std::move(settings)), diagnostics_(diagnostics), run_window_start_(Clock::now()) {
  for (const std::string& url : settings_.servers) servers_.push_back({url, std::nullopt, {}});
}

DebuginfodClient::~DebuginfodClient() {
  // No caller needs the last input's files now, so none are spared.
  if (!input_files_.empty()) keep_cache_within_limits({});
  if (curl_ready_) curl_global_cleanup();
}

// A server that never failed does not rest. Without retry_after, one failure rests it for good;
// with 60 seconds, a failure at second 10 rests it up to second 70, when it may be asked again.
bool DebuginfodClient::resting(const Server& server) const {
  if (!server.failed_at) return false;
  if (!settings_.retry_after) return true;
  return Clock::now() < *server.failed_at + *settings_.retry_after;
}

// One warning per server and kind: a hundred 503 answers from one server warn once, while a
// timeout there still gets its own line.
void DebuginfodClient::report(Server* server, const std::string& kind, const std::string& message) {
  if (server->reported.insert(kind).second) diagnostics_->warn(server->url, message);
}

std::optional<std::string> DebuginfodClient::cached(const std::string& id) {
  for (const char* kind : kKinds) {
    const std::string path = settings_.cache_dir + "/" + id + "/" + kind;
    struct stat st;
    // An empty file is libdebuginfod's "not found" entry, which a cut transfer also leaves.
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      // Eviction sorts by modification time, so without this a file in daily use would go as early
      // as one that was never read again.
      utimensat(AT_FDCWD, path.c_str(), nullptr, 0);  // used: the last to go
      return path;
    }
  }
  return std::nullopt;
}

// Gives an answer for each distinct valid id, or an empty map if no server is configured. Invalid
// ids get no entry. The paths returned are spared from eviction only until the next call, which
// may delete them.
std::map<std::string, DebuginfodClient::Answer> DebuginfodClient::fetch(
    const std::vector<std::string>& ids) {
  std::map<std::string, Answer> answers;
  if (servers_.empty()) return answers;
  // The last tombstone's files may go now.
  if (!input_files_.empty()) keep_cache_within_limits({});
  // What servers answered is remembered only so far: the cache keeps the files themselves.
  if (known_.size() > kMaxKnown) known_.clear();
  input_files_.clear();
  input_bytes_ = 0;
  const Clock::time_point now = Clock::now();
  // The window restarts at the first fetch() after it ran out, not on a fixed beat: begun at 0:00
  // and next used at 1:05, it then runs to 2:05. Without retry_after the count is never reset.
  if (settings_.retry_after && now - run_window_start_ >= kRunWindow) {
    run_window_start_ = now;
    run_fetches_ = 0;
  }
  const bool any_server = std::any_of(servers_.begin(), servers_.end(),
                                      [&](const Server& server) { return !resting(server); });
  std::vector<std::string> to_fetch;
  size_t over_input = 0, over_run = 0;
  for (const std::string& id : ids) {
    if (answers.count(id) != 0 || !is_valid_build_id(id)) continue;
    // Only kFound and kNone are ever stored here, so an id that was kUnavailable is tried afresh
    // each time. A found file may have been evicted since, by this process or another, hence the
    // access() check.
    if (auto known = known_.find(id); known != known_.end()) {
      const bool still_there = known->second.answer.outcome != Outcome::kFound ||
                               access(known->second.answer.path.c_str(), R_OK) == 0;
      const bool still_believed = known->second.answer.outcome != Outcome::kNone ||
                                  !settings_.retry_after ||
                                  now - known->second.at < kNoneBelieved;
      if (still_there && still_believed) {
        if (known->second.answer.outcome == Outcome::kFound)
          input_files_.insert(known->second.answer.path);
        answers[id] = known->second.answer;
        continue;
      }
      known_.erase(known);
    }
    if (auto path = cached(id)) {
      input_files_.insert(*path);
      answers[id] = {Outcome::kFound, *path};
      known_[id] = {answers[id], now};
      continue;
    }
    // This stands unless a transfer settles the id, so ids dropped by a limit or by a failed curl
    // setup need no further handling.
    answers[id] = {Outcome::kUnavailable, ""};
    if (!any_server) continue;
    // The limit per input is tested first, so an id it turns away does not use up the run's
    // allowance. Both limits count ids, not requests: with two servers, one id can cost four
    // requests. With 2 per input and five ids to fetch, two are asked and three are counted here.
    if (to_fetch.size() == settings_.ids_per_input) {
      ++over_input;
    } else if (run_fetches_ == settings_.ids_per_run) {
      ++over_run;
    } else {
      to_fetch.push_back(id);
      ++run_fetches_;
    }
  }
  if (over_input != 0) {
    diagnostics_->warn("debuginfod", std::to_string(over_input) + " more build ids not asked (at most " +
                                         std::to_string(settings_.ids_per_input) +
                                         " per tombstone)");
  }
  if (over_run != 0) {
    diagnostics_->warn_once(
        "debuginfod", "build ids not asked: the limit of " + std::to_string(settings_.ids_per_run) +
                          (settings_.retry_after ? " per hour" : " per run") + " is reached");
  }
  if (!to_fetch.empty()) run_transfers(std::move(to_fetch), &answers);
  return answers;
}

// Prepares a transfer and adds it to the multi handle. On false, write_failed and local_error are
// set for finish(), and the handle is not in the multi handle.
bool DebuginfodClient::start(Transfer* transfer, void* multi) {
  transfer->limit = settings_.max_file_size;
  const auto local_failure = [&](const char* what) {
    transfer->write_failed = true;
    transfer->local_error = std::string(what) + ": " + std::strerror(errno);
    return false;
  };
  if (!make_directories(settings_.cache_dir)) return local_failure("cannot create the cache");
  // The temporary file lies in the cache directory itself, so the rename() in accept() stays
  // within one file system.
  transfer->temp_path = settings_.cache_dir + "/.sovrek-fetch-XXXXXX";
  transfer->fd = mkostemp(transfer->temp_path.data(), O_CLOEXEC);
  if (transfer->fd < 0) {
    // No file was created, so the destructor must not unlink this name.
    transfer->temp_path.clear();
    return local_failure("cannot write into the cache");
  }
  const std::string url =
      servers_[transfer->server].url + "/buildid/" + transfer->id + "/" + kKinds[transfer->kind];
  CURL* easy = curl_easy_init();
  transfer->easy = easy;
  if (easy == nullptr) {
    // curl does not promise to set errno, and local_failure() builds its text from it.
    errno = ENOMEM;
    return local_failure("cannot start a transfer");
  }
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 4L);
  // Redirects are followed, so both the first URL and its targets are held to HTTP and HTTPS; a
  // redirect to a local file is refused.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "sovrek_symbolize");
  // The same time serves twice: for connecting, and as the longest spell below one byte per
  // second. A slow but steady transfer passes both and is ended only by request_time, which covers
  // the whole request.
  const long stall = static_cast<long>(settings_.stall_timeout.count());
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, stall);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, stall);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, static_cast<long>(settings_.request_time.count()));
  // Lets curl refuse early when the server announces the size; write_body() enforces the same
  // limit on what really arrives.
  curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(settings_.max_file_size));
  // A handle the multi handle does not take would never finish: the transfer loop would spin.
  if (curl_multi_add_handle(static_cast<CURLM*>(multi), easy) != CURLM_OK) {
    errno = ENOMEM;
    return local_failure("cannot start a transfer");
  }
  return true;
}

// A file that came whole: it must be an undamaged ELF file of the build that was asked for.
bool DebuginfodClient::accept(Transfer* transfer, std::string* why) {
  close(transfer->fd);
  // Marks the descriptor as closed, or the destructor would close the number again, by then
  // perhaps another file's.
  transfer->fd = -1;
  ElfFile elf;
  std::string error;
  switch (elf.open(transfer->temp_path, &error)) {
    case ElfFile::Open::kOk:
      break;
    case ElfFile::Open::kNotElf:
      *why = "not-elf";
      return false;
    default:
      *why = "damaged: " + error;
      return false;
  }
  const ElfFacts facts = elf.facts();
  // A well-formed ELF file of another build would give wrong source lines, so its own build id has
  // to match the one requested.
  if (facts.build_id != transfer->id) {
    *why = "build id " + (facts.build_id.empty() ? std::string("none") : facts.build_id);
    return false;
  }
  const std::string directory = settings_.cache_dir + "/" + transfer->id;
  const std::string path = directory + "/" + kKinds[transfer->kind];
  // rename() puts the file in place in one step, so another process sharing the cache sees either
  // no new file or a whole one.
  if (!make_directories(directory) || rename(transfer->temp_path.c_str(), path.c_str()) != 0) {
    *why = std::string("cannot cache: ") + std::strerror(errno);
    return false;
  }
  // finish() reads the final path from here and must then clear it, as the destructor unlinks
  // whatever it names.
  transfer->temp_path = path;
  return true;
}

// Sorts a finished or unstarted transfer into found, failed or not held here. Only failures of the
// server or of local writing set missed; a 404, an oversized file or an unusable one does not, so
// the id can still end as kNone. The kNone written at the end is provisional: run_transfers() only
// checks for kFound and queues the next step.
void DebuginfodClient::finish(Transfer* transfer, int code, std::map<std::string, Answer>* answers) {
  Server& server = servers_[transfer->server];
  long status = 0;
  if (transfer->easy != nullptr) curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
  const std::string what = "build id " + transfer->id;
  // From here on the server rests, so later steps pass over it.
  const auto failed = [&](const std::string& kind, const std::string& message) {
    server.failed_at = Clock::now();
    transfer->missed = true;
    report(&server, kind,
           message + (settings_.retry_after ? " (asked again after a back-off)"
                                            : " (not asked again in this run)"));
  };
  // The local flags come before the curl code, which would show only a write error and put the
  // blame on the server.
  if (transfer->write_failed && !transfer->too_large) {
    diagnostics_->warn_once(settings_.cache_dir, transfer->local_error);
    transfer->missed = true;
  } else if (transfer->too_large || code == CURLE_FILESIZE_EXCEEDED) {
    report(&server, "too-large", what + ": the file is larger than the limit of " +
                                     size_text(settings_.max_file_size) +
                                     " (not used; DEBUGINFOD_MAXSIZE raises it)");
  } else if (code == CURLE_PARTIAL_FILE ||
             (code == CURLE_RECV_ERROR && transfer->received > 0)) {
    failed("cut", what + ": the transfer was cut off after " + std::to_string(transfer->received) +
                      " bytes (nothing kept)");
  } else if (code == CURLE_OPERATION_TIMEDOUT) {
    failed("timeout", what + ": no answer within " +
                          std::to_string(settings_.stall_timeout.count()) + " s (or " +
                          std::to_string(settings_.request_time.count()) + " s in all)");
  } else if (code != CURLE_OK) {
    failed("curl-" + std::to_string(code),
           what + ": " + curl_easy_strerror(static_cast<CURLcode>(code)));
  } else if (status == 404) {
    // This server has none; the next one (or the other kind of file) may.
  } else if (status != 200) {
    failed("http-" + std::to_string(status), what + ": HTTP status " + std::to_string(status));
  } else {
    std::string why;
    if (accept(transfer, &why)) {
      (*answers)[transfer->id] = {Outcome::kFound, transfer->temp_path};
      known_[transfer->id] = {(*answers)[transfer->id], Clock::now()};
      // Keeping the tallies up to date here spares a new scan of the cache directory after each
      // fetch.
      cache_tally_ += transfer->received;
      ++cache_entry_tally_;
      input_bytes_ += transfer->received;
      input_files_.insert(transfer->temp_path);
      transfer->temp_path.clear();  // kept: it is in the cache now
      return;
    }
    if (why == "not-elf") {
      report(&server, "not-elf", what + ": the answer is not an ELF file (not used; later ones "
                                        "not reported)");
    } else {
      report(&server, "bad-file",
             what + ": the answer is not usable, " + why + " (not used; later ones not reported)");
    }
  }
  (*answers)[transfer->id].outcome = Outcome::kNone;
}

// Runs up to settings_.parallel transfers at once on this thread and returns when each id is
// settled or dropped. A step records how far an id has come; with servers A and B the order is
// debuginfo from A, debuginfo from B, executable from A, executable from B.
void DebuginfodClient::run_transfers(std::vector<std::string> ids,
                                     std::map<std::string, Answer>* answers) {
  // Set up only when a transfer is due: its TLS libraries cost a run that fetches nothing.
  if (!curl_ready_) curl_ready_ = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  CURLM* multi = curl_ready_ ? curl_multi_init() : nullptr;
  // The ids keep the kUnavailable that fetch() gave them.
  if (multi == nullptr) return;
  struct Step {
    std::string id;
    size_t kind = 0, server = 0;
    bool missed = false;
  };
  std::deque<Step> queue;
  for (std::string& id : ids) queue.push_back({std::move(id), 0, 0, false});
  std::vector<std::unique_ptr<Transfer>> active;
  bool added = false;
  size_t over_cache = 0;
  for (;;) {
    while (active.size() < settings_.parallel && !queue.empty()) {
      Step step = std::move(queue.front());
      queue.pop_front();
      // Only finished files are counted, so transfers already under way may still take the total
      // past the limit.
      if (input_bytes_ >= settings_.cache_bytes) {
        ++over_cache;
        continue;  // stays kUnavailable
      }
      // The next server that may be asked, debuginfo from every server before executables.
      while (step.kind < std::size(kKinds)) {
        if (step.server == servers_.size()) {
          ++step.kind;
          step.server = 0;
        } else if (resting(servers_[step.server])) {
          // A resting server might hold the file, so the id can no longer end as a certain "none".
          step.missed = true;
          ++step.server;
        } else {
          break;
        }
      }
      // Each kind and server has been tried or passed over. Only a "none" from servers that all
      // answered is remembered; otherwise the next fetch() asks again.
      if (step.kind == std::size(kKinds)) {
        (*answers)[step.id].outcome = step.missed ? Outcome::kUnavailable : Outcome::kNone;
        if (!step.missed) known_[step.id] = {(*answers)[step.id], Clock::now()};
        continue;
      }
      auto transfer = std::make_unique<Transfer>();
      transfer->id = step.id;
      transfer->kind = step.kind;
      transfer->server = step.server;
      transfer->missed = step.missed;
      // finish() reports the local error here and does not look at the curl code. The id is not
      // queued again, as the next server would meet the same local fault.
      if (!start(transfer.get(), multi)) {
        finish(transfer.get(), CURLE_FAILED_INIT, answers);
        (*answers)[step.id].outcome = Outcome::kUnavailable;
        continue;
      }
      active.push_back(std::move(transfer));
    }
    // The filling loop stops at a full set or an empty queue, so with nothing active no step is
    // left either.
    if (active.empty()) break;
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      // The result is read before the handle is removed, because curl does not keep the message
      // valid after that.
      const int code = message->data.result;
      curl_multi_remove_handle(multi, easy);
      auto at = std::find_if(active.begin(), active.end(),
                             [&](const std::unique_ptr<Transfer>& t) { return t->easy == easy; });
      if (at == active.end()) continue;
      // Taken out of the list, the transfer lives to the end of this pass, so its handle is freed
      // only after leaving the multi handle.
      std::unique_ptr<Transfer> transfer = std::move(*at);
      active.erase(at);
      finish(transfer.get(), code, answers);
      if ((*answers)[transfer->id].outcome == Outcome::kFound) {
        added = true;
        continue;
      }
      // At the front, so an id already begun is settled before new ones start. The server index
      // may now be one past the last; the loop above turns that into the next kind.
      queue.push_front({transfer->id, transfer->kind, transfer->server + 1, transfer->missed});
    }
    // Wait for data or for curl's next timer (a stalled transfer is judged on it), a second at most.
    long wait_ms = 1000;
    // curl gives -1 when it has no timer set.
    if (curl_multi_timeout(multi, &wait_ms) != CURLM_OK || wait_ms < 0 || wait_ms > 1000)
      wait_ms = 1000;
    if (running > 0) curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait_ms), nullptr);
  }
  curl_multi_cleanup(multi);
  if (over_cache != 0) {
    diagnostics_->warn("debuginfod",
                       std::to_string(over_cache) + " build ids not asked: the files of this "
                                                    "tombstone fill the cache's limit of " +
                           size_text(settings_.cache_bytes));
  }
  // The caller is about to read this input's files, so they are spared even if the cache stays
  // over its limit.
  if (added) keep_cache_within_limits(input_files_);
}

// A use refreshes a file's time, so the files that go are the ones unused longest.
void DebuginfodClient::keep_cache_within_limits(const std::set<std::string>& spare) {
  // The first call has to scan, as the tallies know nothing yet of files from earlier runs. Later
  // calls scan only when a tally is over its limit.
  if (cache_counted_ && cache_tally_ <= settings_.cache_bytes &&
      cache_entry_tally_ <= settings_.cache_entries) {
    return;
  }
  struct Entry {
    time_t time;
    long nanoseconds;
    uint64_t size;
    std::string path, directory;
  };
  std::vector<Entry> entries;
  uint64_t total = 0;
  if (DIR* dir = opendir(settings_.cache_dir.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      // Temporary files and anything else not named like a build id are neither counted nor
      // deleted.
      if (name == "." || name == ".." || !is_valid_build_id(name)) continue;
      for (const char* kind : kKinds) {
        const std::string path = settings_.cache_dir + "/" + name + "/" + kind;
        struct stat st;
        // lstat() does not follow a link, so a symbolic link is left alone instead of being
        // counted at its target's size.
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        entries.push_back({st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                           static_cast<uint64_t>(st.st_size), path,
                           settings_.cache_dir + "/" + name});
        total += static_cast<uint64_t>(st.st_size);
      }
    }
    closedir(dir);
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.time != b.time ? a.time < b.time : a.nanoseconds < b.nanoseconds;
  });
  size_t count = entries.size();
  for (const Entry& entry : entries) {
    // Both limits must hold. With a limit of 100 bytes and files of 60, 50 and 30, oldest first,
    // deleting the 60 leaves 80 and ends the loop.
    if (total <= settings_.cache_bytes && count <= settings_.cache_entries) break;
    if (spare.count(entry.path) != 0) continue;
    // A file that could not be deleted still takes up space, so it stays in the totals.
    if (unlink(entry.path.c_str()) == 0) {
      total -= entry.size;
      --count;
      rmdir(entry.directory.c_str());  // only once it is empty
    }
  }
  // Replaces the running tallies by what the scan found, which also takes in changes made by other
  // processes.
  cache_tally_ = total;
  cache_entry_tally_ = count;
  cache_counted_ = true;
}

}  // namespace symbolizer
