// The crash path runs inside a signal handler of a process that may be corrupt: it uses raw
// system calls only, no heap, no stdio and no lock that the crashed thread could hold.
// Everything it needs is prepared by sovrek_handler_install.
#include "sovrek_handler.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "crash_record.h"

#ifndef PR_SET_PTRACER
#define PR_SET_PTRACER 0x59616d61
#endif

extern char** environ;

namespace {

constexpr int kHandledSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS, SIGSTKFLT};
constexpr size_t kAltStackSize = 128 * 1024;
constexpr int kDefaultDumperTimeoutMs = 40000;
constexpr int kDefaultHookTimeoutMs = 60000;
constexpr long kPollIntervalNs = 5 * 1000 * 1000;

// Crash state: 0 idle, a tid while that thread handles its crash, -1 when done.
int g_crash_owner = 0;

struct Prepared {
  char* strings[CC_STRING_COUNT];
  uint64_t lengths[CC_STRING_COUNT];
  char* dumper_path;
  char* dumper_log_path;
  char* dumper_status_path;
  char* dumper_time_path;
  char* before_dump_path;
  char* before_dump_log_path;
  int dumper_timeout_ms;
  int before_dump_timeout_ms;
  int32_t api_level;
  int32_t options[CC_OPTION_COUNT];
  uint64_t start_time_us;
  int64_t utc_offset_s;
};
Prepared g;
uint8_t g_record[CC_BLOCK_SIZE];
alignas(16) uint8_t g_main_alt_stack[kAltStackSize];

// ---- raw system calls -------------------------------------------------------------------

long sys_gettid() { return syscall(SYS_gettid); }
long sys_getpid() { return syscall(SYS_getpid); }

int sys_open(const char* path, int flags, int mode) {
  long r;
  do {
    r = syscall(SYS_openat, AT_FDCWD, path, flags, mode);
  } while (r < 0 && errno == EINTR);
  return (int)r;
}

void sys_close(int fd) {
  if (fd >= 0) syscall(SYS_close, fd);
}

bool write_all(int fd, const void* data, size_t n) {
  const uint8_t* p = (const uint8_t*)data;
  while (n > 0) {
    long r = syscall(SYS_write, fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= (size_t)r;
  }
  return true;
}

uint64_t monotonic_ms() {
  struct timespec ts;
  syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

uint64_t realtime_us() {
  struct timespec ts;
  syscall(SYS_clock_gettime, CLOCK_REALTIME, &ts);
  return (uint64_t)ts.tv_sec * 1000000 + (uint64_t)ts.tv_nsec / 1000;
}

void sleep_ns(long ns) {
  struct timespec ts = {0, ns};
  syscall(SYS_nanosleep, &ts, nullptr);
}

// The kernel's sigaction, so that no libc wrapper state is involved on the crash path.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)(void);
  uint64_t mask;
};

void set_default_action(int sig) {
  KernelSigaction dfl = {SIG_DFL, 0, nullptr, 0};
  syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof(uint64_t));
}

// A child that dies early must not take us down with SIGPIPE before the real signal: SIGPIPE
// is ignored while we write to a child's pipe. Every signal is blocked in the crash handler,
// and a blocked signal is queued even while ignored, so setting SIG_IGN once more at the end
// discards a SIGPIPE the writes left pending before the old action comes back.
class PipeSignalGuard {
 public:
  PipeSignalGuard() { saved_ = syscall(SYS_rt_sigaction, SIGPIPE, &ignore_, &old_, sizeof(uint64_t)) == 0; }
  ~PipeSignalGuard() {
    if (!saved_) return;
    syscall(SYS_rt_sigaction, SIGPIPE, &ignore_, nullptr, sizeof(uint64_t));
    syscall(SYS_rt_sigaction, SIGPIPE, &old_, nullptr, sizeof(uint64_t));
  }
  PipeSignalGuard(const PipeSignalGuard&) = delete;
  PipeSignalGuard& operator=(const PipeSignalGuard&) = delete;

 private:
  KernelSigaction ignore_ = {SIG_IGN, 0, nullptr, 0};
  KernelSigaction old_ = {};
  bool saved_ = false;
};

// ---- text without stdio -------------------------------------------------------------------

