// A forked, multi-threaded child that stands in for a crashed process: its threads publish their
// tids, and some spin with known values in callee-saved registers so that register reads can be
// checked against what the threads themselves hold.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <vector>

namespace family {

constexpr int MAX_PUBLISHED = 1100;

struct Shared {
  std::atomic<int> ready;
  int32_t tids[MAX_PUBLISHED];
  uint64_t tags[MAX_PUBLISHED];  // 0: the thread does not hold known register values
  char names[MAX_PUBLISHED][16];
};

inline uint64_t tag_for(int index) { return 0x5a00000000000000ull | (uint64_t)(index + 1) << 16; }

inline Shared* g_shared = nullptr;
struct Start {
  int index;
  bool spin;
};

[[noreturn]] inline void spin_with_tag(uint64_t tag) {
#if defined(__x86_64__)
  asm volatile(
      "mov %0, %%r12\n"
      "lea 1(%0), %%r13\n"
      "lea 2(%0), %%r14\n"
      "lea 3(%0), %%r15\n"
      "1: jmp 1b\n" ::"r"(tag)
      : "r12", "r13", "r14", "r15");
#elif defined(__aarch64__)
  asm volatile(
      "mov x19, %0\n"
      "add x20, %0, #1\n"
      "add x21, %0, #2\n"
      "add x22, %0, #3\n"
      "add x23, %0, #4\n"
      "add x24, %0, #5\n"
      "add x25, %0, #6\n"
      "add x26, %0, #7\n"
      "add x27, %0, #8\n"
      "add x28, %0, #9\n"
      "1: b 1b\n" ::"r"(tag)
      : "x19", "x20", "x21", "x22", "x23", "x24", "x25", "x26", "x27", "x28");
#endif
  for (;;) pause();
}

// Index of the stack pointer in the kernel's NT_PRSTATUS register set.
#if defined(__x86_64__)
constexpr int SP_INDEX = 19;
#else
constexpr int SP_INDEX = 31;
#endif

// Published register values of a spinning thread: (register index in the regset, value) pairs.
inline std::vector<std::pair<int, uint64_t>> expected_registers(uint64_t tag) {
#if defined(__x86_64__)
  // user_regs_struct begins r15, r14, r13, r12.
  return {{0, tag + 3}, {1, tag + 2}, {2, tag + 1}, {3, tag}};
#elif defined(__aarch64__)
  std::vector<std::pair<int, uint64_t>> out;
  for (int i = 0; i < 10; i++) out.push_back({19 + i, tag + i});
  return out;
#else
  return {};
#endif
}

inline void publish(int index, uint64_t tag, const char* name) {
  g_shared->tids[index] = (int32_t)syscall(SYS_gettid);
  g_shared->tags[index] = tag;
  snprintf(g_shared->names[index], sizeof g_shared->names[index], "%s", name);
  prctl(PR_SET_NAME, g_shared->names[index]);
  g_shared->ready.fetch_add(1);
}

inline void* thread_main(void* arg) {
  Start* start = (Start*)arg;
  char name[16];
  snprintf(name, sizeof name, "%s-%d", start->spin ? "spin" : "nap", start->index);
  uint64_t tag = start->spin ? tag_for(start->index) : 0;
  publish(start->index, tag, name);
  if (start->spin) spin_with_tag(tag);
  for (;;) pause();
}

inline void* churn_main(void*) {
  for (;;) {
    pthread_t t;
    if (pthread_create(&t, nullptr, [](void*) -> void* { return nullptr; }, nullptr) == 0) {
      pthread_join(t, nullptr);
    }
  }
}

struct Family {
  pid_t pid = -1;
  Shared* shared = nullptr;
  int expected = 0;

  // Threads 1..spinners spin, the next sleepers sleep; index 0 is the main thread ("famroot").
  Family(int spinners, int sleepers, bool churn) {
    shared = (Shared*)mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                           -1, 0);
    if (shared == MAP_FAILED) {
      shared = nullptr;
      return;
    }
    memset((void*)shared, 0, sizeof(Shared));
    expected = 1 + spinners + sleepers;
    pid = fork();
    if (pid == 0) {
      g_shared = shared;
      publish(0, 0, "famroot");
      static Start starts[MAX_PUBLISHED];
      for (int i = 1; i < expected && i < MAX_PUBLISHED; i++) {
        starts[i] = {i, i <= spinners};
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, 64 * 1024);
        pthread_t t;
        if (pthread_create(&t, &attr, thread_main, &starts[i]) != 0) _exit(3);
      }
      if (churn) {
        for (int i = 0; i < 2; i++) {
          pthread_t t;
          pthread_create(&t, nullptr, churn_main, nullptr);
        }
      }
      for (;;) pause();
    }
  }
  bool wait_ready() const {
    if (pid <= 0 || shared == nullptr) return false;
    for (int i = 0; i < 2000; i++) {
      if (shared->ready.load() == expected) return true;
      struct timespec ts = {0, 5 * 1000 * 1000};
      nanosleep(&ts, nullptr);
    }
    return false;
  }
  int index_of(int32_t tid) const {
    for (int i = 0; i < expected; i++) {
      if (shared->tids[i] == tid) return i;
    }
    return -1;
  }
  ~Family() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      // Threads that this process still traces report their deaths first; the leader only after.
      for (;;) {
        pid_t got = waitpid(-1, nullptr, __WALL);
        if (got == pid || got < 0) break;
      }
    }
    if (shared != nullptr) munmap(shared, sizeof(Shared));
  }
};

// TracerPid of a thread from /proc/PID/task/TID/status; -1 when it cannot be read.
inline int tracer_of(pid_t pid, int32_t tid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("TracerPid:", 0) == 0) return std::stoi(line.substr(10));
  }
  return -1;
}

}  // namespace family
