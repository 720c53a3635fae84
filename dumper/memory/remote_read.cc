// Reads of the crashed process's memory: batched process_vm_readv, word-wise ptrace peeks, and the
// method remembered once one of them has yielded bytes.
#include <atomic>

#include <errno.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include "common/bytes.h"
#include "memory/memory.h"

namespace {

constexpr int MAX_REMOTE_PIECES = 64;

// Written once per run, with release order; read with a plain load (the dumper has no threads).
std::atomic<int> g_method{REMOTE_METHOD_NONE};

struct RemoteWindow {
  int pid;
  uint64_t start;
  uint64_t size;  // 0: no window
  uint8_t bytes[REMOTE_WINDOW_SIZE];
};
RemoteWindow g_window;

bool window_holds(int pid, uint64_t address, uint64_t length) {
  return g_window.size > 0 && pid == g_window.pid && address >= g_window.start &&
         address - g_window.start <= g_window.size &&
         length <= g_window.size - (address - g_window.start);
}

// bionic has process_vm_readv only from API 23; older builds go through the system call itself.
ssize_t call_process_vm_readv(pid_t pid, const struct iovec* local, unsigned long local_count,
                              const struct iovec* remote, unsigned long remote_count) {
#if defined(__ANDROID__) && defined(__ANDROID_API__) && __ANDROID_API__ < 23
#if defined(__aarch64__)
  return syscall(270, pid, local, local_count, remote, remote_count, 0UL);
#else
  return syscall(__NR_process_vm_readv, pid, local, local_count, remote, remote_count, 0UL);
#endif
#else
  return process_vm_readv(pid, local, local_count, remote, remote_count, 0);
#endif
}

}  // namespace

uint64_t remote_read_vm(int pid, uint64_t address, void* destination, uint64_t length) {
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGE_SIZE));
  uint8_t* out = static_cast<uint8_t*>(destination);
  uint64_t total = 0;
  uint64_t left = length;
  struct iovec remote[MAX_REMOTE_PIECES];
  while (left > 0) {
    int count = 0;
    uint64_t batch = 0;
    while (left > 0 && count < MAX_REMOTE_PIECES) {
      uint64_t piece = page - address % page;
      if (left < piece) piece = left;
      remote[count].iov_base = reinterpret_cast<void*>(static_cast<uintptr_t>(address));
      remote[count].iov_len = static_cast<size_t>(piece);
      count++;
      if (!checked_add(address, piece, &address)) return total;
      left -= piece;
      batch += piece;
    }
    // The local side is exactly the batch so that its length never exceeds what the kernel accepts.
    struct iovec local;
    local.iov_base = out + total;
    local.iov_len = static_cast<size_t>(batch);
    ssize_t n = call_process_vm_readv(pid, &local, 1, remote, static_cast<unsigned long>(count));
    if (n < 0) return total;
    total += static_cast<uint64_t>(n);
    // A short batch stopped at the first unreadable piece; bytes after that hole would land at the
    // wrong place in the destination, so the read ends with what is contiguous.
    if (static_cast<uint64_t>(n) < batch) return total;
  }
  return total;
}

StatusCode remote_peek_word(int pid, uint64_t address, uint64_t* word) {
  errno = 0;
  long value = ptrace(PTRACE_PEEKTEXT, pid, reinterpret_cast<void*>(static_cast<uintptr_t>(address)),
                      nullptr);
  *word = static_cast<uint64_t>(value);
  if (value == -1 && errno != 0) return static_cast<StatusCode>(errno);
  return STATUS_OK;
}

uint64_t remote_read_ptrace(int pid, uint64_t address, void* destination, uint64_t length) {
  uint64_t end;
  if (!checked_add(address, length, &end)) return 0;
  uint8_t* out = static_cast<uint8_t*>(destination);
  uint64_t done = 0;
  uint64_t word;
  const uint64_t misalign = address % 8;
  if (misalign != 0 && length > 0) {
    if (remote_peek_word(pid, address - misalign, &word) != STATUS_OK) return 0;
    uint64_t n = 8 - misalign;
    if (length < n) n = length;
    memcpy(out, reinterpret_cast<const uint8_t*>(&word) + misalign, static_cast<size_t>(n));
    address += n;
    done += n;
  }
  while (length - done >= 8) {
    if (remote_peek_word(pid, address, &word) != STATUS_OK) return done;
    memcpy(out + done, &word, 8);
    address += 8;
    done += 8;
  }
  if (length - done > 0) {
    if (remote_peek_word(pid, address, &word) != STATUS_OK) return done;
    memcpy(out + done, &word, static_cast<size_t>(length - done));
    done = length;
  }
  return done;
}