size_t format_decimal(char* out, int64_t v) {
  char tmp[24];
  size_t n = 0;
  uint64_t u = v < 0 ? 0 - (uint64_t)v : (uint64_t)v;
  do {
    tmp[n++] = (char)('0' + u % 10);
    u /= 10;
  } while (u != 0);
  size_t len = 0;
  if (v < 0) out[len++] = '-';
  while (n > 0) out[len++] = tmp[--n];
  out[len] = '\0';
  return len;
}

// One line "<word> <value>" (either part optional) into a small result file.
void write_result(const char* path, const char* word, int64_t value, bool has_value) {
  if (!path) return;
  int fd = sys_open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char line[64];
  size_t n = 0;
  for (const char* w = word; *w; w++) line[n++] = *w;
  if (has_value) {
    if (n > 0) line[n++] = ' ';
    n += format_decimal(line + n, value);
  }
  line[n++] = '\n';
  write_all(fd, line, n);
  sys_close(fd);
}

// Status file text: "<exit status>", "signal <n>", "timeout", "disabled", "spawn-failed <errno>".
void write_status(const char* word, int64_t value, bool has_value) {
  write_result(g.dumper_status_path, word, value, has_value);
}

// ---- child processes ----------------------------------------------------------------------

void redirect(int from, int to) {
  if (from == to) {
    syscall(SYS_fcntl, to, F_SETFD, 0);
  } else {
    syscall(SYS_dup3, from, to, 0);
  }
}

#ifndef SYS_close_range
#define SYS_close_range 436
#endif

void close_from(int first) {
  if (syscall(SYS_close_range, first, ~0u, 0) == 0) return;
  // Kernels before 5.9: close one by one, up to the descriptor limit (bounded, so that a huge
  // limit cannot stall the crash path).
  struct rlimit lim = {1024, 1024};
  syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &lim);
  rlim_t end = lim.rlim_cur < 65536 ? lim.rlim_cur : 65536;
  for (rlim_t fd = (rlim_t)first; fd < end; fd++) syscall(SYS_close, (long)fd);
}

// fork without libc: no atfork handlers run and no libc lock is touched. The child only
// rewires its descriptors and execs. With a gate descriptor it first waits until the parent
// writes a byte there (or closes it). Returns the child's pid or -errno.
long spawn(const char* path, char* const argv[], int stdin_fd, const char* log_path, int gate_fd) {
  long pid = syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
  if (pid < 0) return -errno;
  if (pid > 0) return pid;

  if (gate_fd >= 0) {
    char byte;
    while (syscall(SYS_read, gate_fd, &byte, 1) < 0 && errno == EINTR) {
    }
  }

  int in = stdin_fd >= 0 ? stdin_fd : sys_open("/dev/null", O_RDONLY, 0);
  if (in >= 0) redirect(in, 0);
  int out = -1;
  if (log_path) out = sys_open(log_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) out = sys_open("/dev/null", O_WRONLY, 0);
  if (out >= 0) {
    redirect(out, 1);
    redirect(out, 2);
  }
  // Nothing of the app's but the standard streams is the dumper's business (and an inherited
  // pipe end could keep some other process waiting for its EOF until the dumper exits).
  close_from(3);
  // The crash handler runs with every signal blocked and exec keeps the mask: the dumper
  // needs its alarm and its own fatal-signal guard, so it starts with nothing blocked.
  uint64_t empty = 0;
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &empty, nullptr, sizeof(empty));
  syscall(SYS_execve, path, argv, environ);
  syscall(SYS_exit_group, 127);
  return -1;
}

enum WaitResult { WAIT_DONE, WAIT_TIMEOUT, WAIT_LOST };

// Polls instead of blocking so that a hung child cannot hang the crashing process.
WaitResult wait_child(long pid, int timeout_ms, int* status) {
  uint64_t deadline = monotonic_ms() + (uint64_t)timeout_ms;
  for (;;) {
    long r = syscall(SYS_wait4, pid, status, WNOHANG | __WALL, nullptr);
    if (r == pid) return WAIT_DONE;
    if (r < 0 && errno != EINTR) return WAIT_LOST;  // e.g. SIGCHLD ignored: reaped already
    if (monotonic_ms() >= deadline) {
      syscall(SYS_kill, pid, SIGKILL);
      while (syscall(SYS_wait4, pid, status, __WALL, nullptr) < 0 && errno == EINTR) {
      }
      return WAIT_TIMEOUT;
    }
    sleep_ns(kPollIntervalNs);
  }
}

