// sovrek_demo <scenario> [args]: installs the crash handler, writes the oracle file and
// crashes in the way the scenario names. See crashkit/README.md for the list.
#include <dlfcn.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <grp.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "demo.h"
#include "oracle.h"
#include "sovrek_handler.h"

extern "C" {
volatile int demo_sink = 0;
}
extern "C" void demo_leaf_nocfi(int value);

static const char kExe[] = "sovrek_demo";
static const char kLibA[] = "libsovrek_demo_a.so";
static const char kLibB[] = "libsovrek_demo_b.so";

static int gettid_raw() { return (int)syscall(SYS_gettid); }

static void sleep_ms(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

static std::string g_scenario;
static std::string g_lib_dir;

static bool commit(int crashed_tid) {
  if (!oracle_commit(g_scenario.c_str(), crashed_tid)) {
    fprintf(stderr, "sovrek_demo: cannot write the oracle\n");
    exit(2);
  }
  return true;
}

static void* open_demo_lib(const char* name) {
  std::string path = g_lib_dir + "/" + name;
  void* h = dlopen(path.c_str(), RTLD_NOW);
  if (!h) {
    fprintf(stderr, "sovrek_demo: %s\n", dlerror());
    exit(2);
  }
  return h;
}

static void* demo_symbol(void* handle, const char* name) {
  void* p = dlsym(handle, name);
  if (!p) {
    fprintf(stderr, "sovrek_demo: missing %s\n", name);
    exit(2);
  }
  return p;
}

// ---- crash and call primitives of the executable -----------------------------------------

DEMO_FRAME void demo_exe_crash(int v) {
  DEMO_NULL_WRITE(v);
  demo_sink = demo_sink + 1;
}

DEMO_FRAME void demo_call_entry(DemoCallback cb) {
  cb();
  demo_sink = demo_sink + 1;
}

// Sets x19 and x28 to known values and faults on the next instruction, so the crashed
// thread's registers can be compared as well as those of threads that are merely stopped.
DEMO_FRAME void demo_worker_fault(uint64_t x19, uint64_t x28) {
  asm volatile(
      "mov x19, %0\n"
      "mov x28, %1\n"
      "mov x9, xzr\n"
      "str w9, [x9]\n"
      :
      : "r"(x19), "r"(x28)
      : "x9", "x19", "x28", "memory");
  demo_sink = demo_sink + 1;
}

// Publishes sp, holds x19 and x28 at known values and sleeps in a loop of raw nanosleep
// calls forever: whenever the dumper stops this thread, those registers hold the markers.
DEMO_FRAME void demo_spin_forever(uint64_t x19, uint64_t x28, uint64_t* sp_out) {
  struct timespec ts = {1, 0};
  asm volatile(
      "mov x19, %0\n"
      "mov x28, %1\n"
      "mov x9, sp\n"
      "str x9, [%2]\n"
      "dmb ish\n"
      "1:\n"
      "mov x0, %3\n"
      "mov x1, xzr\n"
      "mov x8, #101\n"  // __NR_nanosleep
      "svc #0\n"
      "b 1b\n"
      :
      : "r"(x19), "r"(x28), "r"(sp_out), "r"(&ts)
      : "x0", "x1", "x8", "x9", "x19", "x28", "memory");
  __builtin_unreachable();
}

static uint64_t marker19(int i) { return 0x5eed190000000000ull + (uint64_t)i; }
static uint64_t marker28(int i) { return 0x5eed280000000000ull + (uint64_t)i; }

// ---- threads ------------------------------------------------------------------------------

struct Published {
  int tid;
  int index;
  uint64_t sp;
  char name[16];
};

static std::vector<Published>* g_published;

static void publish_registers() {
  char key[64];
  for (const Published& p : *g_published) {
    snprintf(key, sizeof(key), "reg.%d.sp", p.tid);
    oracle_add_hex(key, p.sp);
    snprintf(key, sizeof(key), "reg.%d.x19", p.tid);
    oracle_add_hex(key, marker19(p.index));
    snprintf(key, sizeof(key), "reg.%d.x28", p.tid);
    oracle_add_hex(key, marker28(p.index));
  }
}

// Frames a spinner descends through before its marker loop (deep-recursion's spin_depth).
static int g_spin_depth = 0;

DEMO_FRAME void demo_spin_descend(Published* p, int n) {
  if (n > 0) demo_spin_descend(p, n - 1);
  demo_spin_forever(marker19(p->index), marker28(p->index), &p->sp);
}

static void* spinner_main(void* arg) {
  Published* p = static_cast<Published*>(arg);
  sovrek_handler_thread_init();
  pthread_setname_np(pthread_self(), p->name);
  p->tid = gettid_raw();
  if (g_spin_depth > 0) demo_spin_descend(p, g_spin_depth - 1);
  demo_spin_forever(marker19(p->index), marker28(p->index), &p->sp);
  return nullptr;
}

static pthread_t start_thread(void* (*fn)(void*), void* arg, size_t stack_size) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stack_size) pthread_attr_setstacksize(&attr, stack_size);
  pthread_t t;
  int rc = pthread_create(&t, &attr, fn, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    fprintf(stderr, "sovrek_demo: pthread_create: %s\n", strerror(rc));
    exit(2);
  }
  return t;
}

// Starts the spinners (indexes 1..n, names from fmt) and waits until each has published.
static void start_spinners(int n, const char* fmt, int skip_index, size_t stack_size) {
  g_published = new std::vector<Published>();
  g_published->reserve((size_t)n);
  for (int i = 1; i <= n; i++) {
    if (i == skip_index) continue;
    Published p = {};
    p.index = i;
    snprintf(p.name, sizeof(p.name), fmt, i);
    g_published->push_back(p);
  }
  for (Published& p : *g_published) start_thread(spinner_main, &p, stack_size);
  for (Published& p : *g_published) {
    while (__atomic_load_n(&p.sp, __ATOMIC_ACQUIRE) == 0) sleep_ms(1);
  }
}

struct Worker {
  char name[16];
  int index;
  void (*body)(Worker*);
};

static void* worker_main(void* arg) {
  Worker* w = static_cast<Worker*>(arg);
  sovrek_handler_thread_init();
  pthread_setname_np(pthread_self(), w->name);
  w->body(w);
  return nullptr;
}

// Runs body on a named thread and waits for it (the crash normally ends the process first).
static void run_on_thread(const char* name, int index, void (*body)(Worker*)) {
  Worker w = {};
  snprintf(w.name, sizeof(w.name), "%s", name);
  w.index = index;
  w.body = body;
  pthread_t t = start_thread(worker_main, &w, 0);
  pthread_join(t, nullptr);
}

DEMO_FRAME void demo_worker_crash(Worker* w) {
  demo_worker_fault(marker19(w->index), marker28(w->index));
  demo_sink = demo_sink + 1;
}

static void marked_crash_body(Worker* w) {
  int tid = gettid_raw();
  publish_registers();
  char key[64];
  snprintf(key, sizeof(key), "reg.%d.x19", tid);
  oracle_add_hex(key, marker19(w->index));
  snprintf(key, sizeof(key), "reg.%d.x28", tid);
  oracle_add_hex(key, marker28(w->index));
  oracle_signal_fault(SIGSEGV, SEGV_MAPERR, 0);
  oracle_frame("demo_worker_fault", kExe);
  oracle_frame("demo_worker_crash", kExe);
  commit(tid);
  demo_worker_crash(w);
}

// ---- scenarios ----------------------------------------------------------------------------

static int arg_int(int argc, char** argv, int i, int fallback) {
  if (i >= argc) return fallback;
  char* end = nullptr;
  long v = strtol(argv[i], &end, 0);
  if (end == argv[i] || *end != '\0' || v < 0 || v > 1000000) {
    fprintf(stderr, "sovrek_demo: bad number '%s'\n", argv[i]);
    exit(2);
  }
  return (int)v;
}

