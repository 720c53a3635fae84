// Byte sources and reads of another process's memory. The process reads run against this process
// (process_vm_readv needs no tracing for oneself) and against a forked child stopped under ptrace.
#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memory/memory.h"

namespace {

const uint64_t kPage = static_cast<uint64_t>(sysconf(_SC_PAGE_SIZE));

uint8_t scratch[16];

uint64_t addr_of(const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }

uint8_t pattern_byte(uint64_t i) { return static_cast<uint8_t>((i * 131 + 7) ^ (i >> 8)); }

// process_vm_readv and ptrace are missing under qemu-user: such tests skip there.
bool vm_readv_works() {
  char src = 'x', dst = 0;
  struct iovec local = {&dst, 1}, remote = {&src, 1};
  errno = 0;
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == 1;
}

// In the VM these calls must work: there SOVREK_REQUIRE_PTRACE turns a skip into a failure.
#define SKIP_UNLESS(cond, why)                        \
  if (!(cond)) {                                      \
    if (getenv("SOVREK_REQUIRE_PTRACE") != nullptr) { \
      FAIL() << why;                                  \
    } else {                                          \
      GTEST_SKIP() << why;                            \
    }                                                 \
  }

#define SKIP_WITHOUT_VM_READV() SKIP_UNLESS(vm_readv_works(), "process_vm_readv unavailable")

// An anonymous area of `pages` pages filled with the pattern; pages listed in `holes` are unmapped.
struct Area {
  uint8_t* base = nullptr;
  uint64_t pages = 0;
  Area(uint64_t n, std::vector<uint64_t> holes = {}) : pages(n) {
    void* p = mmap(nullptr, n * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    base = static_cast<uint8_t*>(p);
    for (uint64_t i = 0; i < n * kPage; i++) base[i] = pattern_byte(i);
    for (uint64_t h : holes) munmap(base + h * kPage, kPage);
  }
  ~Area() {
    if (base != nullptr) munmap(base, pages * kPage);
  }
  uint64_t at(uint64_t off) const { return addr_of(base) + off; }
};

class RemoteReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    remote_read_reset_method_for_testing();
    remote_window_drop();
  }
  void TearDown() override {
    remote_read_reset_method_for_testing();
    remote_window_drop();
  }
};

// ---- buffer, file and process sources ----

TEST(BufferMemory, ReadsAreBoundedBySize) {
  uint8_t* data = static_cast<uint8_t*>(malloc(16));
  for (int i = 0; i < 16; i++) data[i] = static_cast<uint8_t>(i + 1);
  MemorySource* source = buffer_memory_create(data, 16);
  ASSERT_NE(source, nullptr);
  struct Case {
    uint64_t offset, length, expected;
  } cases[] = {
      {0, 16, 16}, {0, 100, 16}, {15, 8, 1}, {16, 8, 0}, {17, 1, 0}, {~0ull, 1, 0}, {4, 0, 0}, {3, 5, 5},
  };
  for (const Case& c : cases) {
    uint8_t out[32];
    memset(out, 0xee, sizeof out);
    EXPECT_EQ(memory_read(source, c.offset, out, c.length), c.expected) << c.offset << "+" << c.length;
    for (uint64_t i = 0; i < c.expected; i++) EXPECT_EQ(out[i], c.offset + i + 1);
    EXPECT_EQ(out[c.expected], 0xee) << "wrote past the count";
  }
  EXPECT_TRUE(memory_read_exact(source, 8, scratch, 8));
  EXPECT_FALSE(memory_read_exact(source, 9, scratch, 8));
  source->ops->destroy(source);
  EXPECT_EQ(source->state, nullptr);
  memory_source_release(source);
  memory_source_release(nullptr);
}

class FileMemoryTest : public ::testing::Test {
 protected:
  std::string path_;
  void SetUp() override {
    char tmpl[] = "/tmp/sovrek_filemem_XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = tmpl;
  }
  void TearDown() override { unlink(path_.c_str()); }
  void write_file(uint64_t size) {
    std::vector<uint8_t> bytes(size);
    for (uint64_t i = 0; i < size; i++) bytes[i] = pattern_byte(i);
    int fd = open(path_.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), size), static_cast<ssize_t>(size));
    close(fd);
  }
  MemorySource* open_source() {
    MemorySource* source = file_memory_create();
    if (source == nullptr) return nullptr;
    FileMemory* file = file_memory_state(source);
    EXPECT_EQ(file->fd, -1);
    EXPECT_EQ(file->data, nullptr);
    file->fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(file->fd, 0);
    return source;
  }
};