void run_before_dump(long pid, long tid) {
  char pid_text[24];
  char tid_text[24];
  format_decimal(pid_text, pid);
  format_decimal(tid_text, tid);
  char* argv[] = {g.before_dump_path, pid_text, tid_text, nullptr};
  // The hook may attach at once, so it waits at a gate until it has been named as our ptracer.
  int gate[2];
  if (syscall(SYS_pipe2, gate, O_CLOEXEC) != 0) return;
  long child = spawn(g.before_dump_path, argv, -1, g.before_dump_log_path, gate[0]);
  sys_close(gate[0]);
  if (child < 0) {
    sys_close(gate[1]);
    return;
  }
  syscall(SYS_prctl, PR_SET_PTRACER, child, 0, 0, 0);
  {
    PipeSignalGuard guard;
    write_all(gate[1], "g", 1);
    sys_close(gate[1]);
  }
  int status = 0;
  wait_child(child, g.before_dump_timeout_ms, &status);
}

void run_dumper() {
  int fds[2];
  if (syscall(SYS_pipe2, fds, O_CLOEXEC) != 0) {
    write_status("spawn-failed", errno, true);
    return;
  }
  uint64_t started_ms = monotonic_ms();
  char* argv[] = {g.dumper_path, nullptr};
  // No gate needed: the dumper attaches only after it has read the whole context, which is
  // written after the prctl below.
  long child = spawn(g.dumper_path, argv, fds[0], g.dumper_log_path, -1);
  sys_close(fds[0]);
  if (child < 0) {
    sys_close(fds[1]);
    write_status("spawn-failed", -child, true);
    return;
  }
  // Where Yama restricts ptrace to ancestors, the dumper (our child) must be named.
  syscall(SYS_prctl, PR_SET_PTRACER, child, 0, 0, 0);

  {
    PipeSignalGuard guard;
    if (write_all(fds[1], g_record, sizeof(g_record))) {
      for (int i = 0; i < (int)CC_STRING_COUNT; i++) {
        if (g.lengths[i] == 0) continue;
        if (!write_all(fds[1], g.strings[i], g.lengths[i])) break;
      }
    }
    sys_close(fds[1]);
  }

  int status = 0;
  WaitResult waited = wait_child(child, g.dumper_timeout_ms, &status);
  int wait_errno = errno;
  write_result(g.dumper_time_path, "", (int64_t)(monotonic_ms() - started_ms), true);
  switch (waited) {
    case WAIT_DONE:
      if (WIFEXITED(status)) {
        write_status("", WEXITSTATUS(status), true);
      } else {
        write_status("signal", WTERMSIG(status), true);
      }
      break;
    case WAIT_TIMEOUT:
      write_status("timeout", 0, false);
      break;
    case WAIT_LOST:
      write_status("lost", wait_errno, true);
      break;
  }
}

void handle_crash(siginfo_t* info, void* ucontext, long tid) {
  long pid = sys_getpid();
  CrashRecordFields f = {};
  f.crashed_tid = (int32_t)tid;
  f.siginfo = info;
  f.ucontext = ucontext;
  f.crash_time_us = realtime_us();
  f.api_level = g.api_level;
  f.pid = (int32_t)pid;
  f.start_time_us = g.start_time_us;
  f.utc_offset_s = g.utc_offset_s;
  for (int i = 0; i < (int)CC_OPTION_COUNT; i++) f.options[i] = g.options[i];
  for (int i = 0; i < (int)CC_STRING_COUNT; i++) f.string_lengths[i] = g.lengths[i];
  crash_record_encode(&f, g_record);

  // The dumper opens the tombstone without O_CREAT: it must exist before the dumper runs.
  int fd = sys_open(g.strings[CC_STR_TOMBSTONE_PATH], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                    0600);
  sys_close(fd);

  // An app that ignores SIGCHLD (or sets SA_NOCLDWAIT) has its children reaped by the kernel:
  // we could neither wait for the dumper nor learn its status, and would let the process die
  // in the middle of the dump. For the crash, children are waited for as by default.
  KernelSigaction dfl = {SIG_DFL, 0, nullptr, 0};
  KernelSigaction old_chld;
  bool chld_saved = syscall(SYS_rt_sigaction, SIGCHLD, &dfl, &old_chld, sizeof(uint64_t)) == 0;

  if (g.before_dump_path) run_before_dump(pid, tid);
  if (g.dumper_path) {
    run_dumper();
  } else {
    write_status("disabled", 0, false);
  }
  if (chld_saved) syscall(SYS_rt_sigaction, SIGCHLD, &old_chld, nullptr, sizeof(uint64_t));
}