DEMO_FRAME int scenario_null_write_worker(int, char**) {
  start_spinners(3, "spin-%d", 0, 0);
  run_on_thread("crash-worker", 4, marked_crash_body);
  return 1;
}

DEMO_FRAME int scenario_many_threads(int argc, char** argv) {
  int n = arg_int(argc, argv, 0, 200);
  if (n < 1) n = 1;
  int crasher = (n + 1) / 2;
  start_spinners(n, "mt-%d", crasher, 128 * 1024);
  char name[16];
  snprintf(name, sizeof(name), "mt-%d", crasher);
  oracle_addf("thread_total", "%d", n + 1);
  run_on_thread(name, crasher, marked_crash_body);
  return 1;
}

static volatile int g_churn_stop = 0;

static void* ephemeral_main(void*) {
  demo_sink = demo_sink + 1;
  return nullptr;
}

static int g_stable_tids[8];
static int g_stable_count = 0;

static void add_stable_tid(int tid) {
  int slot = __atomic_fetch_add(&g_stable_count, 1, __ATOMIC_SEQ_CST);
  g_stable_tids[slot] = tid;
}

static void* churn_main(void* arg) {
  pthread_setname_np(pthread_self(), static_cast<const char*>(arg));
  add_stable_tid(gettid_raw());
  while (!g_churn_stop) {
    pthread_t t;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 64 * 1024);
    if (pthread_create(&t, &attr, ephemeral_main, nullptr) == 0) {
      pthread_setname_np(t, "ephemeral");
      pthread_join(t, nullptr);
    }
    pthread_attr_destroy(&attr);
  }
  return nullptr;
}

static void race_body(Worker* w) {
  add_stable_tid(gettid_raw());
  sleep_ms(200);
  // Only the threads that stay are listed; the ephemeral ones come and go (and may still carry
  // their creator's name for a moment).
  oracle_only_threads(g_stable_tids, g_stable_count);
  oracle_add("volatile_thread_name", "ephemeral");
  marked_crash_body(w);
}

DEMO_FRAME int scenario_thread_exit_race(int, char**) {
  g_published = new std::vector<Published>();
  static char names[3][16] = {"churn-1", "churn-2", "churn-3"};
  add_stable_tid(gettid_raw());
  for (auto& n : names) start_thread(churn_main, n, 0);
  while (__atomic_load_n(&g_stable_count, __ATOMIC_SEQ_CST) < 4) sleep_ms(1);
  run_on_thread("race-worker", 9, race_body);
  return 1;
}

// The main thread leaves with pthread_exit and another thread crashes once the leader is a
// zombie: the kernel then shows an empty maps, cmdline and fd under /proc/PID, and only the
// crashed thread's /proc/PID/task/TID still has them.
static bool leader_is_zombie(int pid) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/%d/task/%d/stat", pid, pid);
  FILE* f = fopen(path, "re");
  if (!f) return false;
  char text[512] = "";
  size_t n = fread(text, 1, sizeof(text) - 1, f);
  fclose(f);
  text[n] = '\0';
  const char* state = strrchr(text, ')');
  return state != nullptr && state[1] == ' ' && (state[2] == 'Z' || state[2] == 'X');
}

// Every descriptor listed in fd_dir (a /proc/.../fd directory) as an fd.N oracle entry with its
// link target; returns how many (-1 when the directory cannot be read).
static int oracle_fds_in(const char* fd_dir) {
  DIR* d = opendir(fd_dir);
  if (!d) return -1;
  int count = 0;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    int fd = atoi(e->d_name);
    if (fd == dirfd(d)) continue;
    char link[64];
    char target[PATH_MAX];
    snprintf(link, sizeof(link), "%s/%d", fd_dir, fd);
    ssize_t n = readlink(link, target, sizeof(target) - 1);
    target[n > 0 ? n : 0] = '\0';
    char key[32];
    snprintf(key, sizeof(key), "fd.%d", fd);
    oracle_add(key, target);
    count++;
  }
  closedir(d);
  return count;
}

// Every descriptor as the crashed thread sees it (/proc/self/fd is empty by now).
static void oracle_thread_fds() { oracle_fds_in("/proc/thread-self/fd"); }

DEMO_FRAME void demo_after_leader(int pid) {
  demo_exe_crash(pid);
  demo_sink = demo_sink + 1;
}

static void* after_leader_main(void* arg) {
  sovrek_handler_thread_init();
  pthread_setname_np(pthread_self(), "after-leader");
  const int pid = (int)(intptr_t)arg;
  for (int i = 0; i < 10000 && !leader_is_zombie(pid); i++) sleep_ms(1);
  if (!leader_is_zombie(pid)) {
    fprintf(stderr, "sovrek_demo: the main thread did not exit\n");
    _exit(2);
  }
  char cmdline[PATH_MAX] = "";
  if (FILE* f = fopen("/proc/thread-self/cmdline", "re")) {
    size_t n = fread(cmdline, 1, sizeof(cmdline) - 1, f);
    cmdline[n] = '\0';
    fclose(f);
  }
  oracle_add("process_name", cmdline);
  char exe[PATH_MAX];
  ssize_t exe_length = readlink("/proc/thread-self/exe", exe, sizeof(exe) - 1);
  exe[exe_length > 0 ? exe_length : 0] = '\0';
  oracle_add("mapped_file", exe);
  oracle_add("leader_exited", "1");
  oracle_thread_fds();
  oracle_signal_fault(SIGSEGV, SEGV_MAPERR, 0);
  oracle_frame("demo_exe_crash", kExe);
  oracle_frame("demo_after_leader", kExe);
  commit(gettid_raw());
  demo_after_leader(pid);
  return nullptr;
}

DEMO_FRAME int scenario_leader_exit(int, char**) {
  start_thread(after_leader_main, (void*)(intptr_t)getpid(), 0);
  pthread_exit(nullptr);
}

// A stack that makes the stack dump slow: every frame holds words that point into a different map
// of one image whose symbol table takes long to read from the process (a memfd copy, so that its
// map names no file). Each map is an image of its own to the dumper, with its own budget.
static uint8_t** g_hostile_maps = nullptr;
static int g_hostile_count = 0;

DEMO_FRAME void demo_hostile_frame(int depth, int next_map) {
  volatile uint64_t words[12];
  for (int i = 0; i < 12; i++) {
    words[i] = (uint64_t)(uintptr_t)(g_hostile_maps[(next_map + i) % g_hostile_count] + 0x100 + 8 * i);
  }
  if (depth == 0) {
    demo_exe_crash(next_map);
  } else {
    demo_hostile_frame(depth - 1, next_map + 12);
  }
  demo_sink = demo_sink + (int)words[0];
}