TEST_F(FileMemoryTest, MapsRequestedRegionsWithinTheFile) {
  const uint64_t file_size = 3 * kPage + 100;
  write_file(file_size);
  struct Case {
    uint64_t size, offset, expect_size;
    StatusCode status;
  } cases[] = {
      {~0ull, 0, file_size, STATUS_OK},                       // all ones: to the end
      {~0ull, kPage + 5, file_size - kPage - 5, STATUS_OK},   // unaligned start
      {10, kPage + 5, 10, STATUS_OK},                         // a small window
      {5 * kPage, 2 * kPage - 1, kPage + 101, STATUS_OK},     // runs past the end: cut
      {~0ull - 3, kPage + 5, file_size - kPage - 5, STATUS_OK},  // size + delta overflows
      {1, file_size - 1, 1, STATUS_OK},                       // last byte
      {1, file_size, 0, STATUS_RANGE},                        // offset at the end
      {1, file_size + kPage, 0, STATUS_RANGE},                // past the end
      {1, ~0ull, 0, STATUS_RANGE},
  };
  MemorySource* source = open_source();
  ASSERT_NE(source, nullptr);
  FileMemory* file = file_memory_state(source);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " offset " << c.offset);
    ASSERT_EQ(file_memory_map(file, c.size, c.offset, file_size), c.status);
    EXPECT_EQ(file->size, c.expect_size);
    if (c.status != STATUS_OK) {
      EXPECT_EQ(file->data, nullptr);
      EXPECT_EQ(memory_read(source, 0, scratch, 4), 0u);
      continue;
    }
    EXPECT_EQ(file->page_delta, c.offset % kPage);
    std::vector<uint8_t> out(c.expect_size + 16, 0xee);
    EXPECT_EQ(memory_read(source, 0, out.data(), out.size()), c.expect_size);
    for (uint64_t i = 0; i < c.expect_size; i++) ASSERT_EQ(out[i], pattern_byte(c.offset + i)) << i;
    EXPECT_EQ(memory_read(source, c.expect_size, out.data(), 8), 0u);
    EXPECT_EQ(memory_read(source, c.expect_size - 1, out.data(), 8), 1u);
  }
  int fd = file->fd;
  memory_source_release(source);
  errno = 0;
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "destroy leaves the descriptor open";
  EXPECT_EQ(errno, EBADF);
}

TEST_F(FileMemoryTest, ZeroLengthFileMapsNothing) {
  write_file(0);
  MemorySource* source = open_source();
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(file_memory_map(file_memory_state(source), ~0ull, 0, 0), STATUS_RANGE);
  EXPECT_EQ(memory_read(source, 0, scratch, 4), 0u);
  memory_source_release(source);
}

// A file that shrank after its size was taken: the old size must not map pages past its end, whose
// access would kill the reader with SIGBUS.
TEST_F(FileMemoryTest, TruncatedFileIsCutToItsCurrentLength) {
  const uint64_t stale_size = 4 * kPage;
  write_file(stale_size);
  MemorySource* source = open_source();
  ASSERT_NE(source, nullptr);
  FileMemory* file = file_memory_state(source);
  ASSERT_EQ(truncate(path_.c_str(), kPage + 10), 0);
  ASSERT_EQ(file_memory_map(file, ~0ull, 8, stale_size), STATUS_OK);
  EXPECT_EQ(file->size, kPage + 2);
  std::vector<uint8_t> out(stale_size);
  EXPECT_EQ(memory_read(source, 0, out.data(), out.size()), kPage + 2);
  EXPECT_EQ(out[kPage + 1], pattern_byte(kPage + 9));
  EXPECT_EQ(file_memory_map(file, 16, 2 * kPage, stale_size), STATUS_RANGE);
  EXPECT_EQ(file->data, nullptr);
  file_memory_unmap(file);  // no mapping: nothing happens
  memory_source_release(source);
}