// After the dump the signal must end the process as if we had never been there. A fault
// repeats by itself when the handler returns; a sent signal (kill, tgkill, abort) does not,
// so it is sent again. It stays pending until the handler's mask is lifted on return.
void reraise(int sig, const siginfo_t* info, long tid) {
  set_default_action(sig);
  if (info == nullptr || info->si_code <= 0) {
    syscall(SYS_tgkill, sys_getpid(), tid, sig);
  }
}

void crash_handler(int sig, siginfo_t* info, void* ucontext) {
  int saved_errno = errno;
  long tid = sys_gettid();
  int expected = 0;
  if (!__atomic_compare_exchange_n(&g_crash_owner, &expected, (int)tid, false, __ATOMIC_SEQ_CST,
                                   __ATOMIC_SEQ_CST)) {
    // One crash is handled at a time. A second crashing thread waits until the first is done
    // (normally the process dies first) and then ends with its own signal.
    if (expected != (int)tid) {
      while (__atomic_load_n(&g_crash_owner, __ATOMIC_SEQ_CST) != -1) sleep_ns(50 * 1000 * 1000);
    }
    reraise(sig, info, tid);
    errno = saved_errno;
    return;
  }
  handle_crash(info, ucontext, tid);
  __atomic_store_n(&g_crash_owner, -1, __ATOMIC_SEQ_CST);
  reraise(sig, info, tid);
  errno = saved_errno;
}

// ---- install time -------------------------------------------------------------------------

char* copy_string(const char* s) {
  if (s == nullptr || *s == '\0') return nullptr;
  return strdup(s);
}

int install_alt_stack(void* base, size_t size) {
  stack_t current;
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return 0;
  stack_t ss = {};
  ss.ss_sp = base;
  ss.ss_size = size;
  ss.ss_flags = 0;
  return sigaltstack(&ss, nullptr);
}

int env_int(const char* name, int fallback) {
  const char* v = getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  long x = strtol(v, &end, 0);
  if (end == v || *end != '\0' || x < INT32_MIN || x > INT32_MAX) return fallback;
  return (int)x;
}

bool join_path(char* out, size_t size, const char* dir, const char* name) {
  int n = snprintf(out, size, "%s/%s", dir, name);
  return n > 0 && (size_t)n < size;
}

const char* env_str(const char* name, const char* fallback) {
  const char* v = getenv(name);
  return (v != nullptr && *v != '\0') ? v : fallback;
}

}  // namespace

namespace {

pthread_key_t g_alt_stack_key;
pthread_once_t g_alt_stack_once = PTHREAD_ONCE_INIT;
int g_alt_stack_key_error = 0;

// At thread exit: the stack is switched off before it is unmapped.
void release_alt_stack(void* base) {
  stack_t off = {};
  off.ss_flags = SS_DISABLE;
  sigaltstack(&off, nullptr);
  munmap(base, kAltStackSize);
}

void create_alt_stack_key() { g_alt_stack_key_error = pthread_key_create(&g_alt_stack_key, release_alt_stack); }

}  // namespace

extern "C" int sovrek_handler_thread_init(void) {
  stack_t current;
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return 0;
  pthread_once(&g_alt_stack_once, create_alt_stack_key);
  if (g_alt_stack_key_error != 0) {
    errno = g_alt_stack_key_error;
    return -1;
  }
  void* base = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return -1;
  if (install_alt_stack(base, kAltStackSize) != 0 || pthread_setspecific(g_alt_stack_key, base) != 0) {
    int e = errno;
    release_alt_stack(base);
    errno = e;
    return -1;
  }
  return 0;
}

