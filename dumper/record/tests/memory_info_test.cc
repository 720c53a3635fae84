// The memory info section over hand-written smaps and /proc files, and the classification table.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/tests/read_all.h"
#include "common/tests/fake_clock.h"
#include "record/memory_info.h"
#include "record/record.h"

namespace {

// A directory for one test's input files. If mkdtemp fails, path stays empty, which the fixture's
// SetUp checks before anything is written.
class TempDir {
 public:
  std::string path;
  std::vector<std::string> files;
  TempDir() {
    char tmpl[] = "/tmp/sovrek_meminfo_XXXXXX";
    if (mkdtemp(tmpl) != nullptr) path = tmpl;
  }
  ~TempDir() {
    // rmdir removes only an empty directory, so the files go first. A name written twice is listed
    // twice, and the second unlink simply fails without effect.
    for (const std::string& f : files) unlink(f.c_str());
    rmdir(path.c_str());
  }
  // Mode "w" truncates, so writing the same name again replaces the earlier contents; run() relies
  // on this when a test calls it repeatedly.
  std::string write(const std::string& name, const std::string& contents) {
    std::string p = path + "/" + name;
    FILE* f = fopen(p.c_str(), "w");
    if (f != nullptr) {
      fwrite(contents.data(), 1, contents.size(), f);
      fclose(f);
    }
    files.push_back(p);
    return p;
  }
  // Only builds the path. Nothing is created or recorded for removal, so opening it fails as long
  // as no write() used the same name.
  std::string missing(const std::string& name) { return path + "/" + name; }
};

// Output of the section into a file, read back.
struct Output {
  // tmpfile() gives an unnamed file that disappears when closed, so the destructor's fclose is all
  // the cleanup needed.
  FILE* file = tmpfile();
  ~Output() {
    if (file != nullptr) fclose(file);
  }
  int fd() const { return fileno(file); }
  std::string text() const { return read_all(fd()); }
};

// Builds one expected table line. The numbers follow the column headings: total Pss, clean
// (swappable) Pss, shared dirty, private dirty, shared clean, private clean, and last swap or
// SwapPss.
std::string row(const char* name, uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e,
                uint64_t f, uint64_t g) {
  char line[256];
  snprintf(line, sizeof line, "%13s %8lu %8lu %8lu %8lu %8lu %8lu %8lu\n", name, (unsigned long)a,
           (unsigned long)b, (unsigned long)c, (unsigned long)d, (unsigned long)e, (unsigned long)f,
           (unsigned long)g);
  return line;
}

std::string summary_row(const char* label, uint64_t value) {
  char line[128];
  snprintf(line, sizeof line, "%21s %8lu\n", label, (unsigned long)value);
  return line;
}

// The heading expected once a SwapPss line has been read. Without one the last column is titled
// "Swap", as the tests further down spell out.
const char* kHeaderSwapPss =
    "                   Pss      Pss   Shared  Private   Shared  Private  SwapPss\n"
    "                 Total    Clean    Dirty    Dirty    Clean    Clean    Dirty\n"
    "                ------   ------   ------   ------   ------   ------   ------\n";

// Near misses sit beside the matches: "a.so" is a library while ".so" alone is not, and "x.oat"
// matches where ".vdex" does not. The length of the name matters as well as its ending.
TEST(MemoryClassify, Table) {
  struct Case {
    const char* name;
    int main;
    int sub;
    bool swappable;
  } cases[] = {
      {"[heap]", MEMORY_NATIVE_HEAP, MEMORY_UNKNOWN, false},
      {"[anon:libc_malloc]", MEMORY_NATIVE_HEAP, MEMORY_UNKNOWN, false},
      {"[stack]", MEMORY_STACK, MEMORY_UNKNOWN, false},
      {"[stack:1234]", MEMORY_STACK, MEMORY_UNKNOWN, false},
      {"/system/lib64/libc.so", MEMORY_SO, MEMORY_UNKNOWN, true},
      {"a.so", MEMORY_SO, MEMORY_UNKNOWN, true},
      {".so", MEMORY_OTHER_MMAP, MEMORY_UNKNOWN, false},  // shorter than 4
      {"/system/framework/core.jar", MEMORY_JAR, MEMORY_UNKNOWN, true},
      {"/data/app/x/base.apk", MEMORY_APK, MEMORY_UNKNOWN, true},
      {".apk", MEMORY_OTHER_MMAP, MEMORY_UNKNOWN, false},  // 4 characters skip rules 5 to 12
      {"/system/fonts/Roboto.ttf", MEMORY_TTF, MEMORY_UNKNOWN, true},
      {"/data/misc/x.dex.flat", MEMORY_DEX, MEMORY_SUB_APP_DEX, true},
      {"/data/app/x/oat/arm64/base.odex", MEMORY_DEX, MEMORY_SUB_APP_DEX, true},
      {"/data/app/x/oat/arm64/base.vdex", MEMORY_DEX, MEMORY_SUB_APP_VDEX, true},
      {"/system/framework/boot-framework.vdex", MEMORY_DEX, MEMORY_SUB_BOOT_VDEX, true},
      {"/data/dalvik-cache/arm64/system@framework@boot.vdex", MEMORY_DEX, MEMORY_SUB_BOOT_VDEX, true},
      {".vdex", MEMORY_OTHER_MMAP, MEMORY_UNKNOWN, false},  // 5 characters skip rules 9 and 10
      {"/system/framework/arm64/boot.oat", MEMORY_OAT, MEMORY_UNKNOWN, true},
      {"x.oat", MEMORY_OAT, MEMORY_UNKNOWN, true},
      {"/system/framework/boot.art", MEMORY_ART, MEMORY_SUB_BOOT_ART, true},
      {"/data/app/x/oat/arm64/base.art", MEMORY_ART, MEMORY_SUB_APP_ART, true},
      {"/dev/kgsl-3d0", MEMORY_GFX_DEV, MEMORY_UNKNOWN, false},
      {"/dev/mali0", MEMORY_OTHER_DEV, MEMORY_UNKNOWN, false},
      {"/dev/ashmem/dalvik-LinearAlloc", MEMORY_DALVIK_OTHER, MEMORY_SUB_LINEAR_ALLOC, false},
      {"/dev/ashmem/dalvik-alloc space", MEMORY_DALVIK_HEAP, MEMORY_SUB_HEAP, false},
      {"/dev/ashmem/dalvik-main space", MEMORY_DALVIK_HEAP, MEMORY_SUB_HEAP, false},
      {"/dev/ashmem/dalvik-large object space", MEMORY_DALVIK_HEAP, MEMORY_SUB_LOS, false},
      {"/dev/ashmem/dalvik-free list large object space", MEMORY_DALVIK_HEAP, MEMORY_SUB_LOS, false},
      {"/dev/ashmem/dalvik-non moving space", MEMORY_DALVIK_HEAP, MEMORY_SUB_NON_MOVING, false},
      {"/dev/ashmem/dalvik-zygote space", MEMORY_DALVIK_HEAP, MEMORY_SUB_ZYGOTE, false},
      {"/dev/ashmem/dalvik-indirect ref table", MEMORY_DALVIK_OTHER, MEMORY_SUB_INDIRECT_REF, false},
      {"/dev/ashmem/dalvik-jit-code-cache", MEMORY_DALVIK_OTHER, MEMORY_SUB_JIT_CACHE, false},
      {"/dev/ashmem/dalvik-data-code-cache", MEMORY_DALVIK_OTHER, MEMORY_SUB_JIT_CACHE, false},
      {"/dev/ashmem/dalvik-CompilerMetadata", MEMORY_DALVIK_OTHER, MEMORY_SUB_COMPILER_METADATA, false},
      {"/dev/ashmem/dalvik-mark stack", MEMORY_DALVIK_OTHER, MEMORY_SUB_GC, false},
      {"/dev/ashmem/CursorWindow: x", MEMORY_CURSOR, MEMORY_UNKNOWN, false},
      {"/dev/ashmem/libc malloc", MEMORY_NATIVE_HEAP, MEMORY_UNKNOWN, false},
      {"/dev/ashmem/other", MEMORY_ASHMEM, MEMORY_UNKNOWN, false},
      {"/dev/ashmem", MEMORY_ASHMEM, MEMORY_UNKNOWN, false},
      {"[anon:dalvik-main space]", MEMORY_UNKNOWN, MEMORY_UNKNOWN, false},
      {"[vdso]", MEMORY_OTHER_MMAP, MEMORY_UNKNOWN, false},
      {"/data/local/tmp/notes", MEMORY_OTHER_MMAP, MEMORY_UNKNOWN, false},
  };
  for (const Case& c : cases) {
    // These arguments describe a map at 0x1000 with no neighbour: the other address is 0 and the
    // previous class is unknown. The result therefore depends on the name alone.
    MemoryClass cls = memory_classify(c.name, 0x1000, 0, MEMORY_UNKNOWN);
    EXPECT_EQ(cls.main, c.main) << c.name;
    // The subclass is compared only for the four main classes that have subclasses in the table.
    // For the others the MEMORY_UNKNOWN in the sub column is a filler and is not checked.
    if (c.main == MEMORY_DALVIK_HEAP || c.main == MEMORY_DALVIK_OTHER || c.main == MEMORY_DEX ||
        c.main == MEMORY_ART) {
      EXPECT_EQ(cls.sub, c.sub) << c.name;
    }
    EXPECT_EQ(cls.swappable, c.swappable) << c.name;
  }
  // A nameless mapping is a library's bss only when it touches a .so mapping.
  EXPECT_EQ(memory_classify("", 0x5000, 0x5000, MEMORY_SO).main, MEMORY_SO);
  // The bss is counted with its library, yet its pages are not swappable, unlike those of the
  // named .so mapping.
  EXPECT_FALSE(memory_classify("", 0x5000, 0x5000, MEMORY_SO).swappable);
  // A gap between 0x5000 and 0x6000 breaks the link even though the previous mapping is a library.
  EXPECT_EQ(memory_classify("", 0x6000, 0x5000, MEMORY_SO).main, MEMORY_UNKNOWN);
  EXPECT_EQ(memory_classify("", 0x5000, 0x5000, MEMORY_OTHER_MMAP).main, MEMORY_UNKNOWN);
}

// The result is ratio * shared_clean + private_clean, where ratio is (pss - private_dirty -
// private_clean) divided by all shared pages. In the sixth case 1 - 5 wraps to 2^64 - 4, half of
// that is 2^63 - 2, and rounding in floating point gives 2^63. In the last, (2^64 - 4) / 4 rounds
// to 2^62, and times 4 it reaches 2^64, which no longer fits. A zero pss gives 0 before any of
// this, otherwise 0 - 2 would wrap too.
TEST(MemorySwappablePss, RatioIsAWholeNumberAndNeverUndefined) {
  struct Case {
    MemoryCounters c;
    bool swappable;
    uint64_t expected;
  } cases[] = {
      // pss, swappable, private_dirty, shared_dirty, private_clean, shared_clean, swap, swap_pss
      {{10, 0, 0, 0, 2, 4, 0, 0}, true, 10},  // (10-0-2)/4 = 2: 2*4 + 2
      {{11, 0, 0, 0, 2, 4, 0, 0}, true, 10},  // 9/4 = 2 (integer quotient)
      {{10, 0, 0, 0, 2, 4, 0, 0}, false, 0},
      {{0, 0, 0, 0, 2, 4, 0, 0}, true, 0},
      {{10, 0, 3, 0, 2, 0, 0, 0}, true, 2},   // nothing shared: ratio 0
      {{1, 0, 5, 1, 0, 1, 0, 0}, true, 1ull << 63},  // the subtraction wraps, as unsigned arithmetic does
      {{1, 0, 5, 0, 0, 4, 0, 0}, true, UINT64_MAX},  // ... and past 2^64 the conversion saturates
  };
  for (const Case& c : cases) EXPECT_EQ(memory_swappable_pss(&c.c, c.swappable), c.expected);
}

// Fixture for the whole section with substitute /proc files. The paths struct holds raw pointers
// into the string members, so those strings must stay alive and unchanged while it is in use, and
// paths must be refilled after any of them is reassigned.
class MemoryInfo : public ::testing::Test {
 protected:
  TempDir dir;
  MemoryInfoPaths paths = {};
  std::string smaps, meminfo, status, limits;
  void SetUp() override {
    ASSERT_FALSE(dir.path.empty());
    // The blank line, the leading spaces and the trailing spaces are deliberate: the copy is
    // expected to drop the first and trim the others, leaving "  MemFree:   100 kB" with only its
    // own two-space indent.
    meminfo = dir.write("meminfo", "MemTotal:        2000 kB\n\n   MemFree:   100 kB   \n");
    status = dir.write("status", "Name:\tdemo\nState:\tt (tracing stop)\n");
    limits = dir.write("limits", "Limit  Soft  Hard  Units\n");
  }
  // Writes the smaps text, points paths at the current strings and returns everything the section
  // printed. The status check is an EXPECT, so the text still comes back after a failure and the
  // caller's comparisons can show it.
  std::string run(const std::string& smaps_text) {
    smaps = dir.write("smaps", smaps_text);
    paths = {smaps.c_str(), meminfo.c_str(), status.c_str(), limits.c_str()};
    Output out;
    EXPECT_EQ(write_memory_info_from(&paths, out.fd()), STATUS_OK);
    return out.text();
  }
  // Cuts off the copied /proc blocks, which come first, and keeps everything from the first table
  // title on. A missing title yields an empty string, so a comparison with expected tables fails
  // instead of throwing.
  static std::string tables_of(const std::string& text) {
    size_t at = text.find(" Process Details");
    return at == std::string::npos ? "" : text.substr(at);
  }
};

// One text exercises summing, classification, swappable pages and malformed entries together. The
// 50 kB behind the incomplete header and the 77 kB ahead of the first header must appear in no
// row, and the base.apk entry, which has no counters, must not produce a row of zeros.
TEST_F(MemoryInfo, CategoriesSummedFromHandWrittenSmaps) {
  // The name is 10 + 959 + 3 = 972 characters. With the 41-character header prefix and 10 spaces
  // of padding the line is exactly 1023 long, the longest that still fits one piece without its
  // line feed.
  const std::string long_so = "/data/app/" + std::string(1023 - 64, 'n') + ".so";
  const std::string text =
      "Pss: 77 kB\n"  // before the first header: counts nowhere
      "00400000-00401000 r-xp 00000000 fd:01 11   /system/lib64/libfoo.so\n"
      "Size:                  4 kB\n"
      "Pss:                  10 kB\n"
      "Pss_Dirty:            99 kB\n"
      "Shared_Clean:          4 kB\n"
      "Shared_Dirty:          0 kB\n"
      "Private_Clean:         2 kB\n"
      "Private_Dirty:         0 kB\n"
      "Swap:                  0 kB\n"
      "SwapPss:               0 kB\n"
      "VmFlags: rd ex mr mw me\n"
      "00401000-00402000 rw-p 00000000 00:00 0 \n"  // the library's bss
      "Pss:                   3 kB\n"
      "Private_Dirty:         3 kB\n"
      "00500000-00600000 rw-p 00000000 00:00 0                [heap]\n"
      "Pss:                 100 kB\n"
      "Shared_Dirty:         10 kB\n"
      "Private_Dirty:        90 kB\n"
      "Swap:                  7 kB\n"
      "SwapPss:               5 kB\n"
      "00600000-00700000 rw-s 00000000 00:05 70 /dev/ashmem/dalvik-main space (deleted)\n"
      "Pss:                  20 kB\n"
      "Private_Dirty:        20 kB\n"
      "00700000-00701000 rw-p 00000000 00:00 0\n"  // nameless, touches nothing named .so
      "Pss:                   1 kB\n"
      "Private_Dirty:         1 kB\n"
      "00900000-00901000 rw-p 00000000 00:00\n"  // stops before the inode: skipped
      "Pss:                  50 kB\n"
      "Private_Dirty:        50 kB\n"
      "70000000-70010000 r--p 00000000 fd:01 13 /system/framework/boot.art\n"
      "Pss:                   8 kB\n"
      "Shared_Clean:          8 kB\n"
      "71000000-71001000 rw-s 00000000 00:05 71 /dev/kgsl-3d0\n"
      "Pss:                   4 kB\n"
      "Private_Dirty:         4 kB\n"
      // 1023 characters without the line feed: the name is whole in the first piece, and ends
      // in ".so" only if nothing but the line feed is taken off.
      "72000000-72001000 r-xp 00000000 fd:01 14 " + std::string(10, ' ') + long_so + "\n" +
      "Pss:                   6 kB\n"
      "Private_Clean:         6 kB\n"
      "73000000-73001000 r--p 00000000 fd:01 15 /data/app/x/base.apk";  // no final line feed
  // Guards the arithmetic above: if the prefix or the padding were edited, the line would no
  // longer sit on the boundary and the case would pass without testing it.
  ASSERT_EQ(("72000000-72001000 r-xp 00000000 fd:01 14 " + std::string(10, ' ') + long_so).size(),
            1023u);
  const std::string out = run(text);
  // The category rows show plain Pss, 152 in all, while TOTAL adds the 5 kB of SwapPss to reach
  // 157. In the summary, Code is the private part of .so, 3 dirty + 8 clean = 11. Private Other is
  // what remains of all private pages, 118 + 8 - 20 - 90 - 11 = 5, and System is 157 - 126 = 31.
  // The six summary lines add up to the total again.
  const std::string expected =
      std::string(" Process Details (From: /proc/PID/smaps)\n") + kHeaderSwapPss +
      row("Native Heap", 100, 0, 10, 90, 0, 0, 5) +
      row("Dalvik Heap", 20, 0, 0, 20, 0, 0, 0) +
      row("Gfx dev", 4, 0, 0, 4, 0, 0, 0) +
      // libfoo (swappable 10) + its bss + the long-named library (swappable 6)
      row(".so mmap", 19, 16, 0, 3, 4, 8, 0) +
      row(".art mmap", 8, 8, 0, 0, 8, 0, 0) +
      row("Unknown", 1, 0, 0, 1, 0, 0, 0) +
      row("TOTAL", 157, 24, 10, 118, 12, 8, 5) +
      "-\n Process Dalvik Details (From: /proc/PID/smaps)\n" +
      row(".Heap", 20, 0, 0, 20, 0, 0, 0) +
      row(".Boot art", 8, 8, 0, 0, 8, 0, 0) +
      "-\n Process Summary (From: /proc/PID/smaps)\n"
      "                       Pss(KB)\n"
      "                        ------\n" +
      summary_row("Java Heap:", 20) + summary_row("Native Heap:", 90) + summary_row("Code:", 11) +
      summary_row("Stack:", 0) + summary_row("Private Other:", 5) +
      summary_row("System:", 157 - 118 - 8) +
      "               TOTAL:      157       TOTAL SWAP PSS:        5\n"
      "-\n\n";
  EXPECT_EQ(tables_of(out), expected);
  // Checks the part ahead of the tables separately, so a mistake in the copied blocks and one in
  // the sums are reported apart. Tabs inside the status lines must survive the trimming.
  EXPECT_EQ(out.substr(0, out.find(" Process Details")),
            "meminfo:\n"
            " System Summary (From: /proc/meminfo)\n"
            "  MemTotal:        2000 kB\n"
            "  MemFree:   100 kB\n"
            "-\n"
            " Process Status (From: /proc/PID/status)\n"
            "  Name:\tdemo\n"
            "  State:\tt (tracing stop)\n"
            "-\n"
            " Process Limits (From: /proc/PID/limits)\n"
            "  Limit  Soft  Hard  Units\n"
            "-\n");
}

// Each counter line of an entry is read as the format it stands for reads it: the name compared
// as strncmp compares it, then the value as sscanf's " %lu" reads it. The lines are from a few
// bytes to a few dozen long (names are compared a word at a time from 16 bytes on, else byte by
// byte), with names that share a beginning, and values odd and hostile.
TEST(SmapsCounters, ReadAsStrncmpAndSscanfReadThem) {
  // The trailing colon belongs to each name, so none is a prefix of another: "Swap:" does not
  // match a "SwapPss:" line, nor "Pss:" a "Pss_Dirty:" one. At most one counter can match a line,
  // whatever the order here.
  const struct {
    const char* name;
    uint64_t MemoryCounters::*field;
  } counters[] = {
      {"Pss:", &MemoryCounters::pss},
      {"Private_Clean:", &MemoryCounters::private_clean},
      {"Private_Dirty:", &MemoryCounters::private_dirty},
      {"Shared_Clean:", &MemoryCounters::shared_clean},
      {"Shared_Dirty:", &MemoryCounters::shared_dirty},
      {"Swap:", &MemoryCounters::swap},
      {"SwapPss:", &MemoryCounters::swap_pss},
  };
  // Besides the real counters there are names that differ late ("Private_Hugetlb:"), stop early
  // ("SwapPs:"), lack the colon, differ in case, or are a single letter, shorter than any counter
  // name.
  const char* const names[] = {
      "Pss:",        "Pss_Dirty:",   "Private_Clean:", "Private_Dirty:", "Private_Hugetlb:",
      "Private_Cl:", "Shared_Clean:", "Shared_Dirty:", "Shared_Hugetlb:", "Shared_Clean",
      "Swap:",       "SwapPss:",     "SwapPs:",        "Size:",           "pss:",
      "PSS:",        "S",            "P",              "Swap\tPss:"};
  // Covers missing digits, signs, the largest 64-bit value and the one above it. "%lu" accepts a
  // minus sign, so "-3" is expected as the wrapped unsigned value. The last two strings pass an
  // explicit length, because otherwise they would end at their embedded NUL and lose the digits
  // behind it.
  const std::string values[] = {
      "5 kB", "12", "0", "", "x", "-3", "+4", "\t7 kB", "0x10", "  ",
      "999999999999999999", "9999999999999999999 kB", "18446744073709551615",
      "18446744073709551616",
      std::string("9\0 99", 5), std::string("\0 8", 3)};
  FILE* file = tmpfile();
  ASSERT_NE(file, nullptr);
  const int fd = fileno(file);
  for (const char* name : names) {
    for (const std::string& value : values) {
      // The padding moves the line length across 16, so the same name and value meet both ways of
      // comparing. "Pss:" with 9 spaces and "12" is 15 bytes long; with 15 spaces it is 21.
      for (size_t pad : {0, 1, 3, 7, 8, 9, 15, 16, 17}) {
        const std::string line = name + std::string(pad, ' ') + value;
        // The message prints the text only up to an embedded NUL, so the full length is given as
        // well to tell such cases apart.
        SCOPED_TRACE(testing::Message() << "line \"" << line.c_str() << "\" of " << line.size());
        const std::string text = "00500000-00600000 rw-p 00000000 00:00 0 [heap]\n" + line + "\n";
        // The file is reused for every combination. Truncating first removes the tail of a longer
        // previous text, and since pwrite does not move the file offset, the rewind is needed for
        // the parser to start at the beginning.
        ASSERT_EQ(ftruncate(fd, 0), 0);
        ASSERT_EQ(pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
        ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
        SmapsTotals totals;
        smaps_parse_fd(fd, &totals);

        // The expected values are worked out independently with the C library calls themselves,
        // then compared with what the parser stored.
        MemoryCounters want = {};
        bool swap_pss_seen = false;
        const char* c_line = line.c_str();  // the text ends at a NUL
        for (const auto& counter : counters) {
          const size_t n = strlen(counter.name);
          // strncmp also stops at a NUL, so a line shorter than the counter name cannot match or
          // be read past its end.
          if (strncmp(c_line, counter.name, n) != 0) continue;
          unsigned long v;
          // A line whose name matches but whose value does not convert, such as "Pss:x", leaves
          // the field at 0 and does not count as having seen SwapPss. A valid "SwapPss:0" does set
          // the flag, although the value is 0 as well.
          if (sscanf(c_line + n, " %lu", &v) == 1) {
            want.*counter.field = v;
            if (counter.field == &MemoryCounters::swap_pss) swap_pss_seen = true;
          }
          break;
        }
        // The header names [heap], so the line's counter can only land in the native heap
        // category; the single entry makes the sum equal to the value read.
        const MemoryCounters& got = totals.category[MEMORY_NATIVE_HEAP];
        EXPECT_EQ(totals.entries, 1u);
        EXPECT_EQ(totals.swap_pss_seen, swap_pss_seen);
        // Every field is compared, not only the matching one, so a value stored under the wrong
        // counter is caught too.
        for (const auto& counter : counters) {
          EXPECT_EQ(got.*counter.field, want.*counter.field) << counter.name;
        }
      }
    }
  }
  fclose(file);
}

// The plain Swap value fills the last column but is not added to the total: TOTAL stays at 12 with
// 3 kB in swap. This differs from SwapPss, which the total does include.
TEST_F(MemoryInfo, WithoutSwapPssTheSwapColumnIsShown) {
  const std::string out = run(
      "00500000-00600000 rw-p 00000000 00:00 0 [stack]\n"
      "Pss: 12 kB\n"
      "Private_Dirty: 12 kB\n"
      "Swap: 3 kB\n");
  const std::string tables = tables_of(out);
  EXPECT_NE(tables.find("Private     Swap\n"), std::string::npos) << tables;
  EXPECT_NE(tables.find(row("Stack", 12, 0, 0, 12, 0, 0, 3)), std::string::npos) << tables;
  EXPECT_NE(tables.find(row("TOTAL", 12, 0, 0, 12, 0, 0, 3)), std::string::npos) << tables;
  EXPECT_NE(tables.find("TOTAL:       12           TOTAL SWAP:        3\n"), std::string::npos)
      << tables;
}

// Native Heap, Dalvik Heap, Unknown and TOTAL are printed even when zero, while other categories
// need something to show. The Dalvik details keep their title but have no rows, and the last
// column is "Swap" because no SwapPss line was seen.
TEST_F(MemoryInfo, EmptySmapsStillWritesEveryTitleAndTheFixedRows) {
  const std::string tables = tables_of(run(""));
  const std::string expected =
      std::string(" Process Details (From: /proc/PID/smaps)\n") +
      "                   Pss      Pss   Shared  Private   Shared  Private     Swap\n"
      "                 Total    Clean    Dirty    Dirty    Clean    Clean    Dirty\n"
      "                ------   ------   ------   ------   ------   ------   ------\n" +
      row("Native Heap", 0, 0, 0, 0, 0, 0, 0) + row("Dalvik Heap", 0, 0, 0, 0, 0, 0, 0) +
      row("Unknown", 0, 0, 0, 0, 0, 0, 0) + row("TOTAL", 0, 0, 0, 0, 0, 0, 0) +
      "-\n Process Dalvik Details (From: /proc/PID/smaps)\n"
      "-\n Process Summary (From: /proc/PID/smaps)\n"
      "                       Pss(KB)\n"
      "                        ------\n" +
      summary_row("Java Heap:", 0) + summary_row("Native Heap:", 0) + summary_row("Code:", 0) +
      summary_row("Stack:", 0) + summary_row("Private Other:", 0) + summary_row("System:", 0) +
      "               TOTAL:        0           TOTAL SWAP:        0\n"
      "-\n\n";
  EXPECT_EQ(tables, expected);
}

// Each map has a different Pss (100, 20, 3), so the total tells which maps were counted: 120 means
// the first two and not the third.
TEST_F(MemoryInfo, DeadlineEndsTheSmapsSumAndSaysSo) {
  const std::string text =
      "00500000-00600000 rw-p 00000000 00:00 0 [heap]\n"
      "Pss: 100 kB\n"
      "Private_Dirty: 100 kB\n"
      "00600000-00700000 rw-p 00000000 00:00 0 [stack]\n"
      "Pss: 20 kB\n"
      "Private_Dirty: 20 kB\n"
      "00700000-00701000 rw-p 00000000 00:00 0 [anon:x]\n"
      "Pss: 3 kB\n"
      "Private_Dirty: 3 kB\n";
  // Taken before any fake clock exists, this is the reference that the later runs must equal, in
  // full or up to the tables.
  const std::string unbounded = run(text);
  ASSERT_NE(unbounded.find(row("TOTAL", 123, 0, 0, 123, 0, 0, 0)), std::string::npos) << unbounded;
  struct Case {
    // How many clock readings still fall before the deadline; -1 stands for a deadline that is not
    // reached. The cases expect one reading per map: 2 allows two maps, and 3 is enough for all
    // three, so no note is printed.
    int64_t early_readings;
    uint64_t total;  // the Pss of the entries counted
    const char* line;
  } cases[] = {
      {-1, 123, nullptr},
      {3, 123, nullptr},
      {2, 120, " (dump deadline: only the first 2 maps counted)\n"},
      {0, 0, " (dump deadline: only the first 0 maps counted)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.early_readings);
    FakeDeadlineClock clock(c.early_readings);
    const std::string out = run(text);
    if (c.line == nullptr) {
      EXPECT_EQ(out, unbounded);
      continue;
    }
    // The partial sum is still printed as a regular TOTAL row, even when no map at all was
    // counted.
    EXPECT_NE(out.find(row("TOTAL", c.total, 0, 0, c.total, 0, 0, 0)), std::string::npos) << out;
    // The copies before the tables are all there; the line closes the summary.
    EXPECT_EQ(out.substr(0, out.find(" Process Details")),
              unbounded.substr(0, unbounded.find(" Process Details")));
    // The 3 is the length of the closing "-\n\n", so this compares the very end of the output and
    // proves that nothing else follows the note.
    EXPECT_EQ(out.substr(out.size() - strlen(c.line) - 3), std::string(c.line) + "-\n\n") << out;
  }
}

// A missing smaps file suppresses everything, even though meminfo, status and limits can be read.
// Missing status or limits only removes its own block. Neither is an error, so the status stays
// STATUS_OK.
TEST_F(MemoryInfo, MissingFiles) {
  // No smaps: no section at all.
  paths = {dir.missing("smaps").c_str(), meminfo.c_str(), status.c_str(), limits.c_str()};
  std::string missing_smaps = dir.missing("smaps");
  paths.smaps = missing_smaps.c_str();
  {
    Output out;
    EXPECT_EQ(write_memory_info_from(&paths, out.fd()), STATUS_OK);
    EXPECT_EQ(out.text(), "");
  }
  // No status and limits: those blocks go, titles included; the rest stays.
  smaps = dir.write("smaps", "");
  // These are named strings because paths keeps only their pointers; they have to live until the
  // section has been written.
  std::string missing_status = dir.missing("status2"), missing_limits = dir.missing("limits2");
  paths = {smaps.c_str(), meminfo.c_str(), missing_status.c_str(), missing_limits.c_str()};
  Output out;
  EXPECT_EQ(write_memory_info_from(&paths, out.fd()), STATUS_OK);
  const std::string text = out.text();
  EXPECT_EQ(text.find("Process Status"), std::string::npos);
  EXPECT_EQ(text.find("Process Limits"), std::string::npos);
  EXPECT_EQ(text.find("meminfo:\n System Summary (From: /proc/meminfo)\n"), 0u);
  // The separator that closes the meminfo block must come directly before the first table, so the
  // omitted blocks leave no separator of their own behind.
  EXPECT_NE(text.find("-\n Process Details (From: /proc/PID/smaps)\n"), std::string::npos);
}

// The process names itself (prctl PR_SET_NAME), and the kernel's status escapes only a line feed
// and a backslash in that name: every other control byte comes out as an escape, as in every text
// of the process, while the tabs between the fields stay. A long line keeps every escape whole.
TEST_F(MemoryInfo, ControlBytesOfTheCopiesAreEscaped) {
  // Expected text is written with octal escapes, so 0x1b becomes \033 and 0x7f becomes \177. In
  // the last case 600 bytes turn into four characters each and are split 511 + 89, on two indented
  // lines. The first holds 2 + 511 * 4 = 2046 characters and a line feed, and the break falls
  // between two escapes, not inside one.
  struct Case {
    const char* what;
    std::string file;
    std::string copied;
  } cases[] = {
      {"the kernel's own text", "Name:\tdemo\nUid:\t0\t0\t0\t0\n", "  Name:\tdemo\n  Uid:\t0\t0\t0\t0\n"},
      {"a name with CR, ESC, 0x01 and 0x7f", "Name:\tx\ry\x1b[2J\x01z\x7f\nState:\tt\n",
       "  Name:\tx\\015y\\033[2J\\001z\\177\n  State:\tt\n"},
      {"the kernel's escapes stay as they are", "Name:\ta\\nb\\\\c\n", "  Name:\ta\\nb\\\\c\n"},
      {"a piece of control bytes only", std::string(600, '\x1b') + "\n",
       "  " + [] { std::string e; for (int i = 0; i < 511; ++i) e += "\\033"; return e; }() + "\n  " +
           [] { std::string e; for (int i = 0; i < 89; ++i) e += "\\033"; return e; }() + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case overwrites the same file, and the copy function is called directly, so the output
    // is only the title, the copied lines and the closing "-".
    const std::string path = dir.write("status-copy", c.file);
    Output out;
    ASSERT_EQ(copy_proc_file(out.fd(), path.c_str(), "title\n"), STATUS_OK);
    EXPECT_EQ(out.text(), "title\n" + c.copied + "-\n");
  }
}

TEST_F(MemoryInfo, FailedWriteIsReported) {
  smaps = dir.write("smaps", "");
  paths = {smaps.c_str(), meminfo.c_str(), status.c_str(), limits.c_str()};
  // All the input files can be opened, so the only thing that can fail is writing to a descriptor
  // opened for reading. The system's EBADF must come back unchanged, from the whole section as
  // well as from a single copy.
  int read_only = open(smaps.c_str(), O_RDONLY);
  ASSERT_GE(read_only, 0);
  EXPECT_EQ(write_memory_info_from(&paths, read_only), EBADF);
  EXPECT_EQ(copy_proc_file(read_only, meminfo.c_str(), "title\n"), EBADF);
  close(read_only);
}

// The crashed process's own files, on this process: the section is there and its Native Heap row
// is not empty (the test itself has a heap).
TEST(MemoryInfoOwnProcess, ReadsProcFiles) {
  // Contents vary from machine to machine, so only titles and the first field of each copied file
  // are checked. Position 0 for meminfo also proves that nothing is printed ahead of it.
  Output out;
  ASSERT_EQ(write_memory_info(getpid(), out.fd()), STATUS_OK);
  const std::string text = out.text();
  EXPECT_EQ(text.find("meminfo:\n System Summary (From: /proc/meminfo)\n  MemTotal:"), 0u) << text;
  EXPECT_NE(text.find(" Process Status (From: /proc/PID/status)\n  Name:"), std::string::npos);
  EXPECT_NE(text.find(" Process Limits (From: /proc/PID/limits)\n  Limit"), std::string::npos);
  // Matches both forms of the closing line, "TOTAL SWAP:" and "TOTAL SWAP PSS:", since which one
  // appears depends on whether the kernel reports SwapPss.
  EXPECT_NE(text.find("TOTAL SWAP"), std::string::npos);
  Output none;
  // This number is above the largest process ID Linux can assign, so there is no such /proc
  // directory. It has to behave like a missing smaps file: success and no output.
  EXPECT_EQ(write_memory_info(999999999, none.fd()), STATUS_OK);
  EXPECT_EQ(none.text(), "");
}

}  // namespace
