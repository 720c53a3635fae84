// The other-threads section over hand-made thread lists, with its whitelist pieces on their own.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/tests/read_all.h"
#include "common/tests/fake_clock.h"
#include "elf/tests/fake_binding.h"
#include "record/whitelist.h"
#include "record/record.h"
#include "record_fixtures.h"

namespace {

// For the tests that call write_other_threads() themselves; section() builds its own options for
// each call.
const RecordOptions PLAIN = record_options();
const RecordOptions IN_FULL = record_options(SPARE_OTHER_THREADS_FULL);

// head() puts this line before each thread. The summary gets one of its own only when no thread
// was dumped, as in the "matches none" case.
const std::string SEP = "--- --- --- --- --- --- --- --- --- --- --- --- --- --- --- ---\n";
const std::string END = "+++ +++ +++ +++ +++ +++ +++ +++ +++ +++ +++ +++ +++ +++ +++ +++\n";

// Standard base64 with padding, written independently of base64_decode(), so that the round trip
// compares two separate implementations. "ab" becomes "YWI=".
std::string encode(const std::string& text) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= text.size(); i += 3) {
    // char may be signed; without the casts a byte above 0x7f would be sign-extended and overwrite
    // the bits of the bytes before it.
    uint32_t v = (uint8_t)text[i] << 16 | (uint8_t)text[i + 1] << 8 | (uint8_t)text[i + 2];
    // Takes the 24 bits six at a time from the top, with shifts of 18, 12, 6 and 0.
    for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
  }
  if (text.size() - i == 1) {
    // One byte left over gives two characters and two pads: 'a' is 0x61, v is 0x610000, the
    // indexes are 24 and 16, and the result is "YQ==". The first index needs no mask because v has
    // no more than 24 bits.
    uint32_t v = (uint8_t)text[i] << 16;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += "==";
  } else if (text.size() - i == 2) {
    // Two bytes are 16 bits, so the third character carries four of them and two zero bits, and
    // one pad fills the group.
    uint32_t v = (uint8_t)text[i] << 16 | (uint8_t)text[i + 1] << 8;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += "=";
  }
  return out;
}

// A null result and an empty text both come back as "", so present is what tells them apart:
// "!!!!" gives null, "AAAA" gives a text whose first byte is NUL.
std::string decoded(const char* token, bool* present) {
  char* text = base64_decode(token);
  *present = text != nullptr;
  std::string out = text != nullptr ? text : "";
  // The decoded text belongs to the caller and comes from malloc. free() accepts the null of a
  // refused token.
  free(text);
  return out;
}

TEST(Base64Decode, Table) {
  // text is compared only when present is true. In "Y=Jj" the values 24, 0, 9 and 35 make the
  // bytes 0x60, 0x02 and 0x63, and the one pad takes away the last of them.
  struct Case {
    const char* token;
    bool present;
    const char* text;
  } cases[] = {
      {"bWFpbg==", true, "main"},
      {"Xm1haW4k", true, "^main$"},
      {"Xg==", true, "^"},
      {"YWI=", true, "ab"},
      {"YWJj", true, "abc"},
      {"Y W\nJ\tj", true, "abc"},     // characters outside the alphabet are ignored anywhere
      {"*Y*W*J*j*", true, "abc"},
      {"", false, ""},
      {"!!!!", false, ""},             // nothing countable
      {"YWJ", false, ""},              // not whole groups
      {"YWJjZ", false, ""},
      {"Y===", false, ""},             // three pads
      {"====", false, ""},
      {"YQ==YWJj", true, "a"},         // decoding stops after a padded group
      {"Y=Jj", true, "`\x02"},         // a pad inside a group still counts as one (value 0)
      {"AAAA", true, ""},              // decodes to NUL bytes: the text ends at the first
  };
  for (const Case& c : cases) {
    bool present = false;
    std::string text = decoded(c.token, &present);
    EXPECT_EQ(c.present, present) << "token \"" << c.token << "\"";
    if (c.present) {
      EXPECT_EQ(c.text, text) << "token \"" << c.token << "\"";
    }
  }
}