TEST_F(FileMemoryTest, MapFailureLeavesNoMapping) {
  write_file(100);
  MemorySource* source = file_memory_create();
  ASSERT_NE(source, nullptr);
  FileMemory* file = file_memory_state(source);
  EXPECT_EQ(file_memory_map(file, ~0ull, 0, 100), EBADF);  // no descriptor yet
  EXPECT_EQ(file->data, nullptr);
  EXPECT_EQ(memory_read(source, 0, scratch, 4), 0u);
  memory_source_release(source);
}

TEST(RemoteMemory, WindowBoundsAndOverflow) {
  SKIP_WITHOUT_VM_READV();
  remote_read_reset_method_for_testing();
  static const char text[] = "0123456789abcdef";
  MemorySource* source = remote_memory_create(getpid(), addr_of(text) + 2, 8);
  ASSERT_NE(source, nullptr);
  char out[16] = {};
  EXPECT_EQ(memory_read(source, 0, out, 16), 8u);
  EXPECT_EQ(std::string(out, 8), "23456789");
  EXPECT_EQ(memory_read(source, 7, out, 16), 1u);
  EXPECT_EQ(out[0], '9');
  EXPECT_EQ(memory_read(source, 8, out, 1), 0u);
  memory_source_release(source);
  // start + offset wraps: nothing is read, the process is not touched.
  remote_read_reset_method_for_testing();
  source = remote_memory_create(getpid(), ~0ull - 3, ~0ull);
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(memory_read(source, addr_of(text) + 4, out, 4), 0u);
  EXPECT_EQ(remote_read_method(), REMOTE_METHOD_NONE);
  memory_source_release(source);
  remote_read_reset_method_for_testing();
}

TEST(MemoryReadString, BoundsAndTermination) {
  const char bytes[] = "abc\0defgh";  // a NUL at 3, none after "defgh" up to the end of the space
  uint8_t* data = static_cast<uint8_t*>(malloc(9));
  memcpy(data, bytes, 9);
  MemorySource* source = buffer_memory_create(data, 9);
  ASSERT_NE(source, nullptr);
  struct Case {
    uint64_t offset, buffer_size, max_length;
    StatusCode status;
    const char* stored;
    uint64_t stored_length;
  } cases[] = {
      {0, 16, ~0ull, STATUS_OK, "abc", 4},
      {0, 4, ~0ull, STATUS_OK, "abc", 4},         // exactly room for the NUL
      {0, 3, ~0ull, STATUS_NO_SPACE, "abc", 3},   // no room for the NUL
      {0, 16, 2, STATUS_NO_SPACE, "ab", 2},       // the maximum is the tighter bound
      {0, 1, ~0ull, STATUS_NO_SPACE, "a", 1},
      {3, 1, ~0ull, STATUS_OK, "", 1},            // empty string in a 1-byte buffer
      {4, 16, ~0ull, STATUS_NO_DATA, "defgh", 5}, // the space ends before a NUL
      {9, 16, ~0ull, STATUS_NO_DATA, "", 0},
      {0, 0, ~0ull, STATUS_NO_SPACE, "", 0},
  };
  for (const Case& c : cases) {
    char buffer[16];
    memset(buffer, 0x7f, sizeof buffer);
    EXPECT_EQ(memory_read_string(source, c.offset, buffer, c.buffer_size, c.max_length), c.status)
        << c.offset << "/" << c.buffer_size << "/" << c.max_length;
    EXPECT_EQ(memcmp(buffer, c.stored, c.stored_length), 0);
    EXPECT_EQ(buffer[c.stored_length], 0x7f) << "stored past the bound";
  }
  memory_source_release(source);
}

// ---- process_vm_readv against this process ----

TEST_F(RemoteReadTest, VmReadsAcrossPagesAndBatches) {
  SKIP_WITHOUT_VM_READV();
  Area area(70);  // more than one 64-piece batch
  ASSERT_NE(area.base, nullptr);
  struct Case {
    uint64_t offset, length;
  } cases[] = {
      {0, 1}, {kPage - 3, 7}, {kPage - 1, 2 * kPage + 2}, {5, 64 * kPage}, {0, 70 * kPage},
      {kPage / 2, 69 * kPage}, {63 * kPage + 1, 2 * kPage},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out(c.length, 0);
    EXPECT_EQ(remote_read_vm(getpid(), area.at(c.offset), out.data(), c.length), c.length);
    EXPECT_EQ(memcmp(out.data(), area.base + c.offset, c.length), 0) << c.offset << "+" << c.length;
  }
}

