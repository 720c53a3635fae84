// The log tail ring from many threads at once, built with ThreadSanitizer: writers share slots as
// the ring goes round thousands of times, with no lock; the slot protocol must make that free of
// data races, and every complete slot must hold one line whole (its tag, message and tid from the
// same call).
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "LogRing.h"
#include "ZelkLog.h"

namespace {

constexpr int WRITERS = 8;
constexpr int LINES = 20000;

}  // namespace

int main() {
  ZelkLog::setLogLevel(5);
  // No channel: the ring is all the work, so the writers meet in its slots as often as they can.
  ZelkLog::setLogWriteType(static_cast<WRITETYPE>(7));
  const uint64_t first = __atomic_load_n(&zelklog_ring.header.next_ticket, __ATOMIC_ACQUIRE);
  std::atomic<int32_t> tids[WRITERS];
  std::vector<std::thread> writers;
  for (int w = 0; w < WRITERS; ++w) {
    writers.emplace_back([w, &tids] {
      tids[w].store(gettid());
      char tag[16];
      snprintf(tag, sizeof tag, "w%d", w);
      for (int n = 0; n < LINES; ++n) ZelkLog::log(3, tag, "writer %d line %d", w, n);
    });
  }
  for (auto& t : writers) t.join();

  int failed = 0;
  const uint64_t end = __atomic_load_n(&zelklog_ring.header.next_ticket, __ATOMIC_ACQUIRE);
  if (end - first != static_cast<uint64_t>(WRITERS) * LINES) {
    printf("FAIL %llu tickets for %d lines\n", static_cast<unsigned long long>(end - first),
           WRITERS * LINES);
    ++failed;
  }
  int complete = 0;
  for (const ZelkLogRingSlot& slot : zelklog_ring.slots) {
    const uint64_t sequence = __atomic_load_n(&slot.sequence, __ATOMIC_ACQUIRE);
    if (sequence == 0 || (sequence & 1) != 0) {
      printf("FAIL slot with sequence %llu after every writer has finished\n",
             static_cast<unsigned long long>(sequence));
      ++failed;
      continue;
    }
    int writer = -1, line = -1, tag_writer = -2;
    if (sscanf(slot.message, "writer %d line %d", &writer, &line) != 2 ||
        sscanf(slot.tag, "w%d", &tag_writer) != 1 || writer != tag_writer || writer < 0 ||
        writer >= WRITERS || slot.tid != tids[writer].load() || slot.priority != 4) {
      printf("FAIL mixed slot: tag '%s', message '%s', tid %d\n", slot.tag, slot.message, slot.tid);
      ++failed;
      continue;
    }
    ++complete;
  }
  printf("%d complete slots; %s\n", complete, failed == 0 ? "passed" : "failed");
  return failed == 0 ? 0 : 1;
}