TEST(Base64Decode, RoundTripsEveryLength) {
  // The fixed seed makes a failure come back with the same bytes. Lengths 1 to 199 cover all three
  // remainders of a division by 3, and so every form of padding.
  std::mt19937 random(7);
  for (size_t length = 1; length < 200; ++length) {
    std::string text;
    // Gives bytes from 1 to 255. A 0 would end the decoded C string early and make the comparison
    // fail.
    for (size_t i = 0; i < length; ++i) text += (char)(1 + random() % 255);
    bool present = false;
    EXPECT_EQ(text, decoded(encode(text).c_str(), &present)) << "length " << length;
    EXPECT_TRUE(present);
  }
}

TEST(RegexEmptyBranch, Table) {
  // A branch counts as empty when a bar has nothing on one side, but an empty group "()" does not.
  // A bar is plain text after a backslash or in brackets, where a "]" in first place is a member
  // and does not close the set, as in "[]|]". Brackets that never close swallow the bar as well.
  // An incomplete pattern such as "a(" is not reported here.
  struct Case {
    const char* pattern;
    bool empty;
  } cases[] = {
      {"", true},        {"|", true},          {"a|", true},        {"|a", true},
      {"a||b", true},    {"(|a)", true},       {"(a|)", true},      {"x(a||b)y", true},
      {"((a|)b)", true}, {"a", false},         {"a|b", false},      {"^", false},
      {"$", false},      {"()", false},        {"(a|b)|c", false},  {"^main$", false},
      {"[|]", false},    {"[]|]", false},      {"[^]|]a", false},   {"\\|", false},
      {"a\\|", false},   {"[[:alpha:]|]", false}, {"[|", false},   {"a|[|]", false},
      {"(a)|", true},    {"[a]|", true},       {"\\(|", true},      {"a(", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.empty, regex_has_empty_branch(c.pattern)) << "pattern \"" << c.pattern << "\"";
  }
}

// The list links and the snapshot point into records and the object itself, so a Threads must not
// be copied and records must not grow once the constructor is done.
struct Threads {
  std::vector<ThreadRecord> records;
  ProcessSnapshot snapshot = {};
  // The first name is the crashed thread.
  explicit Threads(const std::vector<const char*>& names) {
    // Sized in full before the loop, since the links take addresses of elements; growing the
    // vector in the loop could move them.
    records.resize(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
      ThreadRecord& t = records[i];
      t = {};
      t.pid = 100;
      // The tid is 100 plus the index, which lets the tests get from a tid back to its name with
      // tid - 100.
      t.tid = 100 + (int32_t)i;
      t.name = names[i];
      t.next = i + 1 < names.size() ? &records[i + 1] : nullptr;
      t.prev = i > 0 ? &records[i - 1] : nullptr;
    }
    snapshot.pid = 100;
    snapshot.process_name = "com.acme.app";
    snapshot.crashed_tid = 100;
    // An empty vector has no element 0 to point to, so no names give an empty list.
    snapshot.threads = records.empty() ? nullptr : &records[0];
    snapshot.threads_last = records.empty() ? nullptr : &records.back();
    snapshot.thread_count = names.size();
  }
};

// The expected start of one thread: the separator, then the line with its ids and names. pid and
// process name are fixed to those the Threads constructor sets.
std::string head(int tid, const char* name) {
  return SEP + "pid: 100, tid: " + std::to_string(tid) + ", name: " + name + "  >>> com.acme.app <<<\n";
}

std::string section(const ProcessSnapshot& snapshot, int32_t max, const char* whitelist,
                    StatusCode* status, int32_t spare_option = 0) {
  // A memory file takes a section of any length without a reader; a pipe would block once it was
  // full.
  int fd = memfd_create("section", 0);
  RecordOptions options = record_options(spare_option);
  options.all_threads_max = max;
  // The pointer is passed on as it is, so a test can tell a null whitelist from an empty text.
  options.thread_whitelist = whitelist;
  *status = write_other_threads(&snapshot, fd, &options);
  const std::string out = read_all(fd);
  close(fd);
  return out;
}

// Joins the encoded patterns with bars, which the base64 alphabet does not contain: {"^", "ab"}
// becomes "Xg==|YWI=". Tokens that are no valid base64 have to be put into the text by hand.
std::string whitelist(const std::vector<std::string>& patterns) {
  std::string out;
  for (const std::string& p : patterns) out += (out.empty() ? "" : "|") + encode(p);
  return out;
}