DEMO_FRAME int scenario_hostile_stack(int argc, char** argv) {
  if (argc < 1) {
    fprintf(stderr, "sovrek_demo: hostile-stack needs an image\n");
    return 2;
  }
  const int depth = 240;
  g_hostile_count = arg_int(argc, argv, 1, 2600);
  if (g_hostile_count < 1) g_hostile_count = 1;
  int in = open(argv[0], O_RDONLY | O_CLOEXEC);
  int copy = (int)syscall(SYS_memfd_create, "hostile", 1u /* MFD_CLOEXEC */);
  struct stat st;
  if (in < 0 || copy < 0 || fstat(in, &st) != 0) {
    perror("sovrek_demo: hostile-stack");
    return 2;
  }
  static char buffer[65536];
  for (ssize_t n; (n = read(in, buffer, sizeof(buffer))) > 0;) {
    if (write(copy, buffer, (size_t)n) != n) return 2;
  }
  close(in);
  g_hostile_maps = new uint8_t*[(size_t)g_hostile_count];
  for (int i = 0; i < g_hostile_count; i++) {
    void* map = mmap(nullptr, (size_t)st.st_size, PROT_READ | PROT_EXEC, MAP_PRIVATE, copy, 0);
    if (map == MAP_FAILED) {
      perror("sovrek_demo: hostile-stack mmap");
      return 2;
    }
    g_hostile_maps[i] = static_cast<uint8_t*>(map);
  }
  close(copy);
  oracle_addf("hostile_maps", "%d", g_hostile_count);
  oracle_signal_fault(SIGSEGV, SEGV_MAPERR, 0);
  oracle_frame("demo_exe_crash", kExe);
  for (int i = 0; i <= depth && i + 2 < 256; i++) oracle_frame("demo_hostile_frame", kExe);
  commit(gettid_raw());
  demo_hostile_frame(depth, 0);
  return 1;
}

DEMO_FRAME int scenario_lib_crash(int, char**) {
  oracle_signal_fault(SIGSEGV, SEGV_MAPERR, 0);
  oracle_frame("demo_a_crash_null", kLibA);
  oracle_frame("scenario_lib_crash", kExe);
  commit(gettid_raw());
  demo_a_crash_null();
  demo_sink = demo_sink + 1;
  return 1;
}

DEMO_FRAME void chain_exe_2(int depth) {
  chain_a_1(depth + 1);
  demo_sink = demo_sink + 1;
}

DEMO_FRAME void chain_exe_1(int depth) {
  chain_exe_2(depth + 1);
  demo_sink = demo_sink + 1;
}

DEMO_FRAME int scenario_chain(int, char**) {
  oracle_signal_fault(SIGSEGV, SEGV_MAPERR, 0);
  const char* frames[][2] = {{"chain_b_crash", kLibB}, {"chain_b_2", kLibB},  {"chain_b_1", kLibB},
                             {"chain_a_2", kLibA},     {"chain_a_1", kLibA},  {"chain_exe_2", kExe},
                             {"chain_exe_1", kExe},    {"scenario_chain", kExe}};
  for (auto& f : frames) oracle_frame(f[0], f[1]);
  commit(gettid_raw());
  chain_exe_1(0);
  demo_sink = demo_sink + 1;
  return 1;
}

DEMO_FRAME void demo_in_handler_crash(void) {
  DEMO_NULL_WRITE(0x51);
  demo_sink = demo_sink + 1;
}

DEMO_FRAME void demo_usr1_handler(int) {
  demo_in_handler_crash();
  demo_sink = demo_sink + 1;
}

DEMO_FRAME void demo_sig_raise(void) {
  raise(SIGUSR1);
  demo_sink = demo_sink + 1;
}

DEMO_FRAME int scenario_signal_handler_crash(int, char**) {
  struct sigaction sa = {};
  sa.sa_handler = demo_usr1_handler;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGUSR1, &sa, nullptr);
  oracle_signal_fault(SIGSEGV, SEGV_MAPERR, 0);
  oracle_frame("demo_in_handler_crash", kExe);
  oracle_frame("demo_usr1_handler", kExe);
  // The kernel's signal trampoline (and libc's raise) lie between these two.
  oracle_add("sigreturn_after_frame", "1");
  oracle_frame("demo_sig_raise", kExe);
  oracle_frame("scenario_signal_handler_crash", kExe);
  commit(gettid_raw());
  demo_sig_raise();
  return 1;
}

static int lib_entry_scenario(const char* lib, const char* entry, const char* const (*frames)[2], size_t n,
                              const char* scenario_fn) {
  void* h = open_demo_lib(lib);
  DemoCallback cb = reinterpret_cast<DemoCallback>(demo_symbol(h, entry));
  oracle_signal_fault(SIGSEGV, SEGV_MAPERR, 0);
  for (size_t i = 0; i < n; i++) oracle_frame(frames[i][0], frames[i][1]);
  oracle_frame("demo_call_entry", kExe);
  oracle_frame(scenario_fn, kExe);
  commit(gettid_raw());
  demo_call_entry(cb);
  return 1;
}

DEMO_FRAME int scenario_stripped_debugdata(int, char**) {
  static const char* const frames[][2] = {{"mini_hidden_crash", "libsovrek_demo_mini.so"},
                                          {"mini_hidden_middle", "libsovrek_demo_mini.so"},
                                          {"demo_mini_entry", "libsovrek_demo_mini.so"}};
  return lib_entry_scenario("libsovrek_demo_mini.so", "demo_mini_entry", frames, 3, "scenario_stripped_debugdata");
}

DEMO_FRAME int scenario_debug_frame_only(int, char**) {
  static const char* const frames[][2] = {{"dframe_crash", "libsovrek_demo_dframe.so"},
                                          {"dframe_middle", "libsovrek_demo_dframe.so"},
                                          {"demo_dframe_entry", "libsovrek_demo_dframe.so"}};
  return lib_entry_scenario("libsovrek_demo_dframe.so", "demo_dframe_entry", frames, 3, "scenario_debug_frame_only");
}

DEMO_FRAME void demo_leaf_caller(void) {
  demo_leaf_nocfi(0x1eaf);
  demo_sink = demo_sink + 1;
}

DEMO_FRAME int scenario_leaf_no_cfi(int, char**) {
  oracle_signal_fault(SIGSEGV, SEGV_MAPERR, 0);
  oracle_frame("demo_leaf_nocfi", kExe);
  oracle_frame("demo_leaf_caller", kExe);
  oracle_frame("scenario_leaf_no_cfi", kExe);
  commit(gettid_raw());
  demo_leaf_caller();
  return 1;
}

DEMO_FRAME void demo_anon_caller(DemoCallback code) {
  code();
  demo_sink = demo_sink + 1;
}

DEMO_FRAME int scenario_anon_exec(int, char**) {
  // mov x9, #0; str w9, [x9]; ret
  static const uint32_t insns[] = {0xd2800009, 0xb9000129, 0xd65f03c0};
  size_t page = (size_t)sysconf(_SC_PAGESIZE);
  void* code = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (code == MAP_FAILED) return 2;
  memcpy(code, insns, sizeof(insns));
  __builtin___clear_cache(static_cast<char*>(code), static_cast<char*>(code) + sizeof(insns));
  if (mprotect(code, page, PROT_READ | PROT_EXEC) != 0) return 2;
  oracle_signal_fault(SIGSEGV, SEGV_MAPERR, 0);
  oracle_add_hex("anon_code", (uint64_t)(uintptr_t)code);
  oracle_frame("?", "");
  oracle_frame("demo_anon_caller", kExe);
  oracle_frame("scenario_anon_exec", kExe);
  commit(gettid_raw());
  demo_anon_caller(reinterpret_cast<DemoCallback>(code));
  return 1;
}

static bool copy_file(const std::string& from, int to_fd) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  char buf[65536];
  ssize_t n;
  bool ok = true;
  while ((n = read(in, buf, sizeof(buf))) > 0) {
    if (write(to_fd, buf, (size_t)n) != n) ok = false;
  }
  close(in);
  return ok && n == 0;
}

