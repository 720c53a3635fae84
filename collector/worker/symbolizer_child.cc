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
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec. A worker killed outright takes its
    // child along rather than leaving it to finish a tombstone nobody waits for.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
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
  pending_.clear();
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
  // Closing its input ends a sound child; one that does not go within a second is killed.
  close(to_child_);
  to_child_ = -1;
  for (int i = 0; i < 100; ++i) {
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      close(from_child_);
      from_child_ = -1;
      pid_ = -1;
      return;
    }
    usleep(10000);
  }
  reap(true);
}

ChildReply SymbolizerChild::request(const std::string& body, const std::function<void()>& tick,
                                    std::chrono::milliseconds tick_every) {
  ChildReply reply;
  if (pid_ < 0) {
    std::string error;
    if (!start(&error)) {
      reply.kind = ChildReply::Kind::kDied;
      reply.detail = "could not be started: " + error;
      return reply;
    }
  }
  const std::string head = std::to_string(body.size()) + "\n";
  size_t sent = 0;
  const size_t total = head.size() + body.size();
  const auto start = std::chrono::steady_clock::now();
  auto next_tick = start + tick_every;
  auto last_memory_check = start;
  std::string line;
  line.swap(pending_);
  for (;;) {
    const size_t newline = line.find('\n');
    if (newline != std::string::npos) {
      pending_ = line.substr(newline + 1);
      line.resize(newline);
      reply.line = std::move(line);
      return reply;
    }
    if (line.size() > limits_.max_reply_bytes) {
      reply.kind = ChildReply::Kind::kTooLong;
      reply.detail = "reply over " + std::to_string(limits_.max_reply_bytes) + " bytes";
      reap(true);
      return reply;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - start > limits_.time) {
      reply.kind = ChildReply::Kind::kTimeout;
      reply.detail = "took over " + std::to_string(limits_.time.count() / 1000.0).substr(0, 6) +
                     " s";
      reap(true);
      return reply;
    }
    // The resident size is read from /proc at most every 50 ms: a quick request pays nothing.
    if (limits_.memory_bytes != 0 && now - last_memory_check >= std::chrono::milliseconds(50) &&
        (last_memory_check = now, resident_bytes() > limits_.memory_bytes)) {
      reply.kind = ChildReply::Kind::kMemory;
      reply.detail = "used over " + std::to_string(limits_.memory_bytes >> 20) + " MiB";
      reap(true);
      return reply;
    }
    if (now >= next_tick) {
      if (tick) tick();
      next_tick = now + tick_every;
    }
    struct pollfd fds[2] = {{from_child_, POLLIN, 0}, {to_child_, POLLOUT, 0}};
    const nfds_t count = sent < total ? 2 : 1;
    // Short waits: the memory and time checks above run between them.
    const int ready = poll(fds, count, 50);
    if (ready < 0 && errno != EINTR) {
      reply.kind = ChildReply::Kind::kDied;
      reply.detail = std::string("poll: ") + std::strerror(errno);
      reap(true);
      return reply;
    }
    if (count == 2 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      const char* data = sent < head.size() ? head.data() + sent : body.data() + (sent - head.size());
      const size_t left = sent < head.size() ? head.size() - sent : total - sent;
      const ssize_t n = write(to_child_, data, left);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        // EPIPE: the child is gone; its end is read below.
        sent = total;
      }
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char buffer[65536];
      const ssize_t n = read(from_child_, buffer, sizeof buffer);
      if (n > 0) {
        line.append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        reply.kind = ChildReply::Kind::kDied;
        reply.detail = reap(true);
        return reply;
      }
    }
  }
}

}  // namespace collector