// listed gives the expected head lines in list order; summary is all that follows them, including
// the extra separator when listed is empty.
struct SectionCase {
  const char* what;
  int32_t max;
  std::string whitelist;  // "" for none
  std::vector<int> listed;  // tids
  std::string summary;
};

TEST(OtherThreads, Table) {
  // Crashed thread first (tid 100, named main as well), then 101..105.
  Threads threads({"main", "main", "RenderThread", "worker-1", "worker-2", "Binder:100_1"});
  // The same names again, to be indexed by tid - 100. The crashed thread shares its name with
  // thread 101, so "^main$" yielding 101 alone shows that the crashed thread is not left out by
  // name.
  const char* names[] = {"main", "main", "RenderThread", "worker-1", "worker-2", "Binder:100_1"};
  const std::string total = "total threads (exclude the crashed thread): 5\n";
  // The matched line appears once at least one pattern is usable, the ignored line whenever the
  // limit is not 0, even a negative one that cuts nothing. Ignored and dumped add up to the
  // matched threads, or to all five without a usable pattern: five matched with limit 2 give 3
  // ignored and 2 dumped. In the last case each token fails in another way: no base64 characters,
  // an incomplete group, a broken regex, an empty branch. The limit then applies to all five.
  const SectionCase cases[] = {
      {"no whitelist, no limit", 0, "", {101, 102, 103, 104, 105},
       total + "dumped threads: 5\n" + END},
      {"limit 2", 2, "", {101, 102},
       total + "threads ignored by max count limit: 3\ndumped threads: 2\n" + END},
      {"limit 1", 1, "", {101},
       total + "threads ignored by max count limit: 4\ndumped threads: 1\n" + END},
      {"limit above the count", 50, "", {101, 102, 103, 104, 105},
       total + "threads ignored by max count limit: 0\ndumped threads: 5\n" + END},
      {"negative limit is none", -3, "", {101, 102, 103, 104, 105},
       total + "threads ignored by max count limit: 0\ndumped threads: 5\n" + END},
      {"most negative limit", INT32_MIN, "", {101, 102, 103, 104, 105},
       total + "threads ignored by max count limit: 0\ndumped threads: 5\n" + END},
      {"unanchored", 0, whitelist({"worker"}), {103, 104},
       total + "threads matched whitelist: 2\ndumped threads: 2\n" + END},
      {"anchored at both ends", 0, whitelist({"^main$"}), {101},
       total + "threads matched whitelist: 1\ndumped threads: 1\n" + END},
      {"caret alone matches all", 0, whitelist({"^"}), {101, 102, 103, 104, 105},
       total + "threads matched whitelist: 5\ndumped threads: 5\n" + END},
      {"matches none", 0, whitelist({"^nothing$"}), {},
       SEP + total + "threads matched whitelist: 0\ndumped threads: 0\n" + END},
      {"matched counts those cut by the limit", 2, whitelist({"."}), {101, 102},
       total + "threads matched whitelist: 5\nthreads ignored by max count limit: 3\ndumped threads: 2\n" + END},
      {"several patterns, slot order", 0, whitelist({"Binder", "^Render"}), {102, 105},
       total + "threads matched whitelist: 2\ndumped threads: 2\n" + END},
      {"invalid base64 token skipped", 0, "bWFpbg|" + encode("worker-2"), {104},
       total + "threads matched whitelist: 1\ndumped threads: 1\n" + END},
      {"invalid regex skipped", 0, whitelist({"(", "[z-a]", "Render"}), {102},
       total + "threads matched whitelist: 1\ndumped threads: 1\n" + END},
      {"empty tokens skipped", 0, "||" + encode("-1$") + "|||", {103},
       total + "threads matched whitelist: 1\ndumped threads: 1\n" + END},
      // Patterns bionic refuses are skipped everywhere; on glibc "a|" would match every name.
      {"empty alternatives skipped", 0, whitelist({"worker-1|", "|x", "(|y)", "^main$"}), {101},
       total + "threads matched whitelist: 1\ndumped threads: 1\n" + END},
      {"nothing usable is no whitelist", 2, "!!!!|Zm9v=|" + encode("(") + "|" + encode("a||b"), {101, 102},
       total + "threads ignored by max count limit: 3\ndumped threads: 2\n" + END},
  };
  for (const SectionCase& c : cases) {
    std::string expected;
    for (int tid : c.listed) expected += head(tid, names[tid - 100]);
    expected += c.summary;
    StatusCode status = -1;
    // "" in the table becomes a null pointer here; the empty text itself is covered by
    // EmptyWhitelistTextIsNone.
    EXPECT_EQ(expected, section(threads.snapshot, c.max, c.whitelist.empty() ? nullptr : c.whitelist.c_str(),
                                &status))
        << c.what;
    EXPECT_EQ(STATUS_OK, status) << c.what;
  }
}