// A hole must give the count up to the hole and leave the rest of the destination alone, in the
// first batch, in a later batch, and when the next batch would be readable again.
TEST_F(RemoteReadTest, VmStopsAtTheFirstHole) {
  SKIP_WITHOUT_VM_READV();
  struct Case {
    uint64_t hole_page, offset, length, expected;
  } cases[] = {
      {1, 0, 2 * kPage, kPage},                  // the second page gone
      {1, kPage - 5, 10, 5},
      {1, kPage, 10, 0},                         // starts in the hole
      {5, 0, 70 * kPage, 5 * kPage},             // hole in batch 1, batch 2 readable
      {66, 0, 70 * kPage, 66 * kPage},           // hole in batch 2
      {64, 3, 70 * kPage - 3, 64 * kPage - 3},   // hole right at the batch boundary
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "hole " << c.hole_page << " at " << c.offset);
    Area area(70, {c.hole_page});
    ASSERT_NE(area.base, nullptr);
    std::vector<uint8_t> out(c.length, 0xa5);
    ASSERT_EQ(remote_read_vm(getpid(), area.at(c.offset), out.data(), c.length), c.expected);
    EXPECT_EQ(memcmp(out.data(), area.base + c.offset, c.expected), 0);
    for (uint64_t i = c.expected; i < c.length; i++) ASSERT_EQ(out[i], 0xa5) << "byte " << i;
  }
}

// Spans read together give what each gives read on its own: whole spans, a span cut at a hole or
// a PROT_NONE page, spans in them, empty ones and one that wraps past the top; more spans than one
// call takes; before and after the method is settled.
TEST_F(RemoteReadTest, SpansReadAsEachOnItsOwn) {
  SKIP_WITHOUT_VM_READV();
  Area area(8, {3});
  ASSERT_NE(area.base, nullptr);
  ASSERT_EQ(mprotect(area.base + 5 * kPage, kPage, PROT_NONE), 0);
  struct Piece {
    uint64_t address, length;
  };
  const Piece pieces[] = {
      {area.at(0), 100},          {area.at(kPage - 8), 16},   {area.at(3 * kPage - 10), 30},
      {area.at(3 * kPage + 5), 8}, {area.at(6 * kPage), 0},    {area.at(5 * kPage - 4), 8},
      {area.at(5 * kPage + 1), 1}, {area.at(6 * kPage), kPage}, {UINT64_MAX - 3, 8},
      {area.at(7 * kPage + 9), 3},
  };
  for (const bool settled : {false, true}) {
    SCOPED_TRACE(settled ? "method settled" : "no method yet");
    remote_read_reset_method_for_testing();
    uint8_t probe;
    if (settled) {
      ASSERT_EQ(1u, remote_read(getpid(), area.at(0), &probe, 1));
    }
    std::vector<RemoteSpan> spans;
    std::vector<std::vector<uint8_t>> outs;
    for (size_t i = 0; i < 150; ++i) outs.emplace_back(kPage + 8, 0xa5);
    for (size_t i = 0; i < 150; ++i) {
      const Piece& p = pieces[i % (sizeof pieces / sizeof pieces[0])];
      spans.push_back(RemoteSpan{p.address, outs[i].data(), p.length, 12345});
    }
    remote_read_spans(getpid(), spans.data(), spans.size());
    EXPECT_EQ(REMOTE_METHOD_VM, remote_read_method());
    for (size_t i = 0; i < spans.size(); ++i) {
      SCOPED_TRACE(i);
      std::vector<uint8_t> alone(kPage + 8, 0xa5);
      const uint64_t expected = remote_read(getpid(), spans[i].address, alone.data(), spans[i].length);
      ASSERT_EQ(expected, spans[i].read);
      ASSERT_EQ(alone, outs[i]);  // the bytes read, and nothing written past them
    }
  }
}