extern "C" int sovrek_handler_install(const SovrekHandlerConfig* c) {
  if (c == nullptr || c->tombstone_path == nullptr || *c->tombstone_path == '\0') {
    errno = EINVAL;
    return -1;
  }
  Prepared p = {};
  p.strings[CC_STR_TOMBSTONE_PATH] = copy_string(c->tombstone_path);
  for (int i = 0; i < 9; i++) {
    p.strings[CC_STR_OS_VERSION + i] = copy_string(c->device[i] ? c->device[i] : "unknown");
    if (p.strings[CC_STR_OS_VERSION + i] == nullptr) p.strings[CC_STR_OS_VERSION + i] = strdup("unknown");
  }
  p.strings[CC_STR_THREAD_WHITELIST] = copy_string(c->thread_whitelist);
  for (int i = 0; i < (int)CC_STRING_COUNT; i++) {
    if (i != CC_STR_THREAD_WHITELIST && p.strings[i] == nullptr) {
      errno = ENOMEM;
      return -1;
    }
    p.lengths[i] = p.strings[i] ? strlen(p.strings[i]) : 0;
  }
  p.dumper_path = copy_string(c->dumper_path);
  p.dumper_log_path = copy_string(c->dumper_log_path);
  p.dumper_status_path = copy_string(c->dumper_status_path);
  p.dumper_time_path = copy_string(c->dumper_time_path);
  p.before_dump_path = copy_string(c->before_dump_path);
  p.before_dump_log_path = copy_string(c->before_dump_log_path);
  p.dumper_timeout_ms = c->dumper_timeout_ms > 0 ? c->dumper_timeout_ms : kDefaultDumperTimeoutMs;
  p.before_dump_timeout_ms = c->before_dump_timeout_ms > 0 ? c->before_dump_timeout_ms : kDefaultHookTimeoutMs;
  p.api_level = c->api_level;
  for (int i = 0; i < (int)CC_OPTION_COUNT; i++) p.options[i] = c->options[i];

  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  p.start_time_us = (uint64_t)now.tv_sec * 1000000 + (uint64_t)now.tv_nsec / 1000;
  struct tm local;
  time_t secs = now.tv_sec;
  p.utc_offset_s = localtime_r(&secs, &local) ? (int64_t)local.tm_gmtoff : 0;
  g = p;

  if (install_alt_stack(g_main_alt_stack, sizeof(g_main_alt_stack)) != 0) return -1;
  struct sigaction sa = {};
  sa.sa_sigaction = crash_handler;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  sigfillset(&sa.sa_mask);
  for (int sig : kHandledSignals) {
    if (sigaction(sig, &sa, nullptr) != 0) return -1;
  }
  return 0;
}

static constexpr bool same_index(int a, int b) { return a == b; }
static_assert(same_index(SOVREK_OPTION_DUMP_ELF_HASH, CC_OPT_DUMP_ELF_HASH) &&
                  same_index(SOVREK_OPTION_DUMP_MAP, CC_OPT_DUMP_MAP) &&
                  same_index(SOVREK_OPTION_DUMP_FDS, CC_OPT_DUMP_FDS) &&
                  same_index(SOVREK_OPTION_SPARE, CC_OPT_SPARE) &&
                  same_index(SOVREK_OPTION_DUMP_ALL_THREADS, CC_OPT_DUMP_ALL_THREADS) &&
                  same_index(SOVREK_OPTION_ALL_THREADS_MAX, CC_OPT_ALL_THREADS_MAX),
              "the public option indexes are the crash context's");