// deleted-lib [separate]: the library (with "separate", the build whose code segment comes after a
// read-only one that holds the ELF header, as Android's linker lays libraries out) is copied,
// loaded from the copy and the copy deleted; a second copy stays in the output directory as
// deleted-lib.so for the checks.
DEMO_FRAME int scenario_deleted_lib(int argc, char** argv) {
  const bool separate = argc > 0 && strcmp(argv[0], "separate") == 0;
  const std::string library = g_lib_dir + (separate ? "/libsovrek_demo_del_sep.so" : "/libsovrek_demo_del.so");
  std::string tmpl = std::string(oracle_out_dir()) + "/sovrek-deleted-XXXXXX.so";
  std::vector<char> path(tmpl.begin(), tmpl.end());
  path.push_back('\0');
  int fd = mkstemps(path.data(), 3);
  if (fd < 0 || !copy_file(library, fd)) {
    fprintf(stderr, "sovrek_demo: cannot copy the library to %s\n", path.data());
    return 2;
  }
  close(fd);
  const std::string aside = std::string(oracle_out_dir()) + "/deleted-lib.so";
  int kept = open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (kept < 0 || !copy_file(library, kept)) {
    fprintf(stderr, "sovrek_demo: cannot copy the library to %s\n", aside.c_str());
    return 2;
  }
  close(kept);
  void* h = dlopen(path.data(), RTLD_NOW);
  if (!h) {
    fprintf(stderr, "sovrek_demo: %s\n", dlerror());
    return 2;
  }
  DemoCallback cb = reinterpret_cast<DemoCallback>(demo_symbol(h, "demo_del_entry"));
  unlink(path.data());
  const char* base = strrchr(path.data(), '/') + 1;
  oracle_signal_fault(SIGSEGV, SEGV_MAPERR, 0);
  oracle_add("deleted_path", path.data());
  oracle_add("deleted_copy", aside);
  // The file is gone, so the dumper reads the library from memory, where its section headers
  // (and so its symbol tables) are not mapped: frames in it carry the file but no name (only its
  // dynamic symbols, with spare_option bit 6).
  oracle_frame("?", base);
  oracle_frame("demo_call_entry", kExe);
  oracle_frame("scenario_deleted_lib", kExe);
  commit(gettid_raw());
  demo_call_entry(cb);
  return 1;
}

// n pages with alternating protections, which keep the kernel from merging neighbouring pages:
// n separate anonymous maps, recorded in the oracle. False (with a message) when that fails.
static bool make_separate_maps(int n) {
  size_t page = (size_t)sysconf(_SC_PAGESIZE);
  size_t size = page * (size_t)(n > 0 ? n : 1);
  char* base = static_cast<char*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (base == MAP_FAILED) {
    perror("mmap");
    return false;
  }
  for (int i = 1; i < n; i += 2) {
    if (mprotect(base + (size_t)i * page, page, PROT_READ) != 0) {
      perror("mprotect");
      return false;
    }
  }
  oracle_addf("many_maps", "%d", n);
  oracle_add_hex("many_maps_start", (uint64_t)(uintptr_t)base);
  oracle_add_hex("many_maps_end", (uint64_t)(uintptr_t)(base + size));
  return true;
}

DEMO_FRAME void demo_recursion_bottom(void) {
  DEMO_NULL_WRITE(0xdee);
  demo_sink = demo_sink + 1;
}

DEMO_FRAME void demo_recurse(int n) {
  if (n == 0) {
    demo_recursion_bottom();
  } else {
    demo_recurse(n - 1);
  }
  demo_sink = demo_sink + 1;
}

DEMO_FRAME int scenario_deep_recursion(int argc, char** argv) {
  int depth = arg_int(argc, argv, 0, 400);
  // Optional spinner threads beside the recursing main thread (a many-thread process with a deep
  // crashed stack, as the benchmark in testbed/bench uses).
  int spinners = arg_int(argc, argv, 1, 0);
  // And optionally extra maps, for a process of an app's size.
  int maps = arg_int(argc, argv, 2, 0);
  // And optionally spinners that sleep that many frames deep (their backtraces as long as that).
  g_spin_depth = arg_int(argc, argv, 3, 0);
  if (g_spin_depth > 0) oracle_addf("spin_depth", "%d", g_spin_depth);
  if (maps > 0 && !make_separate_maps(maps)) return 2;
  if (spinners > 0) {
    start_spinners(spinners, "deep-spin-%d", 0, 128 * 1024);
    publish_registers();
  }
  const int kMaxFrames = 256;
  oracle_signal_fault(SIGSEGV, SEGV_MAPERR, 0);
  oracle_addf("recursion_depth", "%d", depth);
  oracle_addf("max_frames", "%d", kMaxFrames);
  oracle_frame("demo_recursion_bottom", kExe);
  for (int i = 0; i <= depth && i + 1 < kMaxFrames; i++) oracle_frame("demo_recurse", kExe);
  if (depth + 2 < kMaxFrames) oracle_frame("scenario_deep_recursion", kExe);
  commit(gettid_raw());
  demo_recurse(depth);
  return 1;
}

DEMO_FRAME void demo_pac_fault(void) {
  DEMO_NULL_WRITE(0xbac);
  demo_sink = demo_sink + 1;
}

DEMO_FRAME int scenario_pac(int, char**) {
  void* h = open_demo_lib("libsovrek_demo_pac.so");
  auto entry = reinterpret_cast<void (*)(DemoCallback)>(demo_symbol(h, "demo_pac_entry"));
  oracle_signal_fault(SIGSEGV, SEGV_MAPERR, 0);
  oracle_frame("demo_pac_fault", kExe);
  oracle_frame("pac_inner", "libsovrek_demo_pac.so");
  oracle_frame("demo_pac_entry", "libsovrek_demo_pac.so");
  oracle_frame("scenario_pac", kExe);
  commit(gettid_raw());
  entry(demo_pac_fault);
  demo_sink = demo_sink + 1;
  return 1;
}

DEMO_FRAME int scenario_many_maps(int argc, char** argv) {
  int n = arg_int(argc, argv, 0, 10000);
  if (!make_separate_maps(n)) return 2;
  oracle_signal_fault(SIGSEGV, SEGV_MAPERR, 0);
  oracle_frame("demo_exe_crash", kExe);
  oracle_frame("scenario_many_maps", kExe);
  commit(gettid_raw());
  demo_exe_crash(n);
  return 1;
}