TEST(OtherThreads, OnlyTheCrashedThreadWritesNothing) {
  // With no thread besides the crashed one there is not even a summary, and neither a limit nor a
  // pattern that matches every name changes that.
  Threads threads({"main"});
  StatusCode status = -1;
  EXPECT_EQ("", section(threads.snapshot, 0, nullptr, &status));
  EXPECT_EQ(STATUS_OK, status);
  EXPECT_EQ("", section(threads.snapshot, 3, "Xg==", &status));
}

TEST(OtherThreads, EmptyWhitelistTextIsNone) {
  // An empty text gives no matched line, unlike a whitelist that is usable but matches nothing.
  Threads threads({"main", "a"});
  StatusCode status = -1;
  EXPECT_EQ(head(101, "a") + "total threads (exclude the crashed thread): 1\ndumped threads: 1\n" + END,
            section(threads.snapshot, 0, "", &status));
}

// A write that fails in the thread loop is reported even when the summary's writes succeed. A full
// non-blocking pipe with room for the short summary lines, but not for the long head line, makes
// exactly that happen.
TEST(OtherThreads, FailedHeadLineIsNotHiddenBySummary) {
  // Makes the head line longer than 400 bytes, more than the pipe has left after the separator.
  std::string long_name(400, 'n');
  Threads threads({"main", long_name.c_str()});
  int p[2];
  // Non-blocking, so that a write without room returns EAGAIN; a blocking one would wait forever,
  // as nothing reads until later.
  ASSERT_EQ(0, pipe2(p, O_NONBLOCK));
  // The call returns the size really set. The kernel rounds up to whole pages, so with larger
  // pages the test stops here.
  ASSERT_EQ(4096, fcntl(p[1], F_SETPIPE_SZ, 4096));
  // The separators are 64 bytes long. The thread's own uses the first part of the room and leaves
  // 200 bytes. The head line does not fit, and a pipe write this short is done whole or not at
  // all, so it takes nothing. The summary with its separator and end line needs 64 + 46 + 18 + 64
  // = 192 bytes and fits.
  const size_t room = SEP.size() + 200;
  std::string filler(4096 - room, 'f');
  ASSERT_EQ((ssize_t)filler.size(), write(p[1], filler.data(), filler.size()));

  StatusCode status = write_other_threads(&threads.snapshot, p[1], &PLAIN);
  // The later writes succeed, so this value can only be the kept error of the head line.
  EXPECT_EQ(EAGAIN, status);
  std::string out(4096, '\0');
  ssize_t n = read(p[0], &out[0], out.size());
  ASSERT_GT(n, (ssize_t)filler.size());
  out.resize((size_t)n);
  // The separator of the thread, then the summary (with its own separator, as nothing was dumped).
  EXPECT_EQ(SEP + SEP + "total threads (exclude the crashed thread): 1\ndumped threads: 0\n" + END,
            out.substr(filler.size()));
  close(p[0]);
  close(p[1]);
}

TEST(OtherThreads, WriteFailureIsReported) {
  Threads threads({"main", "a", "b"});
  // Opening /dev/full works, but each write to it fails with ENOSPC.
  int full = open("/dev/full", O_WRONLY);
  if (full < 0) GTEST_SKIP() << "no /dev/full";
  EXPECT_EQ(ENOSPC, write_other_threads(&threads.snapshot, full, &PLAIN));
  close(full);
  // A negative descriptor gives a status of the program's own instead of an errno value.
  EXPECT_EQ(STATUS_INVALID_ARG, write_other_threads(&threads.snapshot, -1, &PLAIN));
}

// ---- threads in full (spare_option bit 0) ----

