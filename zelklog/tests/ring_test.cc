// The log tail ring: which lines it keeps and how, its order against the file, the slot protocol
// with a writer stalled half way, and the caller ids across fork.
#include <android/log.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "LogRing.h"
#include "ZelkLog.h"
#include "tests/logger_fixture.h"
#include "tests/ring_access.h"

namespace {

struct RingLine {
  uint64_t ticket;
  uint64_t time_ms;
  int32_t pid, tid;
  int priority;
  std::string tag, message;
};

// The complete line of a ticket, read as a reader in another process would: by the sequence word.
bool line_of(const ZelkLogRing& ring, uint64_t ticket, RingLine* out) {
  const ZelkLogRingSlot& slot = ring.slots[ticket % ZELKLOG_RING_SLOTS];
  if (__atomic_load_n(&slot.sequence, __ATOMIC_ACQUIRE) != 2 * ticket + 2) return false;
  *out = RingLine{ticket,
                  slot.time_ms,
                  slot.pid,
                  slot.tid,
                  slot.priority,
                  std::string(slot.tag, strnlen(slot.tag, sizeof slot.tag)),
                  std::string(slot.message, strnlen(slot.message, sizeof slot.message))};
  return true;
}

uint64_t tickets(const ZelkLogRing& ring) {
  return __atomic_load_n(&ring.header.next_ticket, __ATOMIC_ACQUIRE);
}

std::vector<std::string> file_lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A forked child of the test: its pid and the values it wrote back before it exited with 0.
template <typename Values>
struct ForkedChild {
  pid_t pid = -1;
  bool exited_with_values = false;
  Values values{};
};

// Runs body in a forked child, which hands its result back through a pipe.
template <typename Body>
ForkedChild<decltype(std::declval<Body>()())> run_in_forked_child(Body body) {
  ForkedChild<decltype(body())> child;
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return child;
  child.pid = fork();
  if (child.pid == 0) {
    const auto values = body();
    _exit(write(pipe_fds[1], &values, sizeof values) == sizeof values ? 0 : 2);
  }
  close(pipe_fds[1]);
  const bool read_all = child.pid > 0 && read(pipe_fds[0], &child.values, sizeof child.values) ==
                                             static_cast<ssize_t>(sizeof child.values);
  close(pipe_fds[0]);
  int status = -1;
  const bool exited = child.pid > 0 && waitpid(child.pid, &status, 0) == child.pid;
  child.exited_with_values = read_all && exited && status == 0;
  return child;
}

// liblog's own filter keeps the Android-log channel's cases quiet; the ring sees them all.
class ZelkLogRingTest : public LoggerFileTest {
 protected:
  ZelkLogRingTest() : LoggerFileTest(ANDROID_LOG_SILENT) {}
};

TEST_F(ZelkLogRingTest, HeaderNamesTheLayout) {
  const ZelkLogRingHeader& h = zelklog_ring.header;
  EXPECT_EQ(0, memcmp(&h.magic, "ZELKRING", 8));
  EXPECT_EQ(1u, h.version);
  // The sizes a reader needs to walk the slots; the layout itself is pinned by static_asserts.
  EXPECT_EQ(64u, h.header_size);
  EXPECT_EQ(64u, h.slot_count);
  EXPECT_EQ(512u, h.slot_size);
  EXPECT_EQ(32u, h.tag_size);
  EXPECT_EQ(448u, h.message_size);
}

// Every line that passes the level filter, whatever the channels do with it, and nothing else.
TEST_F(ZelkLogRingTest, KeepsTheLinesThatPassTheLevelFilter) {
  const std::string long_tag(40, 't'), long_message(1000, 'm');
  struct Case {
    const char* name;
    int type;          // WRITETYPE
    const char* path;  // "" keeps the fixture's file
    int level;         // the setting
    int line_level;
    const char* tag;
    const char* message;
    int length;
    bool kept;
    int priority;
    std::string tag_kept, message_kept;
  };
  const Case cases[] = {
      {"file", WRITE_FILE, "", 5, 1, "net", "up", 0, true, 6, "net", "up"},
      {"android log only", WRITE_MEMORY, "", 5, 2, "net", "warn", 0, true, 5, "net", "warn"},
      {"both", WRITE_BOTH, "", 5, 3, "net", "info", 0, true, 4, "net", "info"},
      {"no channel", 7, "", 5, 4, "net", "debug", 0, true, 3, "net", "debug"},
      {"no path", WRITE_FILE, nullptr, 5, 5, "net", "verbose", 0, true, 2, "net", "verbose"},
      {"unopenable path", WRITE_FILE, "/nonexistent/dir/x.log", 5, 1, "a", "b", 0, true, 6, "a",
       "b"},
      {"above the level", WRITE_FILE, "", 3, 4, "net", "debug", 0, false, 0, "", ""},
      {"level 0 passes, no priority", WRITE_FILE, "", 3, 0, "z", "zero", 0, true, 0, "z", "zero"},
      {"raw bytes up to length", WRITE_FILE, "", 5, 3, "raw", "abcdefgh", 5, true, 4, "raw",
       "abcde"},
      {"raw bytes up to a NUL", WRITE_FILE, "", 5, 3, "raw", "a\0bc", 4, true, 4, "raw", "a"},
      {"null texts", WRITE_FILE, "", 5, 3, nullptr, nullptr, 0, true, 4, "(null)", "(null)"},
      {"null raw message", WRITE_FILE, "", 5, 3, "raw", nullptr, 7, true, 4, "raw", ""},
      {"long texts cut", WRITE_FILE, "", 5, 3, long_tag.c_str(), long_message.c_str(), 0, true, 4,
       long_tag.substr(0, 31), long_message.substr(0, 447)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZelkLog::setLogWriteType(static_cast<WRITETYPE>(c.type));
    ZelkLog::setLogLevel(c.level);
    ZelkLog::setLogDestPath(c.path == nullptr   ? nullptr
                            : c.path[0] != '\0' ? c.path
                                                : path_.c_str());
    const uint64_t before_tickets = tickets(zelklog_ring);
    const uint64_t before = now_ms();
    ZelkLog::writeLog("X", c.line_level, c.tag, c.message, c.length);
    const uint64_t after = now_ms();
    if (!c.kept) {
      EXPECT_EQ(before_tickets, tickets(zelklog_ring));
      continue;
    }
    ASSERT_EQ(before_tickets + 1, tickets(zelklog_ring));
    RingLine line;
    ASSERT_TRUE(line_of(zelklog_ring, before_tickets, &line));
    EXPECT_EQ(c.priority, line.priority);
    EXPECT_EQ(c.tag_kept, line.tag);
    EXPECT_EQ(c.message_kept, line.message);
    EXPECT_EQ(getpid(), line.pid);
    EXPECT_EQ(gettid(), line.tid);
    EXPECT_GE(line.time_ms, before);
    EXPECT_LE(line.time_ms, after);
  }
}

// Lines to the file enter the ring under the file's lock: from many threads at once, the ring's
// lines in ticket order are the file's last lines in the file's order.
TEST_F(ZelkLogRingTest, RingOrderIsTheFileOrder) {
  constexpr int THREADS = 8, LINES = 200;
  const uint64_t first = tickets(zelklog_ring);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([t] {
      for (int n = 0; n < LINES; ++n) ZelkLog::log(3, "order", "thread %d line %d", t, n);
    });
  }
  for (auto& thread : threads) thread.join();
  const uint64_t end = tickets(zelklog_ring);
  ASSERT_EQ(first + THREADS * LINES, end);
  const std::vector<std::string> file = file_lines(path_);
  ASSERT_EQ(static_cast<size_t>(THREADS * LINES), file.size());
  for (uint64_t ticket = end - ZELKLOG_RING_SLOTS; ticket < end; ++ticket) {
    RingLine line;
    ASSERT_TRUE(line_of(zelklog_ring, ticket, &line)) << ticket;
    const std::string& in_file = file[file.size() - (end - ticket)];
    EXPECT_EQ(" I/ order " + line.message, in_file.substr(25)) << ticket;
  }
}

// A writer stalled between claiming its slot and completing it keeps the slot: a writer whose
// ticket comes round to it leaves its line out instead of mixing two lines in one slot, and a
// stalled older writer never replaces a newer line.
TEST(ZelkLogRingSlots, AStalledWriterKeepsItsSlot) {
  auto ring = std::make_unique<ZelkLogRing>();
  zelklog_ring_init(ring.get());
  const ZelkLogRingLine line = {1, 4, "t", "m", SIZE_MAX};

  uint64_t stalled_ticket;
  ZelkLogRingSlot* stalled = zelklog_ring_begin(ring.get(), &stalled_ticket);
  ASSERT_NE(nullptr, stalled);
  EXPECT_EQ(0u, stalled_ticket);
  EXPECT_EQ(1u, stalled->sequence);  // being written: a reader drops it
  for (uint32_t n = 1; n < ZELKLOG_RING_SLOTS; ++n) zelklog_ring_record(ring.get(), line);
  uint64_t ticket;
  EXPECT_EQ(nullptr, zelklog_ring_begin(ring.get(), &ticket));  // ticket 64: slot 0 is held
  EXPECT_EQ(ZELKLOG_RING_SLOTS, ticket);
  EXPECT_EQ(1u, stalled->sequence);
  zelklog_ring_commit(stalled, stalled_ticket);
  EXPECT_EQ(2u, stalled->sequence);
  // Ticket 128 finds slot 0 free again.
  for (uint32_t n = 1; n < ZELKLOG_RING_SLOTS; ++n) zelklog_ring_record(ring.get(), line);
  ZelkLogRingSlot* next = zelklog_ring_begin(ring.get(), &ticket);
  EXPECT_EQ(2u * ZELKLOG_RING_SLOTS, ticket);
  ASSERT_EQ(stalled, next);
  zelklog_ring_commit(next, ticket);

  // An older writer that only now gets to a slot a newer line already holds.
  ring->header.next_ticket = ZELKLOG_RING_SLOTS;  // its ticket: 64, slot 0, which holds 128
  EXPECT_EQ(nullptr, zelklog_ring_begin(ring.get(), &ticket));
  EXPECT_EQ(2u * (2 * ZELKLOG_RING_SLOTS) + 2, next->sequence);
}

// The ids are kept per thread and process; a forked child must not report its parent's.
TEST_F(ZelkLogRingTest, ForkedChildLogsItsOwnIds) {
  ZelkLog::setLogWriteType(static_cast<WRITETYPE>(7));
  ZelkLog::log(3, "fork", "parent");  // the parent's ids are known from here on
  const auto child = run_in_forked_child([] {
    const uint64_t ticket = tickets(zelklog_ring);
    ZelkLog::log(3, "fork", "child");
    RingLine line{};
    const bool found = line_of(zelklog_ring, ticket, &line);
    return std::array<int32_t, 3>{found, line.pid, line.tid};
  });
  ASSERT_TRUE(child.exited_with_values);
  EXPECT_EQ(1, child.values[0]);
  EXPECT_EQ(child.pid, child.values[1]);
  EXPECT_EQ(child.pid, child.values[2]);  // the child's only thread
}

// A forked child starts with the forking thread alone: a slot that another thread was writing at
// the fork has no writer left to complete it there, and the child's own lines must still get it.
TEST_F(ZelkLogRingTest, ForkedChildGetsTheSlotOfAWriterLeftBehind) {
  ZelkLog::setLogWriteType(static_cast<WRITETYPE>(7));
  std::promise<bool> held;
  std::promise<void> release;
  std::thread writer([&held, released = release.get_future()]() mutable {
    uint64_t ticket;
    ZelkLogRingSlot* slot = zelklog_ring_begin(&zelklog_ring, &ticket);
    held.set_value(slot != nullptr);
    released.wait();
    if (slot != nullptr) zelklog_ring_commit(slot, ticket);
  });
  const bool claimed = held.get_future().get();
  ForkedChild<uint32_t> child;
  if (claimed) {
    child = run_in_forked_child([] {
      // One turn of the ring: every slot, the held one included, gets a line of the child.
      const uint64_t first = tickets(zelklog_ring);
      for (uint32_t n = 0; n < ZELKLOG_RING_SLOTS; ++n) ZelkLog::log(3, "fork", "child %u", n);
      uint32_t complete = 0;
      RingLine line;
      for (uint64_t t = first; t < first + ZELKLOG_RING_SLOTS; ++t) {
        complete += line_of(zelklog_ring, t, &line) ? 1 : 0;
      }
      return complete;
    });
  }
  release.set_value();
  writer.join();
  ASSERT_TRUE(claimed);
  ASSERT_TRUE(child.exited_with_values);
  EXPECT_EQ(ZELKLOG_RING_SLOTS, child.values);
}

}  // namespace