TEST_F(RemoteReadTest, ProtNonePageIsAHole) {
  SKIP_WITHOUT_VM_READV();
  Area area(2);
  ASSERT_NE(area.base, nullptr);
  ASSERT_EQ(mprotect(area.base + kPage, kPage, PROT_NONE), 0);
  std::vector<uint8_t> out(2 * kPage);
  EXPECT_EQ(remote_read(getpid(), area.at(100), out.data(), out.size()), kPage - 100);
  EXPECT_EQ(remote_read_fully(getpid(), area.at(100), out.data(), out.size()), STATUS_NO_DATA);
  EXPECT_EQ(remote_read_fully(getpid(), area.at(100), out.data(), kPage - 100), STATUS_OK);
}

TEST_F(RemoteReadTest, EndOverflowing64BitsReadsNothing) {
  uint8_t out[64];
  struct Case {
    uint64_t address, length;
  } cases[] = {{~0ull - 7, 16}, {~0ull, 2}, {0xfffffffffffff000ull, 0x2000}, {1ull << 63, ~0ull}};
  for (const Case& c : cases) {
    // The destination is small: nothing may be copied, whatever the length says.
    EXPECT_EQ(remote_read_ptrace(getpid(), c.address, out, c.length), 0u);
    if (vm_readv_works()) {
      EXPECT_EQ(remote_read_vm(getpid(), c.address, out, c.length), 0u);
    }
    EXPECT_EQ(remote_read(getpid(), c.address, out, c.length), 0u);
  }
  EXPECT_EQ(remote_read_method(), REMOTE_METHOD_NONE);
}

TEST_F(RemoteReadTest, MethodIsDecidedByTheFirstReadThatYieldsBytes) {
  SKIP_WITHOUT_VM_READV();
  Area area(2, {1});
  ASSERT_NE(area.base, nullptr);
  uint8_t out[16];
  EXPECT_EQ(remote_read(getpid(), area.at(0), out, 0), 0u);
  EXPECT_EQ(remote_read_method(), REMOTE_METHOD_NONE);
  EXPECT_EQ(remote_read(getpid(), area.at(kPage), out, 16), 0u);  // the hole
  EXPECT_EQ(remote_read_method(), REMOTE_METHOD_NONE);
  EXPECT_EQ(remote_read(getpid(), area.at(8), out, 16), 16u);
  EXPECT_EQ(remote_read_method(), REMOTE_METHOD_VM);
  EXPECT_EQ(memcmp(out, area.base + 8, 16), 0);
}

// A read that lies wholly inside the window is the window's copy (so a change made since does not
// show); any other read, partly outside, past a hole that ended the load, of another pid or after
// a drop, reads the process.
TEST_F(RemoteReadTest, WindowServesOnlyWhatItHoldsWhole) {
  SKIP_WITHOUT_VM_READV();
  Area area(4, {3});
  ASSERT_NE(area.base, nullptr);
  // From the middle of page 0 into the hole at page 3: the load stops at the hole.
  EXPECT_EQ(remote_window_load(getpid(), area.at(100), 4 * kPage), 3 * kPage - 100);
  for (uint64_t i = 0; i < 3 * kPage; i++) area.base[i] = static_cast<uint8_t>(~pattern_byte(i));
  struct Case {
    uint64_t offset, length;
    int pid_delta;
    bool from_window;
  } cases[] = {
      {100, 8, 0, true},                  // the first bytes
      {kPage + 5, 300, 0, true},
      {3 * kPage - 8, 8, 0, true},        // the last bytes
      {100, 3 * kPage - 100, 0, true},    // all of it
      {99, 8, 0, false},                  // starts one byte before
      {3 * kPage - 8, 9, 0, false},       // ends one byte past (in the hole: 8 bytes read)
      {kPage, 8, 1, false},               // another pid: not this process, nothing read
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << "+" << c.length << " pid+" << c.pid_delta);
    std::vector<uint8_t> out(c.length, 0xa5);
    const uint64_t n = remote_read(getpid() + c.pid_delta, area.at(c.offset), out.data(), c.length);
    if (c.pid_delta != 0) {
      EXPECT_EQ(n, remote_read_vm(getpid() + c.pid_delta, area.at(c.offset), out.data(), c.length));
      continue;
    }
    const uint64_t readable = c.offset + c.length <= 3 * kPage ? c.length : 3 * kPage - c.offset;
    ASSERT_EQ(n, readable);
    for (uint64_t i = 0; i < n; i++) {
      const uint8_t old_byte = pattern_byte(c.offset + i);
      ASSERT_EQ(out[i], c.from_window ? old_byte : static_cast<uint8_t>(~old_byte)) << "byte " << i;
    }
  }
  remote_window_drop();
  uint8_t out[8];
  ASSERT_EQ(remote_read(getpid(), area.at(100), out, sizeof out), sizeof out);
  EXPECT_EQ(out[0], static_cast<uint8_t>(~pattern_byte(100)));

  // A load holds at most REMOTE_WINDOW_SIZE bytes; one that reads nothing holds nothing.
  Area large(REMOTE_WINDOW_SIZE / kPage + 2);
  ASSERT_NE(large.base, nullptr);
  EXPECT_EQ(remote_window_load(getpid(), large.at(0), REMOTE_WINDOW_SIZE + 2 * kPage),
            REMOTE_WINDOW_SIZE);
  EXPECT_EQ(remote_window_load(getpid(), area.at(3 * kPage), 16), 0u);
  EXPECT_EQ(remote_read(getpid(), area.at(3 * kPage), out, sizeof out), 0u);
  remote_window_drop();
}