DEMO_FRAME int scenario_fds(int, char**) {
  std::string dir = oracle_out_dir();
  int file = open((dir + "/fds-file.txt").c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
  int p[2] = {-1, -1};
  int sv[2] = {-1, -1};
  std::string deleted = dir + "/fds-deleted.txt";
  int del = open(deleted.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
  if (file < 0 || del < 0 || pipe(p) != 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
    perror("sovrek_demo: fds");
    return 2;
  }
  unlink(deleted.c_str());
  const int count = oracle_fds_in("/proc/self/fd");
  if (count < 0) return 2;
  oracle_addf("fd_count", "%d", count);
  oracle_signal_fault(SIGSEGV, SEGV_MAPERR, 0);
  oracle_frame("demo_exe_crash", kExe);
  oracle_frame("scenario_fds", kExe);
  commit(gettid_raw());
  demo_exe_crash(count);
  return 1;
}

// Texts of the process's own choosing that try to add lines to its tombstone: a file name with
// newlines (an open descriptor and a mapping of it), a thread name and a command line with a tab
// and a newline. The oracle holds them as the tombstone must show them: control bytes as octal
// escapes, and of a name only its first line (the dumper reads names as the first line of their
// file).
static int g_hostile_tid = 0;

static void* hostile_thread_main(void*) {
  prctl(PR_SET_NAME, "t\tforged\nx", 0, 0, 0);
  __atomic_store_n(&g_hostile_tid, gettid_raw(), __ATOMIC_SEQ_CST);
  for (;;) sleep_ms(1000);
  return nullptr;
}

DEMO_FRAME int scenario_hostile_names(int, char**) {
  const std::string path = std::string(oracle_out_dir()) + "/x\n    fd 99: forged\n\nsignal 11 (SIGSEGV)";
  int fd = open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
  static char page[4096];
  if (fd < 0 || write(fd, page, sizeof page) != (ssize_t)sizeof page ||
      mmap(nullptr, sizeof page, PROT_READ, MAP_PRIVATE, fd, 0) == MAP_FAILED) {
    perror("sovrek_demo: hostile file");
    return 2;
  }
  // /proc/PID/cmdline shows the argument area as it is now.
  const char argv0[] = "demo\tx\nforged-line";
  if (strlen(program_invocation_name) < sizeof argv0 - 1) return 2;
  memcpy(program_invocation_name, argv0, sizeof argv0);
  start_thread(hostile_thread_main, nullptr, 0);
  while (__atomic_load_n(&g_hostile_tid, __ATOMIC_SEQ_CST) == 0) sleep_ms(1);

  std::string escaped;
  for (char c : path) {
    if (c == '\n') {
      escaped += "\\012";
    } else {
      escaped += c;
    }
  }
  // The hostile thread's name cannot stand in the oracle's own lines; it is given escaped.
  static int only[1];
  only[0] = gettid_raw();
  oracle_only_threads(only, 1);
  oracle_addf("hostile_fd", "%d", fd);
  oracle_add("hostile_path", escaped);
  oracle_addf("hostile_tid", "%d", g_hostile_tid);
  oracle_add("hostile_thread_name", "t\\011forged");
  oracle_add("hostile_process_name", "demo\\011x");
  oracle_signal_fault(SIGSEGV, SEGV_MAPERR, 0);
  oracle_frame("demo_exe_crash", kExe);
  oracle_frame("scenario_hostile_names", kExe);
  commit(gettid_raw());
  demo_exe_crash(fd);
  return 1;
}

DEMO_FRAME void demo_abort_plain(void) {
  abort();
}

DEMO_FRAME int scenario_abort_plain(int, char**) {
  oracle_signal(SIGABRT, SI_TKILL);
  oracle_frame("demo_abort_plain", kExe);
  oracle_frame("scenario_abort_plain", kExe);
  commit(gettid_raw());
  demo_abort_plain();
  return 1;
}

// What the dumper prints: at most 256 bytes, other white space than the blank made a blank.
static std::string printed_abort_message(const std::string& text) {
  std::string s = text.substr(0, 256);
  for (char& c : s) {
    if (c != ' ' && (c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r')) c = ' ';
  }
  return s;
}

DEMO_FRAME void demo_abort_with_message(int (*set_message)(const char*), const char* text) {
  set_message(text);
  abort();
}

DEMO_FRAME int scenario_abort_message_legacy(int argc, char** argv) {
  bool long_form = argc > 0 && strcmp(argv[0], "long") == 0;
  const char* fake = getenv("SOVREK_FAKEC_PATH");
  std::string path = fake && *fake ? fake : "/system/lib64/libc.so";
  bool visible = path == "/system/lib64/libc.so" && access(path.c_str(), R_OK) == 0;
  if (access(path.c_str(), R_OK) != 0) path = g_lib_dir + "/libfakec.so";
  void* h = dlopen(path.c_str(), RTLD_NOW);
  if (!h) {
    fprintf(stderr, "sovrek_demo: %s\n", dlerror());
    return 2;
  }
  auto set_message = reinterpret_cast<int (*)(const char*)>(demo_symbol(h, "fakec_set_abort_message"));
  std::string text = "sovrek demo abort\nsecond line\tafter a tab";
  if (long_form) {
    text = "long abort message:";
    for (int i = 0; text.size() < 300; i++) {
      text += i == 3 ? '\n' : ' ';
      text += "word" + std::to_string(i);
    }
  }
  oracle_signal(SIGABRT, SI_TKILL);
  oracle_add("fakec_path", path);
  oracle_addf("abort_message_visible", "%d", visible ? 1 : 0);
  oracle_addf("abort_message_length", "%zu", text.size());
  oracle_add("abort_message", printed_abort_message(text));
  oracle_frame("demo_abort_with_message", kExe);
  oracle_frame("scenario_abort_message_legacy", kExe);
  commit(gettid_raw());
  demo_abort_with_message(set_message, text.c_str());
  return 1;
}

DEMO_FRAME void demo_wait_for_signal(int seconds) {
  for (int i = 0; i < seconds * 10; i++) sleep_ms(100);
}

// The oracle names demo_wait_for_signal as frame 0, so the signal must not come while the process
// is still on its way there (inside the write that wakes the sender, under a loaded host).
static void wait_until_sleeping(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/syscall", (int)pid);
  for (int i = 0; i < 5000; i++) {
    char text[64] = "";
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got > 0) {
      long number = strtol(text, nullptr, 10);
      if (text[0] >= '0' && text[0] <= '9' && (number == SYS_clock_nanosleep
#ifdef SYS_nanosleep
                                               || number == SYS_nanosleep
#endif
                                               )) {
        return;
      }
    }
    sleep_ms(1);
  }
}

DEMO_FRAME int scenario_kill_user(int, char**) {
  int sync[2];
  if (pipe(sync) != 0) return 2;
  pid_t parent = getpid();
  pid_t child = fork();
  if (child < 0) return 2;
  if (child == 0) {
    char c;
    close(sync[1]);
    if (read(sync[0], &c, 1) == 1) {
      wait_until_sleeping(parent);
      kill(parent, SIGSEGV);
    }
    _exit(0);
  }
  close(sync[0]);
  oracle_signal(SIGSEGV, SI_USER);
  oracle_addf("sender_pid", "%d", (int)child);
  oracle_addf("sender_uid", "%d", (int)getuid());
  oracle_frame("demo_wait_for_signal", kExe);
  oracle_frame("scenario_kill_user", kExe);
  commit(gettid_raw());
  if (write(sync[1], "k", 1) != 1) return 2;
  demo_wait_for_signal(30);
  return 1;
}

// No handler: the process publishes its threads and waits so that a test can run the dumper
// by hand with a hand-made crash context.
DEMO_FRAME int scenario_wait_for_dump(int argc, char** argv) {
  bool stop = argc > 0 && strcmp(argv[0], "stop") == 0;
  int seconds = 300;
  if (const char* s = getenv("SOVREK_WAIT_SECONDS")) seconds = atoi(s) > 0 ? atoi(s) : seconds;
  start_spinners(2, "wait-spin-%d", 0, 0);
  publish_registers();
  oracle_add("mode", stop ? "stop" : "spin");
  commit(gettid_raw());
  // The oracle is the "ready" signal for the test.
  if (stop) raise(SIGSTOP);
  demo_wait_for_signal(seconds);
  return 0;
}

// Two threads fault at the same moment: one of them owns the crash and is dumped, the other
// waits in the handler until the process dies.
static volatile int g_go = 0;
static int g_ready = 0;

static void double_body(Worker* w) {
  __atomic_add_fetch(&g_ready, 1, __ATOMIC_SEQ_CST);
  while (!g_go) {
  }
  demo_worker_crash(w);
}

DEMO_FRAME int scenario_double_crash(int, char**) {
  g_published = new std::vector<Published>();
  static Worker workers[2] = {};
  pthread_t threads[2];
  for (int i = 0; i < 2; i++) {
    snprintf(workers[i].name, sizeof(workers[i].name), "double-%d", i + 1);
    workers[i].index = 20 + i;
    workers[i].body = double_body;
    threads[i] = start_thread(worker_main, &workers[i], 0);
  }
  while (__atomic_load_n(&g_ready, __ATOMIC_SEQ_CST) < 2) sleep_ms(1);
  // Either thread may be the one dumped: crashed_tid 0, the context names it.
  oracle_signal_fault(SIGSEGV, SEGV_MAPERR, 0);
  oracle_frame("demo_worker_fault", kExe);
  oracle_frame("demo_worker_crash", kExe);
  commit(0);
  g_go = 1;
  for (pthread_t t : threads) pthread_join(t, nullptr);
  return 1;
}

// Runs a thread off the end of its stack: the handler must run on the thread's alternate stack.
DEMO_FRAME uint64_t demo_overflow(uint64_t n) {
  volatile char pad[4096];
  pad[0] = (char)n;
  pad[sizeof(pad) - 1] = (char)n;
  // The limit is never reached (the stack is far smaller); it only keeps the recursion finite
  // for the compiler.
  if (n > (1u << 30)) return pad[0];
  return demo_overflow(n + 1) + pad[0] + pad[sizeof(pad) - 1];
}

static void overflow_body(Worker*) {
  oracle_addf("signal", "%d", SIGSEGV);
  oracle_frame("demo_overflow", kExe);
  commit(gettid_raw());
  demo_sink = (int)demo_overflow(0);
}

DEMO_FRAME int scenario_stack_overflow(int, char**) {
  Worker w = {};
  snprintf(w.name, sizeof(w.name), "overflow");
  w.body = overflow_body;
  pthread_t t = start_thread(worker_main, &w, 256 * 1024);
  pthread_join(t, nullptr);
  return 1;
}

DEMO_FRAME int scenario_frame_records(int, char**) {
  static const char* const frames[][2] = {
      {"fp_chain_5", "libsovrek_demo_fp.so"}, {"fp_chain_4", "libsovrek_demo_fp.so"},
      {"fp_chain_3", "libsovrek_demo_fp.so"}, {"fp_chain_2", "libsovrek_demo_fp.so"},
      {"fp_chain_1", "libsovrek_demo_fp.so"}, {"demo_fp_entry", "libsovrek_demo_fp.so"}};
  return lib_entry_scenario("libsovrek_demo_fp.so", "demo_fp_entry", frames, 6, "scenario_frame_records");
}

DEMO_FRAME void demo_call_pointer(DemoCallback code) {
  code();
  demo_sink = demo_sink + 1;
}

// A call through a pointer to the heap: the fault is the instruction fetch at that address.
DEMO_FRAME int scenario_call_heap(int, char**) {
  void* heap = calloc(1, 64);
  if (heap == nullptr) return 2;
  oracle_signal_fault(SIGSEGV, SEGV_ACCERR, (uint64_t)(uintptr_t)heap);
  oracle_add_hex("heap_code", (uint64_t)(uintptr_t)heap);
  oracle_frame("?", "");
  oracle_frame("demo_call_pointer", kExe);
  oracle_frame("scenario_call_heap", kExe);
  commit(gettid_raw());
  demo_call_pointer(reinterpret_cast<DemoCallback>(heap));
  return 1;
}

// ---- threads blocked in the kernel, and hostile ones -------------------------------------

static int g_block_pipe[2] = {-1, -1};
static int g_futex_word = 0;
static int g_blocked_ready = 0;

static void blocked_ready() { __atomic_add_fetch(&g_blocked_ready, 1, __ATOMIC_SEQ_CST); }

DEMO_FRAME void demo_block_read(void) {
  char c;
  blocked_ready();
  while (read(g_block_pipe[0], &c, 1) != 0) {
  }
}

DEMO_FRAME void demo_block_futex(void) {
  blocked_ready();
  for (;;) syscall(SYS_futex, &g_futex_word, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
}

DEMO_FRAME void demo_block_sleep(void) {
  blocked_ready();
  for (;;) {
    struct timespec ts = {3600, 0};
    nanosleep(&ts, nullptr);
  }
}

// Every signal blocked, then sp at an unmapped address, x29 at garbage, x30 0, and a spin that
// touches no memory: what an unwinder finds there leads nowhere.
DEMO_FRAME void demo_hostile_spin(void) {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  blocked_ready();
  asm volatile(
      "mov x9, #0x10\n"
      "mov sp, x9\n"
      "movz x29, #0x1235\n"
      "mov x30, xzr\n"
      "1: b 1b\n" ::: "x9", "x29", "x30", "memory");
  __builtin_unreachable();
}

// Plain names all the way down, so that the backtraces compare with gdb's by name.
DEMO_FRAME void* demo_blocked_main(void* arg) {
  Worker* w = static_cast<Worker*>(arg);
  pthread_setname_np(pthread_self(), w->name);
  w->body(w);
  return nullptr;
}

DEMO_FRAME void demo_body_read(Worker*) { demo_block_read(); }
DEMO_FRAME void demo_body_futex(Worker*) { demo_block_futex(); }
DEMO_FRAME void demo_body_sleep(Worker*) { demo_block_sleep(); }
DEMO_FRAME void demo_body_hostile(Worker*) { demo_hostile_spin(); }
static int g_held_tid = 0;
DEMO_FRAME void demo_body_held(Worker*) {
  __atomic_store_n(&g_held_tid, gettid_raw(), __ATOMIC_SEQ_CST);
  demo_block_sleep();
}

// A child that attaches to the thread and holds it until the process is gone, so that no other
// tracer can attach to it. Returns once the thread is stopped under the child.
static void hold_thread(int tid) {
  int ready[2];
  if (pipe(ready) != 0) exit(2);
  pid_t child = fork();
  if (child < 0) exit(2);
  if (child == 0) {
    close(ready[0]);
    alarm(120);
    if (ptrace(PTRACE_ATTACH, tid, nullptr, nullptr) != 0) _exit(3);
    waitpid(tid, nullptr, __WALL);
    if (write(ready[1], "h", 1) != 1) _exit(4);
    // Until the thread dies with its process; stops that arrive meanwhile are kept.
    int status;
    while (waitpid(tid, &status, __WALL) == tid && !WIFEXITED(status) && !WIFSIGNALED(status)) {
    }
    _exit(0);
  }
  close(ready[1]);
  char c;
  if (read(ready[0], &c, 1) != 1) {
    fprintf(stderr, "sovrek_demo: the holding tracer did not attach\n");
    exit(2);
  }
  close(ready[0]);
  oracle_addf("held_tid", "%d", tid);
  oracle_addf("holder_pid", "%d", (int)child);
}

// blocked-threads [held]: threads asleep in read(), in a futex wait and in nanosleep, one that spins
// with a hostile sp, x29 and x30, optionally one held by another tracer; then crash-worker faults.
DEMO_FRAME int scenario_blocked_threads(int argc, char** argv) {
  bool held = argc > 0 && strcmp(argv[0], "held") == 0;
  if (pipe(g_block_pipe) != 0) return 2;
  static Worker workers[] = {{"blk-read", 0, demo_body_read}, {"blk-futex", 0, demo_body_futex},
                             {"blk-sleep", 0, demo_body_sleep}, {"blk-hostile", 0, demo_body_hostile},
                             {"blk-held", 0, demo_body_held}};
  int count = held ? 5 : 4;
  for (int i = 0; i < count; i++) start_thread(demo_blocked_main, &workers[i], 0);
  while (__atomic_load_n(&g_blocked_ready, __ATOMIC_SEQ_CST) < count) sleep_ms(1);
  sleep_ms(50);  // into their system calls
  if (held) hold_thread(__atomic_load_n(&g_held_tid, __ATOMIC_SEQ_CST));
  g_published = new std::vector<Published>();
  run_on_thread("crash-worker", 4, marked_crash_body);
  return 1;
}

// ---- faults for the spare_option extensions -----------------------------------------------

static std::vector<std::pair<uint64_t, uint64_t>> own_maps_with(const char* name) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  FILE* f = fopen("/proc/self/maps", "re");
  if (f == nullptr) return out;
  char line[4096];
  while (fgets(line, sizeof line, f) != nullptr) {
    unsigned long long start = 0, end = 0;
    if (sscanf(line, "%llx-%llx", &start, &end) != 2) continue;
    if (name == nullptr || strstr(line, name) != nullptr) out.emplace_back(start, end);
  }
  fclose(f);
  return out;
}

DEMO_FRAME void demo_store_at(uint64_t address) {
  demo_sink = demo_sink + 1;
  asm volatile("str xzr, [%0]" : : "r"(address) : "memory");
  demo_sink = demo_sink + 1;
}

// Loads x0..x6 from values and faults with a null write, so that they are what the crash catches.
DEMO_FRAME void demo_near_fault(const uint64_t* values) {
  asm volatile(
      "ldp x0, x1, [%0]\n"
      "ldp x2, x3, [%0, #16]\n"
      "ldp x4, x5, [%0, #32]\n"
      "ldr x6, [%0, #48]\n"
      "mov x9, xzr\n"
      "str w9, [x9]\n"
      :
      : "r"(values)
      : "x0", "x1", "x2", "x3", "x4", "x5", "x6", "x9", "memory");
  demo_sink = demo_sink + 1;
}

// memory-near: x0 a heap object, x1 the stack, x2 code, x3 a small number, x4 8 bytes before an
// unmapped page, x5 near the end of a PROT_NONE page with a readable page after it, x6 the heap
// object with a tag in its top byte.
DEMO_FRAME int scenario_memory_near(int, char**) {
  const uint64_t page = (uint64_t)sysconf(_SC_PAGESIZE);
  char* heap = static_cast<char*>(malloc(512));
  volatile char on_stack[96];
  uint8_t* before_hole = static_cast<uint8_t*>(
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  uint8_t* guarded = static_cast<uint8_t*>(
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (heap == nullptr || before_hole == MAP_FAILED || guarded == MAP_FAILED) return 2;
  for (int i = 0; i < 512; i++) heap[i] = (char)(i % 4 == 3 ? i : "sovrek heap object "[i % 19]);
  for (int i = 0; i < 96; i++) on_stack[i] = (char)("stack bytes, "[i % 13]);
  for (uint64_t i = 0; i < 2 * page; i++) {
    before_hole[i] = (uint8_t)(0x41 + i % 26);
    guarded[i] = (uint8_t)(i * 7);
  }
  munmap(before_hole + page, page);
  mprotect(guarded, page, PROT_NONE);
  static uint64_t values[7];
  values[0] = (uint64_t)(uintptr_t)(heap + 16);
  values[1] = (uint64_t)(uintptr_t)(on_stack + 8);
  values[2] = (uint64_t)(uintptr_t)&demo_near_fault;
  values[3] = 42;
  values[4] = (uint64_t)(uintptr_t)(before_hole + page - 8);
  values[5] = (uint64_t)(uintptr_t)(guarded + page - 64);
  values[6] = (0xb4ull << 56) | (uint64_t)(uintptr_t)(heap + 64);
  const char* names[] = {"heap", "stack", "code", "small", "before_hole", "protnone", "tagged"};
  for (int i = 0; i < 7; i++) {
    char key[32];
    snprintf(key, sizeof key, "near.x%d.%s", i, names[i]);
    oracle_add_hex(key, values[i]);
  }
  oracle_signal_fault(SIGSEGV, SEGV_MAPERR, 0);
  oracle_frame("demo_near_fault", kExe);
  oracle_frame("scenario_memory_near", kExe);
  commit(gettid_raw());
  demo_near_fault(values);
  demo_sink = demo_sink + on_stack[0];
  return 1;
}

// fault-at map|gap|below|above: a store inside a read-only map, into the hole between two maps,
// below the first map and above the last.
DEMO_FRAME int scenario_fault_at(int argc, char** argv) {
  const std::string kind = argc > 0 ? argv[0] : "";
  const uint64_t page = (uint64_t)sysconf(_SC_PAGESIZE);
  uint64_t address = 0;
  int code = SEGV_MAPERR;
  if (kind == "map") {
    void* ro = mmap(nullptr, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (ro == MAP_FAILED) return 2;
    address = (uint64_t)(uintptr_t)ro + 0x10;
    code = SEGV_ACCERR;
  } else if (kind == "gap") {
    uint8_t* three = static_cast<uint8_t*>(
        mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (three == MAP_FAILED) return 2;
    munmap(three + page, page);
    address = (uint64_t)(uintptr_t)three + page + 0x20;
  } else if (kind == "below") {
    address = 8;
  } else if (kind == "above") {
    uint64_t last = 0;
    for (const auto& m : own_maps_with(nullptr)) last = std::max(last, m.second);
    // The last page of the 48-bit space, or past it when the stack ends there.
    address = last <= 0xfffffffff000ull ? 0xfffffffff000ull + 0x40 : (1ull << 48) + 0x40;
  } else {
    fprintf(stderr, "sovrek_demo: fault-at map|gap|below|above\n");
    return 2;
  }
  oracle_add("fault_kind", kind);
  oracle_signal_fault(SIGSEGV, code, address);
  oracle_frame("demo_store_at", kExe);
  oracle_frame("scenario_fault_at", kExe);
  commit(gettid_raw());
  demo_store_at(address);
  return 1;
}

// The lowest address of the calling thread's stack and its guard's size (glibc puts the guard
// right below it).
static void own_stack(uint64_t* low, uint64_t* guard) {
  pthread_attr_t attr;
  void* address = nullptr;
  size_t size = 0, guard_size = 0;
  pthread_getattr_np(pthread_self(), &attr);
  pthread_attr_getstack(&attr, &address, &size);
  pthread_attr_getguardsize(&attr, &guard_size);
  pthread_attr_destroy(&attr);
  *low = (uint64_t)(uintptr_t)address;
  *guard = guard_size;
}

static uint64_t g_victim_stack_low = 0;
static uint64_t g_victim_guard = 0;

static void* victim_main(void*) {
  sovrek_handler_thread_init();
  pthread_setname_np(pthread_self(), "guard-victim");
  uint64_t low = 0, guard = 0;
  own_stack(&low, &guard);
  __atomic_store_n(&g_victim_guard, guard, __ATOMIC_SEQ_CST);
  __atomic_store_n(&g_victim_stack_low, low, __ATOMIC_SEQ_CST);
  for (;;) sleep_ms(1000);
  return nullptr;
}

// Moves sp to target and stores there: the frame that ran off its stack.
DEMO_FRAME void demo_sp_store(uint64_t target) {
  asm volatile(
      "mov x9, sp\n"
      "mov sp, %0\n"
      "str xzr, [sp]\n"
      "mov sp, x9\n"
      :
      : "r"(target)
      : "x9", "memory");
  demo_sink = demo_sink + 1;
}

static void wild_store_body(Worker*) {
  const uint64_t address = __atomic_load_n(&g_victim_stack_low, __ATOMIC_SEQ_CST) - 0x10;
  oracle_add_hex("victim_guard_address", address);
  oracle_signal_fault(SIGSEGV, SEGV_ACCERR, address);
  oracle_frame("demo_store_at", kExe);
  commit(gettid_raw());
  demo_store_at(address);
}

static void sp_in_guard_body(Worker*) {
  uint64_t low = 0, guard = 0;
  own_stack(&low, &guard);
  const uint64_t target = low - (guard >= 0x1000 ? 0x800 : guard / 2);
  oracle_signal_fault(SIGSEGV, SEGV_ACCERR, target);
  oracle_frame("demo_sp_store", kExe);
  commit(gettid_raw());
  demo_sp_store(target);
}

// stack-fault other-guard|sp-in-guard|below-stack|main-overflow: the faults that the cause line
// tells apart. A store into another thread's guard page (no overflow of the crashed thread's
// stack); a frame that moved sp into its own guard page and stores there (an overflow); on the main
// thread, a store half a megabyte below [stack] where the stack cannot grow, its sp high above
// (no overflow); the main thread recursing into its stack limit (an overflow).
DEMO_FRAME int scenario_stack_fault(int argc, char** argv) {
  const std::string kind = argc > 0 ? argv[0] : "";
  const uint64_t page = (uint64_t)sysconf(_SC_PAGESIZE);
  if (kind == "other-guard") {
    start_thread(victim_main, nullptr, 256 * 1024);
    while (__atomic_load_n(&g_victim_stack_low, __ATOMIC_SEQ_CST) == 0) sleep_ms(1);
    if (__atomic_load_n(&g_victim_guard, __ATOMIC_SEQ_CST) < 0x10) return 2;
    run_on_thread("wild-store", 5, wild_store_body);
  } else if (kind == "sp-in-guard") {
    Worker w = {};
    snprintf(w.name, sizeof(w.name), "sp-in-guard");
    w.body = sp_in_guard_body;
    pthread_t t = start_thread(worker_main, &w, 256 * 1024);
    pthread_join(t, nullptr);
  } else if (kind == "below-stack") {
    const auto stacks = own_maps_with("[stack]");
    if (stacks.size() != 1) return 2;
    const uint64_t bottom = stacks[0].first;
    // An accessible page 1.25 MiB below the stack: the kernel keeps a 1 MiB gap below a growing
    // stack, so the stack cannot grow down to the store.
    void* fence = mmap(reinterpret_cast<void*>(bottom - 0x140000 - page), page, PROT_READ,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (fence == MAP_FAILED) return 2;
    const uint64_t address = bottom - 0x80000;
    oracle_signal_fault(SIGSEGV, SEGV_MAPERR, address);
    oracle_frame("demo_store_at", kExe);
    oracle_frame("scenario_stack_fault", kExe);
    commit(gettid_raw());
    demo_store_at(address);
  } else if (kind == "main-overflow") {
    struct rlimit limit = {1024 * 1024, 1024 * 1024};
    setrlimit(RLIMIT_STACK, &limit);
    oracle_addf("signal", "%d", SIGSEGV);
    oracle_frame("demo_overflow", kExe);
    commit(gettid_raw());
    demo_sink = (int)demo_overflow(0);
  } else {
    fprintf(stderr, "sovrek_demo: stack-fault other-guard|sp-in-guard|below-stack|main-overflow\n");
    return 2;
  }
  return 1;
}

struct Scenario {
  const char* name;
  const char* args;
  int (*run)(int argc, char** argv);
  int api_level;  // used when SOVREK_API_LEVEL is not set; 0: the handler's default
  bool install_handler;
};

static const Scenario kScenarios[] = {
    {"null-write-worker", "", scenario_null_write_worker, 0, true},
    {"abort-message-legacy", "[long]", scenario_abort_message_legacy, 28, true},
    {"lib-crash", "", scenario_lib_crash, 0, true},
    {"chain", "", scenario_chain, 0, true},
    {"signal-handler-crash", "", scenario_signal_handler_crash, 0, true},
    {"stripped-debugdata", "", scenario_stripped_debugdata, 0, true},
    {"debug-frame-only", "", scenario_debug_frame_only, 0, true},
    {"leaf-no-cfi", "", scenario_leaf_no_cfi, 0, true},
    {"anon-exec", "", scenario_anon_exec, 0, true},
    {"deleted-lib", "[separate]", scenario_deleted_lib, 0, true},
    {"deep-recursion", "[depth=400] [threads=0] [maps=0] [spin_depth=0]", scenario_deep_recursion, 0, true},
    {"pac", "", scenario_pac, 0, true},
    {"many-threads", "[N=200]", scenario_many_threads, 0, true},
    {"thread-exit-race", "", scenario_thread_exit_race, 0, true},
    {"many-maps", "[N=10000]", scenario_many_maps, 0, true},
    {"fds", "", scenario_fds, 0, true},
    {"hostile-names", "", scenario_hostile_names, 0, true},
    {"leader-exit", "", scenario_leader_exit, 0, true},
    {"hostile-stack", "IMAGE [maps=2600]", scenario_hostile_stack, 0, true},
    {"abort-plain", "", scenario_abort_plain, 0, true},
    {"kill-user", "", scenario_kill_user, 0, true},
    {"double-crash", "", scenario_double_crash, 0, true},
    {"stack-overflow", "", scenario_stack_overflow, 0, true},
    {"frame-records", "", scenario_frame_records, 0, true},
    {"call-heap", "", scenario_call_heap, 0, true},
    {"blocked-threads", "[held]", scenario_blocked_threads, 0, true},
    {"memory-near", "", scenario_memory_near, 0, true},
    {"fault-at", "map|gap|below|above", scenario_fault_at, 0, true},
    {"stack-fault", "other-guard|sp-in-guard|below-stack|main-overflow", scenario_stack_fault, 0, true},
    {"wait-for-dump", "[spin|stop]", scenario_wait_for_dump, 0, false},
};

static void usage() {
  fprintf(stderr, "usage: sovrek_demo <scenario> [args]\nscenarios:\n");
  for (const Scenario& s : kScenarios) fprintf(stderr, "  %s %s\n", s.name, s.args);
}

static std::string exe_dir() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return ".";
  path[n] = '\0';
  char* slash = strrchr(path, '/');
  if (!slash) return ".";
  *slash = '\0';
  return path;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    usage();
    return 2;
  }
  const Scenario* s = nullptr;
  for (const Scenario& c : kScenarios) {
    if (strcmp(c.name, argv[1]) == 0) s = &c;
  }
  if (!s) {
    fprintf(stderr, "sovrek_demo: unknown scenario '%s'\n", argv[1]);
    usage();
    return 2;
  }
  g_scenario = s->name;
  const char* lib_dir = getenv("SOVREK_DEMO_LIBDIR");
  g_lib_dir = lib_dir && *lib_dir ? lib_dir : exe_dir();
  const char* out = getenv("SOVREK_OUT_DIR");
  char cwd[PATH_MAX];
  oracle_set_out_dir(out && *out ? out : (getcwd(cwd, sizeof(cwd)) ? cwd : "."));

  // Runs the scenario as an ordinary user, as an app runs: without CAP_SYS_PTRACE, so Yama's
  // rules apply to the dumper and the hook. Kept dumpable so the same user may attach at all.
  if (const char* uid_text = getenv("SOVREK_DEMO_UID")) {
    uid_t uid = (uid_t)atoi(uid_text);
    if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0 ||
        prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0) {
      perror("sovrek_demo: dropping to SOVREK_DEMO_UID");
      return 2;
    }
  }
  // Apps that do not care for their children ignore SIGCHLD; the handler must still wait.
  if (getenv("SOVREK_DEMO_IGNORE_SIGCHLD")) signal(SIGCHLD, SIG_IGN);
  if (s->api_level != 0) setenv("SOVREK_API_LEVEL", std::to_string(s->api_level).c_str(), 0);
  if (s->install_handler) {
    SovrekHandlerConfig config;
    sovrek_handler_config_from_env(&config);
    if (sovrek_handler_install(&config) != 0) {
      perror("sovrek_demo: installing the crash handler");
      return 2;
    }
    oracle_addf("api_level", "%d", config.api_level);
  }
  int rc = s->run(argc - 2, argv + 2);
  if (rc == 1) fprintf(stderr, "sovrek_demo: scenario '%s' did not crash\n", s->name);
  return rc == 0 ? 0 : (rc == 1 ? 3 : rc);
}
