// The self-crash guard. It runs on its own stack with every signal blocked; everything it touches is
// set up before it is installed, and it allocates nothing: a dumper that faults inside malloc would
// otherwise wait on the allocator's lock until the alarm and lose the note.
#include "driver/guard.h"

#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

#include "driver/driver.h"
#include "output/output.h"

GuardedSignal g_guarded_signals[GUARDED_SIGNAL_COUNT] = {
    {SIGABRT, {}}, {SIGBUS, {}}, {SIGFPE, {}},  {SIGILL, {}},
    {SIGSEGV, {}}, {SIGTRAP, {}}, {SIGSYS, {}}, {SIGSTKFLT, {}},
};

namespace {

volatile uint8_t g_self_crash_flag = 0;
int g_guarded_installed = 0;  // how many of the table's actions the guard replaced

// The platform unwinder's cursor and context, set aside once so that the guard needs no heap.
alignas(16) uint8_t g_unw_cursor[UNW_CURSOR_SIZE];
alignas(16) uint8_t g_unw_context[UNW_CONTEXT_SIZE];

// Where the guard's ucontext keeps the interrupted pc and link register.
void crash_registers(const void* ucontext, uint64_t* pc, uint64_t* lr) {
  const ucontext_t* uc = (const ucontext_t*)ucontext;
#if defined(__aarch64__)
  *pc = uc->uc_mcontext.pc;
  *lr = uc->uc_mcontext.regs[30];
#elif defined(__x86_64__)
  *pc = (uint64_t)uc->uc_mcontext.gregs[REG_RIP];
  *lr = 0;
#else
  (void)uc;
  *pc = 0;
  *lr = 0;
#endif
}

bool near(uint64_t ip, uint64_t target) { return target >= 8 && target - 8 <= ip && ip <= target + 8; }

_Unwind_Reason_Code walk_step(struct _Unwind_Context* context, void* arg) {
  uint64_t ip = (uint64_t)_Unwind_GetIP(context);
  uint64_t cfa = (uint64_t)_Unwind_GetCFA(context);
  return guard_walk_frame((OwnBacktrace*)arg, ip, cfa) ? _URC_NO_REASON : _URC_END_OF_STACK;
}

void frame_from_dladdr(char* buffer, uint64_t size, uint64_t* used, uint64_t n, uint64_t pc) {
  Dl_info info;
  memset(&info, 0, sizeof info);
  bool found = dladdr((void*)(uintptr_t)pc, &info) != 0;
  guard_format_frame(buffer, size, used, n, pc, found ? &info : nullptr);
}

bool api_has_platform_unwinder(int32_t api_level) { return api_level >= 21 && api_level <= 23; }

// The platform library's walk from the guard's context; returns the bytes of text produced.
uint64_t library_backtrace(const void* ucontext, char* text, uint64_t size) {
  memset(g_unw_cursor, 0, sizeof g_unw_cursor);
  memset(g_unw_context, 0, sizeof g_unw_context);
  size_t copy = sizeof(ucontext_t) < sizeof g_unw_context ? sizeof(ucontext_t) : sizeof g_unw_context;
  memcpy(g_unw_context, ucontext, copy);
  if (g_unwinder.init_local(g_unw_cursor, g_unw_context) < 0) return 0;
  uint64_t used = 0;
  for (uint64_t n = 0;;) {
    uint64_t pc = 0;
    if (g_unwinder.get_reg(g_unw_cursor, 30, &pc) < 0) break;
    frame_from_dladdr(text, size, &used, n, pc);
    if (size - used < GUARD_MIN_ROOM) break;
    ++n;
    if (n >= GUARD_MAX_FRAMES) break;
    if (g_unwinder.step(g_unw_cursor) <= 0) break;
  }
  return used;
}

void own_backtrace(int fd, const void* ucontext, char* text, uint64_t size) {
  if (api_has_platform_unwinder(cc_api_level(&g_crash_context)) && g_unwinder.handle != nullptr) {
    uint64_t used = library_backtrace(ucontext, text, size);
    if (used > 0) {
      write_all(fd, text, used);
      return;
    }
    memset(text, 0, size);
  }
  OwnBacktrace walk = {};
  walk.buffer = text;
  walk.size = size;
  crash_registers(ucontext, &walk.crash_pc, &walk.crash_lr);
  _Unwind_Backtrace(walk_step, &walk);
  if (walk.used == 0) frame_from_dladdr(text, size, &walk.used, 0, walk.crash_pc);
  if (walk.used > 0) write_all(fd, text, walk.used);
}

}  // namespace

