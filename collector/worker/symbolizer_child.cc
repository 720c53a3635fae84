#include "worker/symbolizer_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace collector {

bool SymbolizerChild::start(std::string* error) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  if (pipe2(out, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    close(in[0]);
    close(in[1]);
    return false;
  }
  std::vector<char*> args;
  for (std::string& a : argv_) args.push_back(a.data());
  args.push_back(nullptr);
  const rlim_t address_space = limits_.address_space_bytes;
  sigset_t no_signals;
  sigemptyset(&no_signals);
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec. A worker killed outright takes its
    // child along rather than leaving it to finish a tombstone nobody waits for.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The worker blocks SIGINT and SIGTERM in every thread for its signal thread; the child ends
    // by them as any program does.
    sigprocmask(SIG_SETMASK, &no_signals, nullptr);
    dup2(in[0], 0);
    dup2(out[1], 1);
    const struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    if (address_space != 0) {
      const struct rlimit as = {address_space, address_space};
      setrlimit(RLIMIT_AS, &as);
    }
    // The worker ignores SIGPIPE; the child should die of a closed pipe as usual.
    signal(SIGPIPE, SIG_DFL);
    execv(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  if (pid < 0) {
    *error = std::string("fork: ") + std::strerror(errno);
    close(in[1]);
    close(out[0]);
    return false;
  }
  pid_ = pid;
  to_child_ = in[1];
  from_child_ = out[0];
  fcntl(to_child_, F_SETFL, O_NONBLOCK);
  fcntl(from_child_, F_SETFL, O_NONBLOCK);
  // Room for a whole batch each way, so the child can go on while the worker is busy elsewhere.
  // A smaller pipe (the system's limit) only means less overlap.
  fcntl(to_child_, F_SETPIPE_SZ, 1 << 20);
  fcntl(from_child_, F_SETPIPE_SZ, 1 << 20);
  ++starts_;
  return true;
}

size_t SymbolizerChild::resident_bytes() const {
  std::ifstream statm("/proc/" + std::to_string(pid_) + "/statm");
  size_t size = 0, resident = 0;
  if (!(statm >> size >> resident)) return 0;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

std::string SymbolizerChild::reap(bool kill_first) {
  if (pid_ < 0) return "not running";
  if (to_child_ >= 0) close(to_child_);
  if (from_child_ >= 0) close(from_child_);
  to_child_ = from_child_ = -1;
  if (kill_first) kill(pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  if (WIFSIGNALED(status)) {
    return std::string("killed by signal ") + std::to_string(WTERMSIG(status)) + " (" +
           strsignal(WTERMSIG(status)) + ")";
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 127) return "could not be started (exit status 127)";
    return "exited with status " + std::to_string(WEXITSTATUS(status));
  }
  return "ended";
}

void SymbolizerChild::stop() {
  if (pid_ < 0) return;
  // Closing its input ends a sound child, within a few milliseconds; one that does not go
  // within a second is killed.
  close(to_child_);
  to_child_ = -1;
  for (int i = 0; i < 1000; ++i) {
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      close(from_child_);
      from_child_ = -1;
      pid_ = -1;
      return;
    }
    usleep(1000);
  }
  reap(true);
}

std::vector<ChildReply> SymbolizerChild::requests(
    const std::vector<const std::string*>& bodies, const std::function<void()>& tick,
    std::chrono::milliseconds tick_every, const std::function<void()>& meanwhile,
    const std::function<void(size_t, const ChildReply&)>& answered_callback) {
  bool meanwhile_done = !meanwhile;
  std::vector<ChildReply> replies(bodies.size());
  size_t reported = 0;  // replies handed to answered_callback
  const auto report = [&](size_t upto) {
    for (; reported < upto; ++reported) {
      if (answered_callback) answered_callback(reported, replies[reported]);
    }
  };
  size_t answered = 0;  // replies[0, answered) are final
  // Requests are written ahead of the replies (the pipe holds them while the child works), so the
  // child never waits for the worker between two tombstones. When a child ends, the ones it had
  // not answered go to the next child.
  size_t next = 0, sent = 0;  // the request being written, and how much of it
  std::string head;
  std::string line;
  auto now = std::chrono::steady_clock::now();
  auto started = now, next_tick = now + tick_every, last_memory_check = now;
  auto fail = [&](ChildReply::Kind kind, std::string detail, bool kill_first) {
    const std::string how = reap(kill_first);
    replies[answered].kind = kind;
    replies[answered].detail = detail.empty() ? how : detail;
    ++answered;
    next = answered;
    sent = 0;
    line.clear();
    started = std::chrono::steady_clock::now();
  };
  while (answered < bodies.size()) {
    if (pid_ < 0) {
      std::string error;
      if (!start(&error)) {
        for (; answered < bodies.size(); ++answered) {
          replies[answered].kind = ChildReply::Kind::kDied;
          replies[answered].detail = "could not be started: " + error;
        }
        break;
      }
      started = std::chrono::steady_clock::now();
    }
    for (size_t newline; (newline = line.find('\n')) != std::string::npos;) {
      replies[answered].line = line.substr(0, newline);
      line.erase(0, newline + 1);
      ++answered;
      started = std::chrono::steady_clock::now();
      if (answered == bodies.size()) break;
    }
    report(answered);
    if (answered == bodies.size()) break;
    now = std::chrono::steady_clock::now();
    if (line.size() > limits_.max_reply_bytes) {
      fail(ChildReply::Kind::kTooLong,
           "reply over " + std::to_string(limits_.max_reply_bytes) + " bytes", true);
      continue;
    }
    if (now - started > limits_.time) {
      fail(ChildReply::Kind::kTimeout,
           "took over " + std::to_string(limits_.time.count() / 1000.0).substr(0, 6) + " s", true);
      continue;
    }
    // The resident size is read from /proc at most every 50 ms: a quick request pays nothing.
    if (limits_.memory_bytes != 0 && now - last_memory_check >= std::chrono::milliseconds(50)) {
      last_memory_check = now;
      if (resident_bytes() > limits_.memory_bytes) {
        fail(ChildReply::Kind::kMemory,
             "used over " + std::to_string(limits_.memory_bytes >> 20) + " MiB", true);
        continue;
      }
    }
    if (now >= next_tick) {
      if (tick) tick();
      next_tick = now + tick_every;
    }
    if (next < bodies.size() && sent == 0) head = std::to_string(bodies[next]->size()) + "\n";
    const bool writing = next < bodies.size();
    struct pollfd fds[2] = {{from_child_, POLLIN, 0}, {to_child_, POLLOUT, 0}};
    // Short waits: the limits above are checked between them.
    const int ready = poll(fds, writing ? 2 : 1, 50);
    if (ready < 0 && errno != EINTR) {
      fail(ChildReply::Kind::kDied, std::string("poll: ") + std::strerror(errno), true);
      continue;
    }
    // Once everything is written, or the pipe is full: the caller's own work runs while the
    // child works on what it has.
    if (!meanwhile_done && (next == bodies.size() || (writing && (fds[1].revents & POLLOUT) == 0))) {
      meanwhile_done = true;
      meanwhile();
      continue;
    }
    if (writing && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      const std::string& body = *bodies[next];
      const bool in_head = sent < head.size();
      const char* data = in_head ? head.data() + sent : body.data() + (sent - head.size());
      const size_t left = in_head ? head.size() - sent : head.size() + body.size() - sent;
      const ssize_t n = write(to_child_, data, left);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        if (sent == head.size() + body.size()) {
          ++next;
          sent = 0;
        }
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        // EPIPE: the child is gone; its end is read below.
        next = bodies.size();
      }
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char buffer[65536];
      const ssize_t n = read(from_child_, buffer, sizeof buffer);
      if (n > 0) {
        line.append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        fail(ChildReply::Kind::kDied, "", true);
      }
    }
  }
  if (!meanwhile_done) meanwhile();
  report(answered);
  // A sound child has nothing more to say; anything else it wrote is no reply of ours.
  if (!line.empty()) reap(true);
  return replies;
}

}  // namespace collector
