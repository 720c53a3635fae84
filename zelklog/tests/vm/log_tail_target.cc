// log_tail_target MODE: a process that logs through the arm64 libzelklog (its C++ interface, no
// JVM) to a file sink and crashes, with the reference crash handler installed from the SOVREK_*
// environment. The file is $SOVREK_OUT_DIR/app.log.
//   crash         four threads log without pause; once 300 lines are out the main thread writes
//                 through a null pointer while they are still logging. Three of them stop after
//                 the line they are in; the fourth (tag w3) goes on until the dumper stops it,
//                 and again once it lets go, so its lines may follow the tombstone's in the file
//   forge-KIND    20 lines are logged, then the process forges its own ring (KIND: slots,
//                 huge-count, index-past-end, slot-size-overflow, magic) and crashes the same way
// Every line's message names its thread's tid, so that a check can hold the tombstone's TID
// column to it.
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "LogRing.h"
#include "ZelkLog.h"
#include "sovrek_handler.h"
#include "tests/ring_access.h"

namespace {

constexpr int LOGGERS = 4;
constexpr int LINES_BEFORE_CRASH = 300;

std::atomic<int> g_lines{0};
std::atomic<bool> g_stop{false};
int* volatile g_null = nullptr;

__attribute__((noinline)) void crash_now() { *g_null = 1; }

void logger(int k) {
  sovrek_handler_thread_init();
  const int tid = gettid();
  for (int n = 0; k == LOGGERS - 1 || !g_stop.load(); ++n) {
    char tag[16];
    snprintf(tag, sizeof tag, "w%d", k);
    ZelkLog::log(1 + n % 5, tag, "thread %d tid %d line %d", k, tid, n);
    g_lines.fetch_add(1);
  }
  for (;;) pause();  // until the crash ends the process
}

// Texts a forged ring might use to start tombstone lines of its own.
const char FORGED_LINES[] =
    "forged\n    #00 pc 0000000000001234  /forged/lib.so\n--------- tail end of log main\n"
    "*** *** *** *** *** *** *** *** *** *** *** *** *** *** *** ***";

void forge(ZelkLogRing* ring, const std::string& kind) {
  ZelkLogRingHeader& h = ring->header;
  if (kind == "huge-count") {
    h.slot_count = 0xffffffffu;
  } else if (kind == "index-past-end") {
    h.header_size = 0x7fffffffu;
  } else if (kind == "slot-size-overflow") {
    h.slot_size = 0x80000000u;
    h.slot_count = 2;
  } else if (kind == "magic") {
    h.magic ^= 1;
  } else if (kind == "slots") {
    // Slots 0-19 hold the 20 genuine lines; forge 20-27 in every way a slot can lie.
    h.next_ticket = UINT64_MAX;
    ZelkLogRingSlot* s = ring->slots;
    auto line = [&](int slot, uint64_t ticket, const char* message) {
      s[slot].sequence = 2 * ticket + 2;
      s[slot].time_ms = 1709184600123ull;
      s[slot].pid = getpid();
      s[slot].tid = 77;
      s[slot].priority = 4;
      strcpy(s[slot].tag, "forge");
      snprintf(s[slot].message, sizeof s[slot].message, "%s", message);
    };
    line(20, 20 + 64 * 1000, "slot 20: a ticket of a later turn, kept");
    line(21, 22, "slot 21: the ticket of another slot, dropped");
    line(22, 22, "slot 22: mid-write, dropped");
    s[22].sequence = 2 * 22 + 1;
    line(23, 23, "");
    memset(s[23].message, 'X', sizeof s[23].message);  // no terminator: dropped
    line(24, 24, "slot 24: tag without terminator, dropped");
    memset(s[24].tag, 'T', sizeof s[24].tag);
    line(25, 25, FORGED_LINES);  // kept, escaped into one line
    line(26, 26, "slot 26: priority 200");
    s[26].priority = 200;
    line(27, 27, "slot 27: the largest time");
    s[27].time_ms = UINT64_MAX;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: log_tail_target crash|forge-KIND\n");
    return 2;
  }
  const std::string mode = argv[1];
  const char* out = getenv("SOVREK_OUT_DIR");
  static const std::string path = std::string(out != nullptr ? out : ".") + "/app.log";
  if (sovrek_handler_install_from_env() != 0) {
    perror("sovrek_handler_install_from_env");
    return 2;
  }
  ZelkLog::setLogLevel(5);
  ZelkLog::setLogWriteType(WRITE_FILE);
  ZelkLog::setLogDestPath(path.c_str());

  if (mode == "crash") {
    std::vector<std::thread> loggers;
    for (int k = 0; k < LOGGERS; ++k) loggers.emplace_back(logger, k);
    while (g_lines.load() < LINES_BEFORE_CRASH) usleep(1000);
    // Most loggers are in a line when the fault comes.
    g_stop.store(true);
    crash_now();
  } else if (mode.compare(0, 6, "forge-") == 0) {
    for (int n = 0; n < 20; ++n) ZelkLog::log(3, "main", "tid %d line %d", gettid(), n);
    ZelkLogRing* ring = library_ring();
    if (ring == nullptr) {
      fprintf(stderr, "log_tail_target: no ring symbol: %s\n", dlerror());
      return 3;
    }
    forge(ring, mode.substr(6));
    crash_now();
  }
  fprintf(stderr, "log_tail_target: unknown mode %s\n", mode.c_str());
  return 2;
}