uint64_t remote_read(int pid, uint64_t address, void* destination, uint64_t length) {
  if (length > 0 && window_holds(pid, address, length)) {
    memcpy(destination, g_window.bytes + (address - g_window.start), static_cast<size_t>(length));
    // The read itself would have gone through process_vm_readv first, and got these very bytes.
    int none = REMOTE_METHOD_NONE;
    g_method.compare_exchange_strong(none, REMOTE_METHOD_VM, std::memory_order_release);
    return length;
  }
  switch (g_method.load(std::memory_order_relaxed)) {
    case REMOTE_METHOD_VM:
      return remote_read_vm(pid, address, destination, length);
    case REMOTE_METHOD_PTRACE:
      return remote_read_ptrace(pid, address, destination, length);
    default:
      break;
  }
  uint64_t n = remote_read_vm(pid, address, destination, length);
  if (n > 0) {
    g_method.store(REMOTE_METHOD_VM, std::memory_order_release);
    return n;
  }
  n = remote_read_ptrace(pid, address, destination, length);
  if (n > 0) g_method.store(REMOTE_METHOD_PTRACE, std::memory_order_release);
  return n;
}

void remote_read_spans(int pid, RemoteSpan* spans, size_t count) {
  // Before process_vm_readv is settled on, each span goes the way a read of its own goes.
  if (g_method.load(std::memory_order_relaxed) != REMOTE_METHOD_VM) {
    for (size_t i = 0; i < count; ++i) {
      spans[i].read = remote_read(pid, spans[i].address, spans[i].destination, spans[i].length);
    }
    return;
  }
  size_t next = 0;
  while (next < count) {
    struct iovec local[MAX_REMOTE_PIECES];
    struct iovec remote[MAX_REMOTE_PIECES];
    const size_t first = next;
    int pieces = 0;
    for (; next < count && pieces < MAX_REMOTE_PIECES; ++next) {
      RemoteSpan& span = spans[next];
      span.read = 0;
      if (span.length == 0) continue;
      local[pieces].iov_base = span.destination;
      local[pieces].iov_len = static_cast<size_t>(span.length);
      remote[pieces].iov_base = reinterpret_cast<void*>(static_cast<uintptr_t>(span.address));
      remote[pieces].iov_len = static_cast<size_t>(span.length);
      ++pieces;
    }
    if (pieces == 0) return;
    const ssize_t n = call_process_vm_readv(pid, local, static_cast<unsigned long>(pieces), remote,
                                            static_cast<unsigned long>(pieces));
    uint64_t left = n > 0 ? static_cast<uint64_t>(n) : 0;
    for (size_t i = first; i < next; ++i) {
      RemoteSpan& span = spans[i];
      if (left >= span.length) {
        span.read = span.length;
        left -= span.length;
        continue;
      }
      // The call stopped at this span: it alone reads as far as it can, the rest go on after it.
      span.read = remote_read(pid, span.address, span.destination, span.length);
      next = i + 1;
      break;
    }
  }
}

StatusCode remote_read_fully(int pid, uint64_t address, void* destination, uint64_t length) {
  return remote_read(pid, address, destination, length) == length ? STATUS_OK : STATUS_NO_DATA;
}

uint64_t remote_window_load(int pid, uint64_t address, uint64_t length) {
  remote_window_drop();
  if (length > REMOTE_WINDOW_SIZE) length = REMOTE_WINDOW_SIZE;
  // The load does not decide the method: a span that process_vm_readv cannot read (a guard page)
  // would otherwise settle on ptrace, which reads through any protection, for every later read.
  const uint64_t n = g_method.load(std::memory_order_relaxed) == REMOTE_METHOD_PTRACE
                         ? remote_read_ptrace(pid, address, g_window.bytes, length)
                         : remote_read_vm(pid, address, g_window.bytes, length);
  g_window.pid = pid;
  g_window.start = address;
  g_window.size = n;
  return n;
}

void remote_window_drop(void) { g_window.size = 0; }

RemoteReadMethod remote_read_method(void) {
  return static_cast<RemoteReadMethod>(g_method.load(std::memory_order_acquire));
}

void remote_read_reset_method_for_testing(void) {
  g_method.store(REMOTE_METHOD_NONE, std::memory_order_release);
}
