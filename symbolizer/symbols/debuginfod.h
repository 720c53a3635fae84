// Symbol files fetched by build id from debuginfod servers (GET URL/buildid/ID/debuginfo, then
// .../executable), bounded for unattended runs over untrusted tombstones: few ids per input and
// per run, transfers in parallel with a time and size limit each, a server that failed is left
// alone for the rest of the run (or, in a long-lived process, for a back-off), an answer that is
// cut off, too large, not ELF or of another build is reported and never cached, and the cache
// stays within its size and entry limits. The cache has libdebuginfod's layout
// (CACHE/ID/debuginfo), so files that libdebuginfod fetched before are found there; its empty
// "not found" entries are not believed.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "symbols/diagnostics.h"

namespace symbolizer {

struct DebuginfodSettings {
  std::vector<std::string> servers;  // base URLs, in the order they are asked
  std::string cache_dir;
  std::chrono::seconds stall_timeout{30};   // connecting, or no byte for this long
  std::chrono::seconds request_time{120};   // one transfer at most
  uint64_t max_file_size = uint64_t{256} << 20;
  size_t ids_per_input = 64;
  size_t ids_per_run = 1024;  // in a long-lived process: per hour
  size_t parallel = 8;
  uint64_t cache_bytes = uint64_t{2} << 30;
  size_t cache_entries = 4096;
  // A server that failed is asked again after this long; none: never again in this run.
  std::optional<std::chrono::seconds> retry_after;

  // From DEBUGINFOD_URLS, DEBUGINFOD_CACHE_PATH, DEBUGINFOD_TIMEOUT, DEBUGINFOD_MAXTIME and
  // DEBUGINFOD_MAXSIZE (elfutils' variables), after the servers given first.
  static DebuginfodSettings from_environment(const std::vector<std::string>& servers);
};

// A build id as servers index them: 4 to 64 bytes of lower-case hex.
bool is_valid_build_id(const std::string& id);

class DebuginfodClient {
 public:
  struct Transfer;
  enum class Outcome {
    kFound,        // path holds the file, in the cache
    kNone,         // every server answered that it has none (or sent nothing usable)
    kUnavailable,  // a server that might have it could not be asked or failed
  };
  struct Answer {
    Outcome outcome = Outcome::kNone;
    std::string path;
  };

  // While one tombstone is symbolized its own files stay in the cache, and its fetching stops once
  // they reach the cache's size limit; the limits hold again from the next tombstone on and at
  // the end of the run.
  DebuginfodClient(DebuginfodSettings settings, Diagnostics* diagnostics);
  ~DebuginfodClient();
  DebuginfodClient(const DebuginfodClient&) = delete;
  DebuginfodClient& operator=(const DebuginfodClient&) = delete;

  // Answers every id of one input, fetching what the cache lacks in parallel; ids past the
  // limits are not asked (kUnavailable: a later run may ask them).
  std::map<std::string, Answer> fetch(const std::vector<std::string>& ids);
  bool enabled() const { return !settings_.servers.empty(); }

 private:
  struct Server {
    std::string url;
    std::optional<std::chrono::steady_clock::time_point> failed_at;
    std::set<std::string> reported;  // kinds of trouble already said
  };
  struct Known {
    Answer answer;
    std::chrono::steady_clock::time_point at;
  };

  bool resting(const Server& server) const;
  std::optional<std::string> cached(const std::string& id);
  void run_transfers(std::vector<std::string> ids, std::map<std::string, Answer>* answers);
  // False when the transfer could not be started (transfer->local_error says why).
  bool start(Transfer* transfer, void* multi);
  void finish(Transfer* transfer, int code, std::map<std::string, Answer>* answers);
  bool accept(Transfer* transfer, std::string* why);
  void report(Server* server, const std::string& kind, const std::string& message);
  // Oldest first until the cache is within its limits, sparing the files of the tombstone at hand.
  void keep_cache_within_limits(const std::set<std::string>& spare);

  DebuginfodSettings settings_;
  Diagnostics* diagnostics_;
  std::vector<Server> servers_;
  std::map<std::string, Known> known_;
  size_t run_fetches_ = 0;
  std::chrono::steady_clock::time_point run_window_start_;
  uint64_t cache_tally_ = 0;  // bytes of the cache as last counted plus what came since
  size_t cache_entry_tally_ = 0;
  uint64_t input_bytes_ = 0;             // fetched for the tombstone at hand
  std::set<std::string> input_files_;  // its files in the cache
  bool cache_counted_ = false;
  bool curl_ready_ = false;
};

}  // namespace symbolizer