extern "C" void sovrek_handler_config_from_env(SovrekHandlerConfig* c) {
  static char out_dir[PATH_MAX];
  static char tombstone[PATH_MAX];
  static char log_path[PATH_MAX];
  static char status_path[PATH_MAX];
  static char hook_log_path[PATH_MAX];
  static char time_path[PATH_MAX];
  static char os_version[128];
  static char kernel_version[512];
  static char fingerprint[256];

  *c = SovrekHandlerConfig{};
  const char* dir = getenv("SOVREK_OUT_DIR");
  if (dir == nullptr || *dir == '\0') dir = getcwd(out_dir, sizeof(out_dir)) ? out_dir : ".";
  // A path cut short would name some other file: fall back to the current directory.
  if (!join_path(tombstone, sizeof(tombstone), dir, "tombstone.txt") ||
      !join_path(log_path, sizeof(log_path), dir, "dumper.log") ||
      !join_path(status_path, sizeof(status_path), dir, "dumper.status") ||
      !join_path(hook_log_path, sizeof(hook_log_path), dir, "before_dump.log") ||
      !join_path(time_path, sizeof(time_path), dir, "dumper.time_ms")) {
    join_path(tombstone, sizeof(tombstone), ".", "tombstone.txt");
    join_path(log_path, sizeof(log_path), ".", "dumper.log");
    join_path(status_path, sizeof(status_path), ".", "dumper.status");
    join_path(hook_log_path, sizeof(hook_log_path), ".", "before_dump.log");
    join_path(time_path, sizeof(time_path), ".", "dumper.time_ms");
  }

  c->dumper_path = env_int("SOVREK_NO_DUMPER", 0) ? nullptr : env_str("SOVREK_DUMPER", "/opt/sovrek/bin/sovrek_dumper");
  c->tombstone_path = env_str("SOVREK_TOMBSTONE", tombstone);
  c->dumper_log_path = log_path;
  c->dumper_status_path = status_path;
  c->dumper_time_path = time_path;
  c->dumper_timeout_ms = env_int("SOVREK_DUMPER_TIMEOUT_MS", kDefaultDumperTimeoutMs);
  c->before_dump_path = env_str("SOVREK_BEFORE_DUMP", nullptr);
  c->before_dump_log_path = hook_log_path;
  c->before_dump_timeout_ms = env_int("SOVREK_BEFORE_DUMP_TIMEOUT_MS", kDefaultHookTimeoutMs);
  c->api_level = env_int("SOVREK_API_LEVEL", 30);
  c->options[CC_OPT_DUMP_ELF_HASH] = env_int("SOVREK_DUMP_ELF_HASH", 0);
  c->options[CC_OPT_DUMP_MAP] = env_int("SOVREK_DUMP_MAP", 1);
  c->options[CC_OPT_DUMP_FDS] = env_int("SOVREK_DUMP_FDS", 1);
  c->options[CC_OPT_SPARE] = env_int("SOVREK_SPARE_OPTION", 0);
  c->options[CC_OPT_DUMP_ALL_THREADS] = env_int("SOVREK_DUMP_ALL_THREADS", 1);
  c->options[CC_OPT_ALL_THREADS_MAX] = env_int("SOVREK_ALL_THREADS_MAX", 0);
  c->thread_whitelist = env_str("SOVREK_WHITELIST", nullptr);

  struct utsname u;
  if (uname(&u) != 0) memset(&u, 0, sizeof(u));
  snprintf(os_version, sizeof(os_version), "Linux %s", u.release[0] ? u.release : "unknown");
  snprintf(kernel_version, sizeof(kernel_version), "%s version %s %s %s", u.sysname[0] ? u.sysname : "Linux",
           u.release, u.version, u.machine);
  snprintf(fingerprint, sizeof(fingerprint), "sovrek/linux/arm64:%s/testbed", u.release[0] ? u.release : "unknown");

  static const char* const kNames[9] = {
      "SOVREK_OS_VERSION", "SOVREK_KERNEL_VERSION", "SOVREK_ABI_LIST", "SOVREK_MANUFACTURER",
      "SOVREK_BRAND",      "SOVREK_MODEL",          "SOVREK_BUILD_FINGERPRINT", "SOVREK_APP_ID",
      "SOVREK_APP_VERSION"};
  const char* defaults[9] = {os_version, kernel_version, "arm64-v8a", "sovrek", "sovrek",
                             "linux-arm64", fingerprint, "com.sovrek.demo", "1.0"};
  for (int i = 0; i < 9; i++) c->device[i] = env_str(kNames[i], defaults[i]);
}

extern "C" int sovrek_handler_install_from_env(void) {
  SovrekHandlerConfig c;
  sovrek_handler_config_from_env(&c);
  return sovrek_handler_install(&c);
}