// A load settles no method, even one that reads nothing (a guard page, which ptrace would read);
// a read served from the window settles process_vm_readv, as that read itself would have.
TEST_F(RemoteReadTest, WindowLeavesTheMethodToTheReads) {
  SKIP_WITHOUT_VM_READV();
  Area area(2);
  ASSERT_NE(area.base, nullptr);
  ASSERT_EQ(mprotect(area.base + kPage, kPage, PROT_NONE), 0);
  EXPECT_EQ(remote_window_load(getpid(), area.at(kPage), 64), 0u);
  EXPECT_EQ(remote_read_method(), REMOTE_METHOD_NONE);
  EXPECT_EQ(remote_window_load(getpid(), area.at(0), kPage), kPage);
  EXPECT_EQ(remote_read_method(), REMOTE_METHOD_NONE);
  uint8_t out[16];
  EXPECT_EQ(remote_read(getpid(), area.at(8), out, sizeof out), sizeof out);
  EXPECT_EQ(remote_read_method(), REMOTE_METHOD_VM);
  EXPECT_EQ(memcmp(out, area.base + 8, sizeof out), 0);
}

// ---- a traced child: ptrace peeks against process_vm_readv ----

// A forked copy of this process, stopped under ptrace; it shares every pre-fork address.
// ptrace itself is missing under qemu-user (ENOSYS); there no child is forked at all, since forked
// children of the threaded emulator may hang on their way out.
bool ptrace_exists() {
  errno = 0;
  ptrace(PTRACE_PEEKDATA, 0, nullptr, nullptr);
  return errno != ENOSYS;
}