// The register block as the crashed thread's: x0..x29, then sp, lr, pc.
std::string register_block(const RegisterSet& regs) {
  // The block has 754 characters, so it fits with its NUL. A longer layout needs this size
  // checked, because snprintf() would cut the text without an error.
  char text[1024];
  // The array holds lr at 30, sp at 31 and pc at 32, but the last line prints sp first; hence
  // r[31], r[30], r[32] at the end of the arguments.
  const uint64_t* r = regs.r;
  snprintf(text, sizeof text,
           "    x0  %016lx  x1  %016lx  x2  %016lx  x3  %016lx\n"
           "    x4  %016lx  x5  %016lx  x6  %016lx  x7  %016lx\n"
           "    x8  %016lx  x9  %016lx  x10 %016lx  x11 %016lx\n"
           "    x12 %016lx  x13 %016lx  x14 %016lx  x15 %016lx\n"
           "    x16 %016lx  x17 %016lx  x18 %016lx  x19 %016lx\n"
           "    x20 %016lx  x21 %016lx  x22 %016lx  x23 %016lx\n"
           "    x24 %016lx  x25 %016lx  x26 %016lx  x27 %016lx\n"
           "    x28 %016lx  x29 %016lx\n"
           "    sp  %016lx  lr  %016lx  pc  %016lx\n\n",
           r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8], r[9], r[10], r[11], r[12], r[13],
           r[14], r[15], r[16], r[17], r[18], r[19], r[20], r[21], r[22], r[23], r[24], r[25],
           r[26], r[27], r[28], r[29], r[31], r[30], r[32]);
  return text;
}

// Load address of the made-up library. Backtrace lines show the pc relative to it: LIB + 0x3010 is
// printed as 3010.
constexpr uint64_t LIB = 0x7000000000;

// Besides the crashed thread there are four, and the detail of each takes another course: a frame
// with a symbol, registers that could not be read, a pc outside the maps, and a pc of 0. The
// snapshot points to the maps member, so the object must stay where it is.
struct FullThreads : Threads {
  FakeMaps maps{100};
  FullThreads() : Threads({"main", "RenderThread", "held", "hostile", "zero"}) {
    FakeImage layout;
    // Name, start and size. The pc set below lies 0x10 into futex_wait, which is where the "+16"
    // in the expected frame comes from.
    layout.symbols = {{"render_loop", 0x2000, 0x100}, {"futex_wait", 0x3000, 0x100}};
    maps.add_bound(LIB, LIB + 0x10000, MAP_READ | MAP_EXEC, "/system/lib64/librender.so",
                   make_binding(layout, 100));
    snapshot.maps = &maps.list;
    for (ThreadRecord& t : records) {
      // Gives each register of a thread its own value, so that a swapped one shows in the text: x3
      // of tid 101 is 0x2222 + 3 = 0x2225. The special registers are filled too and keep these
      // values unless they are set below.
      for (int i = 0; i < REG_COUNT; ++i) t.regs.r[i] = 0x1111 * (uint64_t)(t.tid - 99) + (uint64_t)i;
    }
    // In a library without CFI: the pc, then the link register's frame (which the unwinder keeps
    // only as long as a step could follow it; here the guess leads nowhere, so it is dropped).
    records[1].regs.r[REG_PC] = LIB + 0x3010;
    // Lies in render_loop, yet the expected backtrace has no frame for it.
    records[1].regs.r[REG_LR] = LIB + 0x2024;
    // The register values filled in above must then not be printed: one line takes the place of
    // both block and backtrace.
    records[2].state = THREAD_REGS_FAILED;
    // sp in no map, pc in no map.
    records[3].regs.r[REG_PC] = 0xdead0000;
    records[3].regs.r[REG_SP] = 0x10;
    records[3].regs.r[REG_LR] = 0;
    // With pc and lr both 0 the backtrace ends after frame #00, whereas the thread before it, with
    // a pc other than 0, gets its lr of 0 as frame #01.
    records[4].regs.r[REG_PC] = 0;
    records[4].regs.r[REG_LR] = 0;
  }
};

