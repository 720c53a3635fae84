// Seeds of the record's log tail fuzzer, cut from the logger's own ring: written by the logger
// (a few lines; a ring gone round from four threads; a line stalled half way; texts the ring cuts
// and the section escapes), then forged the ways a hostile process could (huge counts, indices
// past the end, texts without terminators, a ring cut short).
//
// Usage: make_ring_seeds DIRECTORY
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "LogRing.h"
#include "ZelkLog.h"

namespace {

std::string g_dir;

void write_seed(const char* name, const void* bytes, size_t size) {
  const std::string path = g_dir + "/" + name;
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr || fwrite(bytes, 1, size, f) != size || fclose(f) != 0) {
    fprintf(stderr, "make_ring_seeds: cannot write %s\n", path.c_str());
    exit(1);
  }
}

void write_ring(const char* name, const ZelkLogRing& ring) { write_seed(name, &ring, sizeof ring); }

void put32(ZelkLogRing* ring, size_t at, uint32_t value) {
  memcpy(reinterpret_cast<uint8_t*>(ring) + at, &value, sizeof value);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: make_ring_seeds DIRECTORY\n");
    return 2;
  }
  g_dir = argv[1];
  ZelkLog::setLogLevel(5);
  ZelkLog::setLogWriteType(static_cast<WRITETYPE>(7));  // the ring alone

  ZelkLog::log(3, "net", "connected to %s", "10.0.0.1:443");
  ZelkLog::log(2, "db", "slow query: %d ms", 1200);
  ZelkLog::log(1, "crash", "about to fail");
  write_ring("real_three_lines", zelklog_ring);

  ZelkLog::log(4, "ctl\n\033[1m", "tab\there\r\nnew line\x7f and a NUL-free %s", "tail");
  ZelkLog::log(5, std::string(40, 'T').c_str(), "%s", std::string(600, 'M').c_str());
  write_ring("real_escapes_and_cuts", zelklog_ring);

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int n = 0; n < 50; ++n) ZelkLog::log(1 + n % 5, "worker", "thread %d line %d", t, n);
    });
  }
  for (auto& thread : threads) thread.join();
  write_ring("real_wrapped", zelklog_ring);

  // A writer stopped between its claim and its commit, as a crash can leave one.
  uint64_t ticket;
  ZelkLogRingSlot* stalled = zelklog_ring_begin(&zelklog_ring, &ticket);
  if (stalled != nullptr) memcpy(stalled->message, "half writ", 9);
  write_ring("real_mid_write", zelklog_ring);
  if (stalled != nullptr) zelklog_ring_commit(stalled, ticket);

  static ZelkLogRing forged;
  forged = zelklog_ring;
  put32(&forged, offsetof(ZelkLogRingHeader, slot_count), 0xffffffffu);
  write_ring("forged_huge_count", forged);
  forged = zelklog_ring;
  put32(&forged, offsetof(ZelkLogRingHeader, slot_size), 0x80000000u);
  write_ring("forged_slot_size_overflow", forged);
  forged = zelklog_ring;
  put32(&forged, offsetof(ZelkLogRingHeader, header_size), sizeof(ZelkLogRing) - 100);
  write_ring("forged_index_past_end", forged);
  forged = zelklog_ring;
  forged.header.next_ticket = UINT64_MAX;
  for (ZelkLogRingSlot& slot : forged.slots) {
    if ((slot.sequence & 2) != 0) {
      memset(slot.tag, 'A', sizeof slot.tag);
    } else {
      memset(slot.message, '\n', sizeof slot.message - 1);
      slot.message[sizeof slot.message - 1] = '\0';
    }
  }
  write_ring("forged_no_terminators_control_bytes", forged);
  write_seed("forged_cut_short", &zelklog_ring, sizeof(ZelkLogRing) / 2);
  return 0;
}