void guard_format_frame(char* buffer, uint64_t size, uint64_t* used, uint64_t n, uint64_t pc,
                        const Dl_info* info) {
  if (*used >= size) return;
  char* at = buffer + *used;
  uint64_t room = size - *used;
  int64_t length;
  uint64_t base = info != nullptr ? (uint64_t)(uintptr_t)info->dli_fbase : 0;
  if (info == nullptr || pc < base) {
    length = safe_format(at, room, "    #%02zu pc %016lx  <unknown>\n", (size_t)n, (unsigned long)pc);
  } else {
    unsigned long rel = (unsigned long)(pc - base);
    const char* path = info->dli_fname;
    const char* symbol = info->dli_sname;
    uint64_t symbol_address = (uint64_t)(uintptr_t)info->dli_saddr;
    if (path == nullptr || path[0] == '\0') {
      length = safe_format(at, room, "    #%02zu pc %016lx  <anonymous:%16lx>\n", (size_t)n, rel,
                           (unsigned long)base);
    } else if (symbol == nullptr || symbol[0] == '\0') {
      length = safe_format(at, room, "    #%02zu pc %016lx  %s\n", (size_t)n, rel, path);
    } else if (symbol_address - 1 < pc) {  // a null symbol address wraps and fails
      length = safe_format(at, room, "    #%02zu pc %016lx  %s (%s+%lu)\n", (size_t)n, rel, path,
                           symbol, (unsigned long)(pc - symbol_address));
    } else {
      length = safe_format(at, room, "    #%02zu pc %016lx  %s (%s)\n", (size_t)n, rel, path, symbol);
    }
  }
  if ((uint64_t)length >= room) {
    if (size >= 2) {
      buffer[size - 2] = '\n';
      buffer[size - 1] = '\0';
    }
    length = (int64_t)(room - 1);
  }
  *used += (uint64_t)length;
}

StatusCode guard_append_frame(OwnBacktrace* walk, uint64_t pc) {
  frame_from_dladdr(walk->buffer, walk->size, &walk->used, walk->count, pc);
  if (walk->size - walk->used < GUARD_MIN_ROOM) return STATUS_NO_SPACE;
  ++walk->count;
  if (walk->count >= GUARD_MAX_FRAMES) return STATUS_RANGE;
  return STATUS_OK;
}

bool guard_walk_frame(OwnBacktrace* walk, uint64_t ip, uint64_t cfa) {
  if (!walk->started) {
    // The guard's own frames and the signal return path come first.
    if (!near(ip, walk->crash_pc) && !near(ip, walk->crash_lr)) return true;
    walk->started = 1;
  }
  if (walk->count > 0 && ip == walk->last_ip && cfa == walk->last_cfa) return false;
  if (guard_append_frame(walk, ip) != STATUS_OK) return false;
  walk->last_ip = ip;
  walk->last_cfa = cfa;
  return true;
}

void self_crash_guard(int signo, siginfo_t* info, void* ucontext) {
  char text[GUARD_TEXT_SIZE];
  memset(text, 0, sizeof text);
  if (g_self_crash_flag == 1) _exit(EXIT_GUARD_REENTERED);
  g_self_crash_flag = 1;
  // The end is the guard's to choose. An alarm that came due meanwhile waits, blocked, and would be
  // delivered as the guard returns, before the fault comes back or the signal sent again arrives,
  // and end the dumper by SIGALRM instead; ignoring it discards it.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGALRM, &ignore, nullptr);

  bool restore_failed = false;
  for (int i = 0; i < g_guarded_installed; ++i) {
    if (sigaction(g_guarded_signals[i].signo, &g_guarded_signals[i].saved, nullptr) != 0) {
      restore_failed = true;
    }
  }
  if (restore_failed) _exit(EXIT_GUARD_RESTORE_FAILED);

  int fd = g_tombstone_fd;
  if (fd >= 0) {
    // What the main sequence buffered comes first; then every line goes to the file at once, so
    // that the note is there even if the walk below faults as well.
    output_unbuffer();
    if (write_fmt(fd, "\n\nsovrek error debug:\ndumper has crashed (signal: %d, code: %d)\n",
                  info->si_signo, info->si_code) == STATUS_OK) {
      own_backtrace(fd, ucontext, text, sizeof text);
    }
    write_str(fd, "\n\n");
  }

  // A sent signal would not come again by itself. Neither would a seccomp SIGSYS: the kernel has
  // already moved the pc past the system call, so returning would carry on unguarded.
  if (signo == SIGABRT || signo == SIGSYS || info->si_code <= 0) {
    syscall(SYS_rt_tgsigqueueinfo, getpid(), (pid_t)syscall(SYS_gettid), signo, info);
  }
}

void guard_install(void) {
  // A fresh anonymous mapping is zero-filled by the kernel and costs a page only where the guard
  // runs. calloc would clear the 128 KiB from the heap's top itself, a page fault for each page on
  // every dump, and keep all of it resident.
  void* stack = mmap(nullptr, GUARD_STACK_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                     -1, 0);
  if (stack == MAP_FAILED) return;
  stack_t alternate = {};
  alternate.ss_sp = stack;
  alternate.ss_flags = 0;
  alternate.ss_size = GUARD_STACK_SIZE;
  if (sigaltstack(&alternate, nullptr) != 0) return;  // the stack stays: it is never freed

  struct sigaction action = {};
  action.sa_sigaction = self_crash_guard;
  sigfillset(&action.sa_mask);
  action.sa_flags = SA_RESTART | SA_ONSTACK | SA_SIGINFO;
  for (int i = 0; i < GUARDED_SIGNAL_COUNT; ++i) {
    if (sigaction(g_guarded_signals[i].signo, &action, &g_guarded_signals[i].saved) != 0) break;
    g_guarded_installed = i + 1;
  }
}
