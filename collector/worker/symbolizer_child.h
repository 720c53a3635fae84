// One long-lived `sovrek_symbolize --batch` process, fed one tombstone at a time. Whatever the
// tombstone does to it (a crash, a hang, memory without end) ends that child, never the worker.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace collector {

struct ChildLimits {
  std::chrono::milliseconds time{60000};  // per request
  size_t memory_bytes = size_t{2} << 30;   // resident set; 0: no limit
  size_t address_space_bytes = 0;          // RLIMIT_AS of the child; 0: none (sanitizer builds)
  size_t max_reply_bytes = size_t{64} << 20;
};

struct ChildReply {
  enum class Kind {
    kReply,    // line holds the reply
    kDied,     // the child ended (detail: how)
    kTimeout,  // over the time limit: killed
    kMemory,   // over the memory limit: killed
    kTooLong,  // the reply line passed max_reply_bytes: killed
  } kind = Kind::kReply;
  std::string line;
  std::string detail;
};

class SymbolizerChild {
 public:
  SymbolizerChild(std::vector<std::string> argv, ChildLimits limits)
      : argv_(std::move(argv)), limits_(limits) {}
  ~SymbolizerChild() { stop(); }
  SymbolizerChild(const SymbolizerChild&) = delete;
  SymbolizerChild& operator=(const SymbolizerChild&) = delete;

  // Sends one request and waits for its line. tick runs about every tick_every while waiting
  // (the worker renews its lease there). Starts the child first when none runs; a child that
  // failed is gone afterwards and the next request starts a new one.
  ChildReply request(const std::string& body, const std::function<void()>& tick,
                     std::chrono::milliseconds tick_every);
  void stop();
  pid_t pid() const { return pid_; }
  int starts() const { return starts_; }

 private:
  bool start(std::string* error);
  size_t resident_bytes() const;
  std::string reap(bool kill_first);

  std::vector<std::string> argv_;
  ChildLimits limits_;
  pid_t pid_ = -1;
  int to_child_ = -1, from_child_ = -1;
  std::string pending_;  // bytes read after the last reply line (none in a sound child)
  int starts_ = 0;
};

}  // namespace collector