class TracedChild {
 public:
  pid_t pid = -1;
  TracedChild() {
    if (!ptrace_exists()) return;
    pid = fork();
    if (pid == 0) {
      if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(1);
      raise(SIGSTOP);
      _exit(0);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) pid = -1;
  }
  ~TracedChild() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

bool ptrace_works(pid_t pid) {
  uint64_t word;
  static const uint64_t probe = 1;
  return pid > 0 && remote_peek_word(pid, addr_of(&probe), &word) == STATUS_OK && word == 1;
}

TEST_F(RemoteReadTest, PtraceEqualsVmOnATableOfReads) {
  SKIP_WITHOUT_VM_READV();
  Area area(4, {3});
  ASSERT_NE(area.base, nullptr);
  TracedChild child;
  SKIP_UNLESS(ptrace_works(child.pid), "ptrace unavailable");
  std::vector<uint64_t> offsets = {0, 1, 3, 7, 8, 13, kPage - 9, kPage - 8, kPage - 5, kPage - 1,
                                   kPage, 2 * kPage - 3, 3 * kPage - 17, 3 * kPage - 11, 3 * kPage - 1};
  int compared = 0;
  for (uint64_t off : offsets) {
    for (uint64_t len = 1; len <= 17; len++) {
      uint8_t by_vm[24], by_ptrace[24];
      memset(by_vm, 0x11, sizeof by_vm);
      memset(by_ptrace, 0x22, sizeof by_ptrace);
      uint64_t n_vm = remote_read_vm(child.pid, area.at(off), by_vm, len);
      uint64_t n_pt = remote_read_ptrace(child.pid, area.at(off), by_ptrace, len);
      // Into the hole at page 3 the word-wise method stops at a word boundary, the other at the byte:
      // both must agree on the bytes they both have and neither may claim bytes past the hole.
      uint64_t readable = 3 * kPage - off;
      uint64_t expect_vm = len < readable ? len : readable;
      ASSERT_EQ(n_vm, expect_vm) << off << "+" << len;
      if (len <= readable) {
        ASSERT_EQ(n_pt, len) << off << "+" << len;
      } else {
        ASSERT_LE(n_pt, readable);
      }
      ASSERT_EQ(memcmp(by_vm, area.base + off, n_vm), 0);
      ASSERT_EQ(memcmp(by_ptrace, area.base + off, n_pt), 0) << off << "+" << len;
      ASSERT_EQ(by_ptrace[n_pt], 0x22) << "wrote past the count";
      compared++;
    }
  }
  EXPECT_EQ(compared, static_cast<int>(offsets.size()) * 17);
}

TEST_F(RemoteReadTest, PtracePeeksUnalignedAndAllOnesWords) {
  alignas(8) static uint8_t words[24];
  for (int i = 0; i < 8; i++) words[i] = static_cast<uint8_t>(0xa0 + i);
  memset(words + 8, 0xff, 8);  // a word that reads as -1
  for (int i = 16; i < 24; i++) words[i] = static_cast<uint8_t>(i);
  TracedChild child;
  SKIP_UNLESS(ptrace_works(child.pid), "ptrace unavailable");
  uint64_t word = 0;
  ASSERT_EQ(remote_peek_word(child.pid, addr_of(words + 8), &word), STATUS_OK);
  EXPECT_EQ(word, ~0ull);
  uint8_t out[16];
  ASSERT_EQ(remote_read_ptrace(child.pid, addr_of(words + 3), out, 10), 10u);
  EXPECT_EQ(memcmp(out, words + 3, 10), 0);
  ASSERT_EQ(remote_read_ptrace(child.pid, addr_of(words + 5), out, 2), 2u);  // inside one word
  EXPECT_EQ(memcmp(out, words + 5, 2), 0);
  EXPECT_NE(remote_peek_word(child.pid, 8, &word), STATUS_OK);
  EXPECT_EQ(remote_read_ptrace(child.pid, 8, out, 16), 0u);
}

// With process_vm_readv refused (as by an old kernel or a sandbox), the first read that yields bytes
// comes through ptrace and settles it. The refusal is a seccomp filter in a forked reader.
TEST_F(RemoteReadTest, RefusedVmFallsBackToPtrace) {
  static uint8_t data[32];
  for (int i = 0; i < 32; i++) data[i] = static_cast<uint8_t>(200 - i);
  {
    TracedChild probe;
    SKIP_UNLESS(ptrace_works(probe.pid), "ptrace unavailable");
  }
  pid_t reader = fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_process_vm_readv, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) _exit(10);
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) _exit(11);
    int code = 0;
    {
      TracedChild target;
      uint8_t out[32] = {};
      if (remote_read_vm(target.pid, addr_of(data), out, 8) != 0) code = 12;
      else if (remote_read(target.pid, 16, out, 8) != 0) code = 13;  // unreadable: stays open
      else if (remote_read_method() != REMOTE_METHOD_NONE) code = 14;
      else if (remote_read(target.pid, addr_of(data + 1), out, 20) != 20) code = 15;
      else if (memcmp(out, data + 1, 20) != 0) code = 16;
      else if (remote_read_method() != REMOTE_METHOD_PTRACE) code = 17;
      else if (remote_read_fully(target.pid, addr_of(data), out, 32) != STATUS_OK) code = 18;
    }
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(reader, &status, 0), reader);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