TEST(OtherThreadsInFull, RegistersAndBacktraceAfterEachListedHead) {
  FullThreads threads;
  const auto& r = threads.records;
  const std::string total = "total threads (exclude the crashed thread): 4\n";
  const std::string render = head(101, "RenderThread") + register_block(r[1].regs) +
                             "backtrace:\n"
                             "    #00 pc 0000000000003010  /system/lib64/librender.so (futex_wait+16)\n"
                             "\n";
  // No empty line follows this one, unlike the backtraces, so the next separator comes directly
  // after it.
  const std::string held = head(102, "held") + "    registers could not be read\n";
  const std::string hostile = head(103, "hostile") + register_block(r[3].regs) +
                              "backtrace:\n    #00 pc 00000000dead0000  <unknown>\n"
                              "    #01 pc 0000000000000000  <unknown>\n\n";
  const std::string zero = head(104, "zero") + register_block(r[4].regs) +
                           "backtrace:\n    #00 pc 0000000000000000  <unknown>\n\n";
  StatusCode status = -1;
  // Bit 0 is set in all four values, and -1 sets every bit; the other bits must not change this
  // section.
  for (int32_t spare : {1, 3, 7, -1}) {
    EXPECT_EQ(render + held + hostile + zero + total + "dumped threads: 4\n" + END,
              section(threads.snapshot, 0, nullptr, &status, spare))
        << spare;
    EXPECT_EQ(STATUS_OK, status);
  }
  // The whitelist and the limit choose the threads as before; only those get the detail.
  EXPECT_EQ(render + held + total + "threads ignored by max count limit: 2\ndumped threads: 2\n" + END,
            section(threads.snapshot, 2, nullptr, &status, 1));
  EXPECT_EQ(held + total + "threads matched whitelist: 1\ndumped threads: 1\n" + END,
            section(threads.snapshot, 0, encode("^held$").c_str(), &status, 1));
  // Without bit 0 (other bits set or not) the section is the head lines alone.
  for (int32_t spare : {0, 2, 4, 6, 8}) {
    EXPECT_EQ(head(101, "RenderThread") + head(102, "held") + head(103, "hostile") +
                  head(104, "zero") + total + "dumped threads: 4\n" + END,
              section(threads.snapshot, 0, nullptr, &status, spare))
        << spare;
  }
}

TEST(OtherThreadsInFull, DeadlineLeavesOutTheRestOfTheDetailInOneLine) {
  FullThreads threads;
  const auto& r = threads.records;
  // Stands once, in place of the detail of the first thread that comes too late. Threads after it
  // keep just their head line, and the summary still counts all four as dumped.
  const std::string cut = "    (dump deadline: no registers or backtraces for this and later threads)\n";
  const std::string tail = "total threads (exclude the crashed thread): 4\ndumped threads: 4\n" + END;
  struct Case {
    int64_t early_readings;  // clock readings before every mark has passed
    std::string expected;
  };
  // With one early reading the second thread is the late one. It gets the deadline line and not
  // the one about unreadable registers, so the clock is asked before the state of the registers is
  // looked at.
  const Case cases[] = {
      {0, head(101, "RenderThread") + cut + head(102, "held") + head(103, "hostile") +
              head(104, "zero") + tail},
      // The first thread in full; the clock is read once per thread while nothing is cut.
      {1, head(101, "RenderThread") + register_block(r[1].regs) +
              "backtrace:\n"
              "    #00 pc 0000000000003010  /system/lib64/librender.so (futex_wait+16)\n\n" +
              head(102, "held") + cut + head(103, "hostile") + head(104, "zero") + tail},
  };
  for (const Case& c : cases) {
    // Built anew for each case and gone at the end of the loop body, before the next one exists.
    FakeDeadlineClock clock(c.early_readings);
    StatusCode status = -1;
    EXPECT_EQ(c.expected, section(threads.snapshot, 0, nullptr, &status, 1)) << c.early_readings;
    EXPECT_EQ(STATUS_OK, status);
  }
  // Without bit 0 the clock is never asked: the section is as it always was.
  FakeDeadlineClock clock(0);
  StatusCode status = -1;
  // The text is thrown away, as the test above compares it; what counts here is how often the
  // clock was read.
  section(threads.snapshot, 0, nullptr, &status, 0);
  EXPECT_EQ(0, FakeDeadlineClock::readings());
}

TEST(OtherThreadsInFull, FailedDetailWriteEndsTheLoopAndIsReported) {
  FullThreads threads;
  int full = open("/dev/full", O_WRONLY);
  if (full < 0) GTEST_SKIP() << "no /dev/full";
  // With bit 0 set the writer has register blocks and backtraces to write as well, and the failure
  // still has to come back as the plain errno value.
  EXPECT_EQ(ENOSPC, write_other_threads(&threads.snapshot, full, &IN_FULL));
  close(full);
}

}  // namespace
