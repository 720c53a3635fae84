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

  // Sends the requests and waits for their lines, one reply per request in order. tick runs about
  // every tick_every while waiting (the worker renews its leases there). Starts a child when none
  // runs; a child that failed on a request is gone afterwards, and the requests after that one go
  // to a new child.
  // meanwhile runs once, after the requests were handed to the child (the pipes hold a batch of
  // ordinary tombstones), while the child works on them.
  // answered(i, reply) runs as soon as reply i is final, while the child works on the next.
  std::vector<ChildReply> requests(
      const std::vector<const std::string*>& bodies, const std::function<void()>& tick,
      std::chrono::milliseconds tick_every, const std::function<void()>& meanwhile = {},
      const std::function<void(size_t, const ChildReply&)>& answered = {});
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
  int starts_ = 0;
};

}  // namespace collector
