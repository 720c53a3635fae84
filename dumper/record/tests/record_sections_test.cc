// Backtrace, build-id list and entries, MD5, stack dump and memory map over hand-made frames and maps.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "common/deadline.h"
#include "common/tests/fake_clock.h"
#include "output/tests/hostile_text.h"
#include "record/md5.h"
#include "record/record.h"
#include "record/record_text.h"
#include "record_fixtures.h"

namespace {

// What a test sets of one Frame. A null map prints as <unknown>, a null function leaves out the
// parentheses, and an offset of 0 leaves out the "+n" after the name. The pc is not asked for,
// because make_frames uses relative_pc for both fields.
struct FrameSpec {
  MapEntry* map;
  uint64_t relative_pc;
  uint64_t sp;
  const char* function;
  uint64_t offset;
};

// Builds the list as the section writers expect it: linked in the order of layouts and numbered
// from 0. calloc leaves every field not set here at zero, deadline_cut among them, so a test that
// wants a cut sets it afterwards. The function names are copied, but the maps are only pointed to,
// so the FakeMaps must outlive the list.
FrameList* make_frames(FakeMaps* maps, const std::vector<FrameSpec>& layouts) {
  FrameList* list = static_cast<FrameList*>(calloc(1, sizeof(FrameList)));
  list->pid = maps->list.pid;
  list->maps = &maps->list;
  for (const FrameSpec& s : layouts) {
    Frame* frame = static_cast<Frame*>(calloc(1, sizeof(Frame)));
    frame->map = s.map;
    frame->number = list->count++;
    frame->pc = s.relative_pc;
    frame->relative_pc = s.relative_pc;
    frame->sp = s.sp;
    frame->function_name = s.function != nullptr ? strdup(s.function) : nullptr;
    frame->function_offset = s.offset;
    list_append(&list->first, &list->last, frame);
  }
  return list;
}

// Splits at newlines and drops them. A final newline adds no entry of its own, but an empty line
// does: "a\n\n" gives "a" and "". A section that ends in a blank line therefore has "" as its last
// entry, which the size checks below count.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// A temporary directory with files the build-id entries can open.
struct TempDir {
  std::string path;
  TempDir() {
    char pattern[] = "/tmp/record_test.XXXXXX";
    path = mkdtemp(pattern);
  }
  // The path goes through a shell in single quotes, which hold because mkdtemp only fills in
  // letters and digits. Removal covers whatever the test put inside, directories included, and a
  // failed removal does not fail the test.
  ~TempDir() {
    std::string command = "rm -rf '" + path + "'";
    if (system(command.c_str()) != 0) {
    }
  }
  // Creates the file or replaces its content, so one name can be written again and again, as the
  // MD5 test does with "blob". The name reaches fopen as it is, control characters included. The
  // returned full path is what the maps and entries take.
  std::string write(const std::string& name, const std::vector<uint8_t>& bytes) const {
    const std::string file = path + "/" + name;
    FILE* f = fopen(file.c_str(), "wb");
    // An empty vector may have a null data(), so fwrite is left out and the file is created with
    // size 0.
    if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    return file;
  }
};

// Returns what the command printed to standard output, or an empty string if it could not be
// started. The exit status is dropped, so a failing command shows up only as a text that does not
// match.
std::string run_command(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buffer[256];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  pclose(p);
  return out;
}


// ---- backtrace ----

TEST(Backtrace, LocationAndFunctionTexts) {
  FakeMaps maps(4242);
  MapEntry* lib = maps.add(0x7000000000, 0x7000100000, MAP_READ | MAP_EXEC, "/system/lib64/libfoo.so");
  MapEntry* anon = maps.add(0x7000, 0x8000, MAP_READ | MAP_EXEC, nullptr);
  FakeImage embedded;
  embedded.soname = "libbar.so";
  MapEntry* apk = maps.add_bound(0x7100000000, 0x7100100000, MAP_READ | MAP_EXEC,
                                 "/data/app/base.apk", make_binding(embedded, 4242));
  // A start offset other than 0 is what marks the ELF as stored inside the file, and so gives
  // "base.apk!libbar.so" in frame 4. The plain map below shares the same image layout but keeps
  // offset 0 and shows its path alone.
  apk->elf_start_offset = 0x4000;
  // A soname alone does not add "!name": only an ELF stored inside a larger file.
  MapEntry* plain = maps.add_bound(0x7200000000, 0x7200100000, MAP_READ | MAP_EXEC,
                                   "/system/lib64/libbar.so", make_binding(embedded, 4242));
  FrameList* frames = make_frames(&maps, {
      {nullptr, 0x1234, 0, nullptr, 0},
      {lib, 0x10abc, 0, "crash_here", 16},
      {lib, 0x10000, 0, "entry", 0},
      {anon, 0x7010, 0, nullptr, 0},
      {apk, 0x2000, 0, "bar", 4},
      {plain, 0x2000, 0, nullptr, 0},
  });
  Capture out;
  // SIGABRT carries no fault address, so no map is moved to the front of the build-id list that
  // follows the frames.
  const SignalInfo info = make_signal(6, -6, 0);
  ASSERT_EQ(write_backtrace(frames, out.fd, &info, 0), STATUS_OK);
  const std::string text = out.text();
  const std::string expected_backtrace =
      "backtrace:\n"
      "    #00 pc 0000000000001234  <unknown>\n"
      "    #01 pc 0000000000010abc  /system/lib64/libfoo.so (crash_here+16)\n"
      "    #02 pc 0000000000010000  /system/lib64/libfoo.so (entry)\n"
      "    #03 pc 0000000000007010  <anonymous:            7000>\n"
      "    #04 pc 0000000000002000  /data/app/base.apk!libbar.so (bar+4)\n"
      "    #05 pc 0000000000002000  /system/lib64/libbar.so\n"
      "\n";
  // Only the start is compared, up to the blank line after the frames: write_backtrace goes on
  // with the build-id list, which has tests of its own.
  EXPECT_EQ(text.substr(0, expected_backtrace.size()), expected_backtrace);
}

// An unwind cut at its deadline mark ends its frames with one line that says so; the build-id
// list after it comes as always.
TEST(Backtrace, DeadlineCutEndsTheFrames) {
  FakeMaps maps(4242);
  MapEntry* lib = maps.add(0x7000000000, 0x7000100000, MAP_READ | MAP_EXEC, "/system/lib64/libfoo.so");
  for (int32_t cut : {0, 1}) {
    FrameList* frames = make_frames(&maps, {{lib, 0x10abc, 0, "crash_here", 16}, {lib, 0x10000, 0, "entry", 0}});
    frames->deadline_cut = cut;
    Capture out;
    const SignalInfo info = make_signal(6, -6, 0);
    ASSERT_EQ(write_backtrace(frames, out.fd, &info, 0), STATUS_OK);
    // The two expected texts differ in the deadline line alone. Its number is that of the frames
    // printed above it, and the blank line and the "build id:" title follow in both cases.
    const std::string expected = std::string("backtrace:\n"
        "    #00 pc 0000000000010abc  /system/lib64/libfoo.so (crash_here+16)\n"
        "    #01 pc 0000000000010000  /system/lib64/libfoo.so (entry)\n") +
        (cut ? "    (dump deadline: backtrace stopped after 2 frames)\n" : "") + "\nbuild id:\n";
    EXPECT_EQ(out.text().substr(0, expected.size()), expected);
  }
}

TEST(Backtrace, OverlongLineStillEndsWithItsNewline) {
  FakeMaps maps(4242);
  const std::string long_path = "/" + std::string(600, 'p') + ".so";
  MapEntry* lib = maps.add(0x7000000000, 0x7000100000, MAP_READ | MAP_EXEC, long_path.c_str());
  const std::string long_name(700, 'f');
  FrameList* frames = make_frames(&maps, {{lib, 0x10, 0, long_name.c_str(), 4},
                                          {lib, 0x20, 0, "next", 0}});
  Capture out;
  const SignalInfo info = make_signal(6, -6, 0);
  ASSERT_EQ(write_backtrace(frames, out.fd, &info, 0), STATUS_OK);
  const std::vector<std::string> lines = lines_of(out.text());
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "backtrace:");
  // Location and function texts are cut at 511 characters each, the line at 1023 with its newline.
  const std::string full = "    #00 pc 0000000000000010  " + long_path.substr(0, 511) + " (" +
                           long_name.substr(0, 509);
  // The part before the location is 29 characters, the location 511, and the function text 511
  // with its " (", which makes 1051. The line keeps 1022 of them, and its newline is the 1023rd;
  // lines_of has dropped that newline here.
  EXPECT_EQ(lines[1], full.substr(0, 1022));
  // Had the cut taken the newline too, frame 1 would hang on the end of frame 0's line instead of
  // starting its own.
  EXPECT_EQ(lines[2].rfind("    #01 pc 0000000000000020  ", 0), 0u);
}

// ---- build-id list ----

TEST(BuildIdList, OneEntryPerFileFaultFileFirst) {
  TempDir dir;
  const std::string a = dir.write("liba.so", {1, 2, 3});
  const std::string b = dir.write("libb.so", {4, 5});
  FakeMaps maps(4242);
  MapEntry* map_a = maps.add(0x1000, 0x2000, MAP_READ | MAP_EXEC, a.c_str());
  // A second map of the same file, as the loader makes for each segment. Its frame must not add a
  // second entry, so files count as the same by path and not by map.
  MapEntry* map_a2 = maps.add(0x2000, 0x3000, MAP_READ | MAP_EXEC, a.c_str());
  MapEntry* map_b = maps.add(0x3000, 0x4000, MAP_READ | MAP_EXEC, b.c_str());
  MapEntry* anon_named = maps.add(0x4000, 0x5000, MAP_READ | MAP_EXEC, "[anon:jit]");
  MapEntry* anon = maps.add(0x5000, 0x6000, MAP_READ | MAP_EXEC, nullptr);
  FrameList* frames = make_frames(&maps, {
      {map_a, 0x10, 0, nullptr, 0},
      {anon_named, 0x4010, 0, nullptr, 0},
      {map_b, 0x20, 0, nullptr, 0},
      {map_a2, 0x30, 0, nullptr, 0},
      {anon, 0x5010, 0, nullptr, 0},
      {nullptr, 0x10, 0, nullptr, 0},
      {map_b, 0x40, 0, nullptr, 0},
  });
  // The address 0x3010 lies in map_b (0x3000 to 0x4000), so with SIGSEGV libb.so moves ahead of
  // liba.so and is still listed once. With SIGABRT the same address is ignored and the order is
  // that of the frames. The pseudo-map [anon:jit] has a frame in every case but gets an entry only
  // when the fault lies in it.
  struct Case {
    const char* what;
    SignalInfo info;
    std::vector<std::string> entries;  // paths, in order
  } cases[] = {
      {"no fault address", make_signal(6, -6, 0x3010), {a, b}},
      {"fault in a frame's library", make_signal(11, 1, 0x3010), {b, a}},
      {"fault in unmapped memory", make_signal(11, 1, 0x10), {a, b}},
      {"fault in a named pseudo-map", make_signal(11, 2, 0x4010), {"[anon:jit]", a, b}},
      {"fault in an anonymous map", make_signal(11, 2, 0x5010), {a, b}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Capture out;
    ASSERT_EQ(write_backtrace(frames, out.fd, &c.info, 0), STATUS_OK);
    const std::string text = out.text();
    const size_t list = text.find("\nbuild id:\n");
    ASSERT_NE(list, std::string::npos);
    // The searched text "\nbuild id:\n" is 11 characters long, so this starts at the first entry.
    const std::vector<std::string> lines = lines_of(text.substr(list + 11));
    // One line more than the entries: the blank line that closes the list.
    ASSERT_EQ(lines.size(), c.entries.size() + 1) << text;
    for (size_t i = 0; i < c.entries.size(); ++i) {
      // The check stops after the build id, because the rest of the entry depends on the file:
      // size and time if it opens, an error if it does not. The id is unknown since none of these
      // maps is bound to an image.
      EXPECT_EQ(lines[i].rfind("    " + c.entries[i] + " (BuildId: unknown. ", 0), 0u) << lines[i];
    }
    EXPECT_EQ(lines.back(), "");
    EXPECT_EQ(text.back(), '\n');
  }
}

TEST(BuildIdList, WrittenEvenWhenEmpty) {
  FakeMaps maps(4242);
  FrameList* frames = make_frames(&maps, {{nullptr, 0, 0, nullptr, 0}});
  Capture out;
  const SignalInfo info = make_signal(11, 1, 0);
  // The fault address is 0 and there are no maps, so neither the fault nor the single frame gives
  // an entry, even with digests asked for. The title and the closing blank line remain.
  ASSERT_EQ(write_backtrace(frames, out.fd, &info, 1), STATUS_OK);
  EXPECT_EQ(out.text(), "backtrace:\n    #00 pc 0000000000000000  <unknown>\n\nbuild id:\n\n");
}

// ---- build-id entry ----

std::string entry_line(const std::string& path, MapEntry* map, int32_t dump_elf_hash) {
  // Writes one entry on its own. The list has no frames and no maps, only a pid; path and map are
  // passed separately, so the path need not be the map's name.
  FrameList list{};
  list.pid = 4242;
  Capture out;
  EXPECT_EQ(write_build_id_entry(&list, path.c_str(), map, out.fd, dump_elf_hash), STATUS_OK);
  return out.text();
}

// md5sum prints 32 hex digits and then the file name. For a name with a backslash or a newline GNU
// md5sum puts a backslash in front of the digits, which would shift this cut, so it suits plain
// paths only.
std::string file_md5(const std::string& path) {
  return run_command("md5sum '" + path + "'").substr(0, 32);
}

// Sets the local time zone for the scope it lives in. tzset is called on both changes so that the
// C library takes up the new TZ before times are formatted. Afterwards TZ is unset, whatever it
// held before.
struct TimeZone {
  explicit TimeZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TimeZone() {
    unsetenv("TZ");
    tzset();
  }
};

// Sets the access and modification times alike. The assertion sits in a void helper, so on failure
// it ends this function and marks the test as failed, but the caller carries on.
void set_mtime(const std::string& path, time_t seconds, long nanoseconds) {
  struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

constexpr time_t LEAP_DAY_UTC = 1709164800;  // 2024-02-29T00:00:00Z

TEST(BuildIdEntry, BuildIdSizeTimeAndDigest) {
  TempDir dir;
  std::vector<uint8_t> content(5000);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7 + 3);
  const std::string path = dir.write("libdemo.so", content);
  // The nanoseconds 123456789 appear as ".123" in the expected text.
  set_mtime(path, LEAP_DAY_UTC, 123456789);
  std::vector<uint8_t> id(20);
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(0xa0 + i);
  FakeImage layout;
  layout.note = build_id_note(id, 20);
  FakeMaps maps(4242);
  MapEntry* map = maps.add_bound(0x1000, 0x2000, MAP_READ | MAP_EXEC, path.c_str(),
                                 make_binding(layout, 4242));
  // POSIX writes the offset as what is added to local time to reach UTC, so "-5:30" means east of
  // Greenwich: midnight UTC becomes 05:30 with "+0530".
  TimeZone tz("IST-5:30");
  const std::string prefix = "    " + path + " (BuildId: " + hex_text(id.data(), id.size()) +
                             ". FileSize: 5000. LastModified: 2024-02-29T05:30:00.123+0530";
  EXPECT_EQ(entry_line(path, map, 0), prefix + ")\n");
  EXPECT_EQ(entry_line(path, map, 1), prefix + ". MD5: " + file_md5(path) + ")\n");
}

TEST(BuildIdEntry, NegativeUtcOffset) {
  TempDir dir;
  const std::string path = dir.write("libx.so", {1});
  // The largest possible fraction shows as ".999": milliseconds are cut and not rounded, so no
  // carry into the next second can happen.
  set_mtime(path, LEAP_DAY_UTC, 999999999);
  FakeMaps maps(4242);
  MapEntry* map = maps.add(0x1000, 0x2000, MAP_READ, path.c_str());
  // West of Greenwich this time: midnight UTC on 29 February less 3:30 is 20:30 on the 28th, so
  // the date has to change along with the hour, and the offset's minutes keep their place after
  // the minus sign.
  TimeZone tz("NST3:30");
  EXPECT_EQ(entry_line(path, map, 0), "    " + path +
                                          " (BuildId: unknown. FileSize: 1. LastModified: "
                                          "2024-02-28T20:30:00.999-0330)\n");
}

TEST(BuildIdEntry, BuildIdNotes) {
  TempDir dir;
  const std::string path = dir.write("lib.so", {});
  const std::vector<uint8_t> id64(64, 0xee);
  std::vector<uint8_t> id65(65, 0xee);
  // A note that claims more than its section holds, in an image that has bytes after the section.
  std::vector<uint8_t> long_name = build_id_note({1, 2, 3, 4}, 4);
  // A note starts with the size of its name. By the ELF layout the header takes 12 bytes and name
  // and descriptor 4 each, 20 in all; with a name of 12 the descriptor would start at 24.
  long_name[0] = 12;  // the name runs over the descriptor and past the section
  // The second argument of build_id_note is the size the note claims: {1, 2} with 8 promises six
  // bytes it does not have. The longest id shown is 64 bytes, and one of 65 counts as unknown
  // rather than being cut.
  struct Case {
    const char* what;
    std::vector<uint8_t> note;
    std::string expected;
    bool bytes_after = false;
  } cases[] = {
      {"one byte", build_id_note({0x5a}, 1), "5a"},
      {"64 bytes", build_id_note(id64, 64), hex_text(id64.data(), 64)},
      {"65 bytes", build_id_note(id65, 65), "unknown"},
      {"size 0", build_id_note({}, 0), "unknown"},
      {"descriptor past the image", build_id_note({1, 2}, 8), "unknown"},
      {"short section", std::vector<uint8_t>(11, 0), "unknown"},
      {"descriptor past the section", build_id_note({1, 2}, 8), "unknown", true},
      {"name past the section", long_name, "unknown", true},
      {"descriptor that ends the section", build_id_note({1, 2}, 2), "0102", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeImage layout;
    layout.note = c.note;
    // Puts readable bytes into the image behind the note section. A reader that checked only the
    // end of the image would then succeed and show 0xcc bytes as part of the id, so these cases
    // hold the parser to the section's own size.
    if (c.bytes_after) {
      layout.code_offset = 0x1000;
      layout.code = std::vector<uint8_t>(16, 0xcc);
    }
    FakeMaps maps(4242);
    MapEntry* map = maps.add_bound(0x1000, 0x2000, MAP_READ, path.c_str(), make_binding(layout, 4242));
    // Digests are asked for, although the file is empty: the checks below show that size 0 leaves
    // the MD5 out without turning it into an error.
    const std::string line = entry_line(path, map, 1);
    EXPECT_EQ(line.rfind("    " + path + " (BuildId: " + c.expected + ". FileSize: 0. ", 0), 0u)
        << line;
    // An empty library gets no digest and no error.
    EXPECT_EQ(line.find("MD5"), std::string::npos);
    EXPECT_EQ(line.find("error"), std::string::npos);
  }
}

TEST(BuildIdEntry, DigestOnlyForLibrariesAndErrorsInTheLine) {
  TempDir dir;
  const std::string program = dir.write("demo_program", {1, 2, 3});
  const std::string short_so = dir.write("a.so", {1, 2, 3});
  FakeMaps maps(4242);
  MapEntry* map = maps.add(0x1000, 0x2000, MAP_READ, nullptr);
  // The program and a.so hold the same three bytes, so it is the file name that decides whether a
  // digest is written.
  EXPECT_EQ(entry_line(program, map, 1).find("MD5"), std::string::npos);
  EXPECT_NE(entry_line(short_so, map, 1).find(". MD5: " + file_md5(short_so) + ")\n"),
            std::string::npos);
  const std::string missing = dir.path + "/gone.so";
  // A failed open ends the entry after the build id: there is no size, time or digest, just the
  // error. The message comes from strerror here as well, so the test follows the C library's
  // wording.
  EXPECT_EQ(entry_line(missing, map, 1),
            "    " + missing + " (BuildId: unknown. OPEN error: errno = 2, errmsg = " +
                strerror(ENOENT) + ")\n");
  // A directory opens, but only regular files are hashed.
  const std::string directory = dir.path + "/dir.so";
  ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
  const std::string line = entry_line(directory, map, 1);
  EXPECT_EQ(line.find("MD5"), std::string::npos) << line;
  EXPECT_EQ(line.find("error"), std::string::npos) << line;
}

TEST(BuildIdEntry, FileTooLargeToMapGivesMmapError) {
  // A sparse file larger than the address space: open and fstat work, the mapping cannot.
  const std::string path = "/dev/shm/record_test_huge.so";
  const int file = open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0600);
  // The size is 2 to the power of 50, or 1125899906842624 bytes, the number expected below. Not
  // every file system takes such a length; where it is refused, the file is removed and the test
  // skipped.
  if (file < 0 || ftruncate(file, off_t{1} << 50) != 0) {
    if (file >= 0) close(file);
    unlink(path.c_str());
    GTEST_SKIP() << "no file system here takes a sparse file of 1 PiB";
  }
  close(file);
  FakeMaps maps(4242);
  MapEntry* map = maps.add(0x1000, 0x2000, MAP_READ, nullptr);
  const std::string line = entry_line(path, map, 1);
  // Removed as soon as the entry has been written and before the checks, so a failing check leaves
  // no file behind in the shared directory.
  unlink(path.c_str());
  // The size and time come before the error, which ends the line.
  EXPECT_NE(line.find(". FileSize: 1125899906842624. LastModified: "), std::string::npos) << line;
  EXPECT_NE(line.find(". MMAP error: errno = 12, errmsg = " + std::string(strerror(ENOMEM)) + ")\n"),
            std::string::npos)
      << line;
  EXPECT_EQ(line.back(), '\n');
}

// ---- MD5 ----

TEST(Md5, MatchesMd5sumAcrossBlockBoundaries) {
  TempDir dir;
  // A fixed seed, so the contents are the same on every run and a failure can be repeated.
  std::mt19937 random(1321);
  // MD5 adds one byte of padding and an 8-byte length. With 55 bytes of data that fills a 64-byte
  // block exactly (55 + 1 + 8), with 56 it needs a further block; 119 and 120 are the same step
  // one block later. The last size goes a little past one MiB.
  for (size_t size : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, (1u << 20) + 3}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> data(size);
    for (uint8_t& byte : data) byte = static_cast<uint8_t>(random());
    const std::string path = dir.write("blob", data);
    uint8_t digest[16];
    md5_digest(data.data(), data.size(), digest);
    EXPECT_EQ(hex_text(digest, 16), file_md5(path));
  }
}

TEST(Md5, KnownDigestsAndTransformResult) {
  uint8_t digest[16];
  const char* text = "abc";
  md5_digest(reinterpret_cast<const uint8_t*>(text), 3, digest);
  EXPECT_EQ(hex_text(digest, 16), "900150983cd24fb0d6963f7d28e17f72");
  md5_digest(nullptr, 0, digest);
  EXPECT_EQ(hex_text(digest, 16), "d41d8cd98f00b204e9800998ecf8427e");
  Md5State state;
  md5_init(&state, 130);
  uint8_t blocks[130] = {};
  // The return value points behind the blocks that were consumed. Only 128 of the 130 bytes are
  // passed, two whole blocks, and the count set by md5_init stays 130: it is the length of the
  // whole message, given up front, and the transform does not add to it.
  EXPECT_EQ(md5_transform(&state, blocks, 128), blocks + 128);
  EXPECT_EQ(state.count[0], 130u);
  EXPECT_EQ(state.count[1], 0u);
  // The counter splits at 2^29 bytes, which is 2^32 bits, the point where the low word of MD5's
  // 64-bit length in bits overflows. So 2^29 + 5 is kept as 5 in the first word and 1 in the
  // second.
  md5_init(&state, (uint64_t{1} << 29) + 5);
  EXPECT_EQ(state.count[0], 5u);
  EXPECT_EQ(state.count[1], 1u);
}

// ---- stack ----

constexpr uint64_t LIB_START = 0x7000000000;

// A stack made of the fixture's own array and read back through the test's own pid. The [stack]
// map and words[5] hold addresses inside the object, so it must stay where it was built and not be
// copied. Indexes into words stand for stack pointers throughout the tests.
struct StackFixture {
  uint64_t words[128];
  FakeMaps maps{getpid()};
  explicit StackFixture(const std::string& function = "foo",
                        const char* library = "/system/lib64/libfoo.so") {
    FakeImage layout;
    layout.load_bias = 0x1000;
    // The function covers 0x2000 to 0x2100 in the image. A runtime address is turned into an image
    // address by taking off the map's start and adding the load bias: LIB_START + 0x1010 gives
    // 0x1010 + 0x1000 = 0x2010, which is 16 bytes into the function.
    layout.symbols = {{function, 0x2000, 0x100}};
    // Values of the words: a code address in foo, its start, a stack address, plain numbers.
    maps.add_bound(LIB_START, LIB_START + 0x10000, MAP_READ | MAP_EXEC, library,
                   make_binding(layout, getpid()));
    maps.add(address(0), address(128), MAP_READ | MAP_WRITE, "[stack]");
    // Each word first holds its own index. Such small numbers lie in none of the maps, so these
    // words print without any annotation.
    for (int i = 0; i < 128; ++i) words[i] = static_cast<uint64_t>(i);
    words[3] = LIB_START + 0x1000 + 0x10;  // relative 0x2010: foo+16
    words[4] = LIB_START + 0x1000;         // relative 0x2000: foo
    words[5] = address(7);
  }
  uint64_t address(int index) const { return reinterpret_cast<uintptr_t>(&words[index]); }
  // Dumps the section for frames whose stack pointers are the addresses of the given words. A
  // negative index stands for a frame with sp 0. Only sp matters here, so map, pc and function
  // stay empty.
  std::string dump(const std::vector<int>& frame_words) {
    std::vector<FrameSpec> layouts;
    for (int index : frame_words) layouts.push_back({nullptr, 0, index < 0 ? 0 : address(index), nullptr, 0});
    Capture out;
    EXPECT_EQ(write_stack(make_frames(&maps, layouts), out.fd), STATUS_OK);
    return out.text();
  }
  // The expected line of word i.
  std::string word_line(int i, int frame = -1) const {
    char prefix[32];
    if (frame >= 0) {
      snprintf(prefix, sizeof prefix, "    #%02d  ", frame);
    } else {
      snprintf(prefix, sizeof prefix, "         ");
    }
    // Nine characters of prefix, 16 hex digits, two blanks and 16 more digits come to 43. Tests
    // that replace the annotation keep that part with substr(0, 43).
    char text[128];
    snprintf(text, sizeof text, "%s%016lx  %016lx", prefix, static_cast<unsigned long>(address(i)),
             static_cast<unsigned long>(words[i]));
    std::string line = text;
    if (i == 3) line += "  /system/lib64/libfoo.so (foo+16)";
    if (i == 4) line += "  /system/lib64/libfoo.so (foo)";
    if (i == 5) line += "  [stack]";
    return line + "\n";
  }
  // The expected lines for count words from first on. The frame number stands on the first of them
  // alone; -1 leaves it out, as for the words below the first frame.
  std::string run(int first, int count, int frame) const {
    std::string out;
    for (int i = 0; i < count; ++i) out += word_line(first + i, i == 0 ? frame : -1);
    return out;
  }
};

const char* const GAP = "         ........  ........\n";

TEST(Stack, WindowsBetweenFrames) {
  SKIP_WITHOUT_SELF_READS();
  StackFixture f;
  // Frames 16 bytes apart print 2 words, equal sps 1 (the second of them starts after the gap
  // line), the last frame 12.
  EXPECT_EQ(f.dump({12, 14, 14, 20}),
            "stack:\n" + f.run(0, 12, -1) + f.run(12, 2, 0) + f.run(14, 1, 1) + GAP + f.run(14, 6, 2) +
                f.run(20, 12, 3) + "\n");
  // A next frame below, or with sp 0, gives 12 words; a frame with sp 0 is skipped.
  EXPECT_EQ(f.dump({40, 30, -1, 60}),
            "stack:\n" + f.run(28, 12, -1) + f.run(40, 12, 0) + GAP + f.run(30, 12, 1) +
                f.run(60, 12, 3) + "\n");
}

TEST(Stack, OneGapLinePerSection) {
  SKIP_WITHOUT_SELF_READS();
  StackFixture f;
  // Frame 0 is 28 words from the next one but prints 12, the most a frame gets. The jump from word
  // 24 to 40 is marked; the later one from 53 to 80 is not.
  EXPECT_EQ(f.dump({12, 40, 41, 80}),
            "stack:\n" + f.run(0, 12, -1) + f.run(12, 12, 0) + GAP + f.run(40, 1, 1) +
                f.run(41, 12, 2) + f.run(80, 12, 3) + "\n");
}

TEST(Stack, UnreadableWordsAreNotPrinted) {
  StackFixture f;
  // The second frame, with sp 0, adds nothing. Since no word is expected to be read, this test
  // also runs where the process cannot read its own memory.
  FrameList* frames = make_frames(&f.maps, {{nullptr, 0, 0x10, nullptr, 0}, {nullptr, 0, 0, nullptr, 0}});
  Capture out;
  EXPECT_EQ(write_stack(frames, out.fd), STATUS_OK);
  // Nothing below sp 0x10 is readable: the frame's own words are missing too, after a gap line.
  EXPECT_EQ(out.text(), std::string("stack:\n") + GAP + "\n");
  Capture empty;
  EXPECT_EQ(write_stack(make_frames(&f.maps, {}), empty.fd), STATUS_OK);
  EXPECT_EQ(empty.text(), "stack:\n\n");
  EXPECT_EQ(write_stack(frames, -1), STATUS_INVALID_ARG);
}

TEST(Stack, LongSymbolLineKeepsItsNewline) {
  SKIP_WITHOUT_SELF_READS();
  // Symbol names are found up to 511 characters; this one still makes the line too long.
  const std::string name(480, 'n');
  StackFixture f(name);
  const std::vector<std::string> lines = lines_of(f.dump({12}));
  ASSERT_EQ(lines.size(), 1u + 12 + 12 + 1);
  const std::string expected_start = f.word_line(3).substr(0, 43) + "  /system/lib64/libfoo.so (";
  EXPECT_EQ(lines[4].size(), 510u);
  EXPECT_EQ(lines[4].rfind(expected_start, 0), 0u);
  EXPECT_EQ(lines[5].size(), 510u);
  EXPECT_EQ(lines[5].rfind(f.word_line(4).substr(0, 43) + "  /system/lib64/libfoo.so (", 0), 0u);
  // Word 5 is short and comes out whole, so the two cut lines before it have not shifted what
  // follows.
  EXPECT_EQ(lines[6], f.word_line(5).substr(0, f.word_line(5).size() - 1));
}

// ---- line buffer ----

// The printf-free appends give what line_append gives for "%s", "%016lx", "%0*lx", "%*lx",
// "%0<n>lu" and "%d", cut alike in buffers of every small size and from every fill.
TEST(LineBuffer, BytesAndHexAreThoseOfLineAppend) {
  const uint64_t values[] = {0, 1, 9, 0xa, 0xf, 0x10, 0xabc, 0x0000ffff8767f4f0, 0x0123456789abcdef,
                             0xfedcba9876543210, 0x8000000000000000, UINT64_MAX};
  const std::string texts[] = {"", "  ", "/system/lib64/libc.so", std::string(50, 'z')};
  for (size_t size = 2; size <= 40; ++size) {
    // The fill runs up to one more than the buffer's size, so the append under test also starts
    // from a buffer that the prefix has already filled or overrun.
    for (size_t fill = 0; fill < size + 2; ++fill) {
      SCOPED_TRACE(testing::Message() << "size " << size << " fill " << fill);
      const std::string prefix(fill, 'p');
      // Both buffers take the prefix, then want goes through line_append and got through the
      // printf-free append: the same text and the same length.
      const auto expect_same = [&](const auto& append_want, const auto& append_got) {
        std::vector<char> a(size), b(size);
        LineBuffer want, got;
        line_init(&want, a.data(), size);
        line_init(&got, b.data(), size);
        line_append(&want, "%s", prefix.c_str());
        line_append(&got, "%s", prefix.c_str());
        append_want(&want);
        append_got(&got);
        EXPECT_EQ(got.length, want.length);
        EXPECT_STREQ(b.data(), a.data());
      };
      for (uint64_t value : values) {
        SCOPED_TRACE(value);
        const unsigned long lu = static_cast<unsigned long>(value);
        expect_same([&](LineBuffer* l) { line_append(l, "%016lx", lu); },
                    [&](LineBuffer* l) { line_append_hex16(l, value); });
        // Width 0 asks for no padding, 3 is less than most of the values need, and 20 is more than
        // the 16 digits a 64-bit value can have. A number longer than its width must come out
        // whole, as with printf.
        for (int width : {0, 1, 3, 16, 20}) {
          for (char pad : {'0', ' '}) {
            SCOPED_TRACE(testing::Message() << "width " << width << " pad '" << pad << "'");
            expect_same(
                [&](LineBuffer* l) { line_append(l, pad == '0' ? "%0*lx" : "%*lx", width, lu); },
                [&](LineBuffer* l) { line_append_hex(l, value, width, pad); });
          }
        }
      }
      for (uint64_t value : {0ul, 7ul, 42ul, 100ul, 123456789ul, static_cast<unsigned long>(UINT64_MAX)}) {
        for (int digits : {1, 2, 5}) {
          SCOPED_TRACE(testing::Message() << value << " with " << digits << " digits");
          expect_same([&](LineBuffer* l) { line_append(l, "%0*lu", digits, value); },
                      [&](LineBuffer* l) { line_append_decimal(l, value, digits); });
        }
      }
      // INT32_MIN has no positive counterpart in 32 bits, so writing a minus sign and then the
      // negated value has to go through a wider or an unsigned type.
      for (int32_t value : {0, 9, -1, 31337, -4096, INT32_MAX, INT32_MIN}) {
        SCOPED_TRACE(value);
        expect_same([&](LineBuffer* l) { line_append(l, "%d", value); },
                    [&](LineBuffer* l) { line_append_int(l, value); });
      }
      for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        expect_same([&](LineBuffer* l) { line_append(l, "%s", text.c_str()); },
                    [&](LineBuffer* l) { line_append_bytes(l, text.data(), text.size()); });
      }
    }
  }
}

// ---- memory map ----

std::string map_section(const MapList* maps) {
  Capture out;
  EXPECT_EQ(write_memory_map(maps, out.fd), STATUS_OK);
  return out.text();
}

TEST(MemoryMap, EmptyAndMissingLists) {
  FakeMaps maps(1);
  EXPECT_EQ(map_section(&maps.list), "memory map:\n    TOTAL SIZE: 0x0K (0K)\n\n");
  EXPECT_EQ(map_section(nullptr), "memory map:\n    TOTAL SIZE: 0x0K (0K)\n\n");
}

TEST(MemoryMap, WidthsRepeatsAndLoadBias) {
  FakeMaps maps(1);
  FakeImage biased;
  biased.load_bias = 0x1000;
  FakeImage unbiased;
  const char* lib = "/system/lib64/libc.so";
  maps.add(0x5000, 0x6000, MAP_READ, lib, 0);
  maps.add(0x6000, 0x9000, MAP_READ | MAP_EXEC, lib, 0x1000);
  maps.add(0x9000, 0xa000, MAP_READ | MAP_WRITE, lib, 0x4000);
  maps.add_bound(0x10000, 0x11000, MAP_READ, "/system/lib64/libm.so", make_binding(biased, 1));
  maps.add_bound(0x11000, 0x12000, MAP_READ | MAP_EXEC, "/system/lib64/libm.so",
                 make_binding(unbiased, 1));
  // Has the same name as the line before, and yet the name is written out: a line with a load bias
  // to show is not shortened to ">". The map before it has no bias, so it is.
  maps.add_bound(0x12000, 0x13000, MAP_READ | MAP_EXEC, "/system/lib64/libm.so",
                 make_binding(biased, 1));
  maps.add(0x20000, 0x21000, MAP_READ, "/a.so");
  maps.add(0x21000, 0x22000, MAP_READ, "/b.so");
  maps.add(0x22000, 0x23000, MAP_READ, "/a.so");
  maps.add(0x23000, 0x24000, 0, nullptr);
  maps.add(0x24000, 0x25000, MAP_READ, "/a.so");
  // This map sets the columns for all the others: offset 0x123456 and size 0x123000 are both six
  // digits wide. The other eleven maps add up to 0xd000, so the total is 0x130000 bytes, or
  // 0x4c0K.
  maps.add(0x7ff0000000, 0x7ff0123000, MAP_READ | MAP_WRITE, "[stack]", 0x123456);
  EXPECT_EQ(map_section(&maps.list),
            "memory map:\n"
            "    0000000000005000-0000000000006000 r--      0   1000 /system/lib64/libc.so\n"
            "    0000000000006000-0000000000009000 r-x   1000   3000 >\n"
            "    0000000000009000-000000000000a000 rw-   4000   1000 >\n"
            "    0000000000010000-0000000000011000 r--      0   1000 /system/lib64/libm.so (load bias 0x1000)\n"
            "    0000000000011000-0000000000012000 r-x      0   1000 >\n"
            "    0000000000012000-0000000000013000 r-x      0   1000 /system/lib64/libm.so (load bias 0x1000)\n"
            "    0000000000020000-0000000000021000 r--      0   1000 /a.so\n"
            "    0000000000021000-0000000000022000 r--      0   1000 /b.so\n"
            "    0000000000022000-0000000000023000 r--      0   1000 /a.so\n"
            "    0000000000023000-0000000000024000 ---      0   1000 \n"
            "    0000000000024000-0000000000025000 r--      0   1000 /a.so\n"
            "    0000007ff0000000-0000007ff0123000 rw- 123456 123000 [stack]\n"
            "    TOTAL SIZE: 0x4c0K (1216K)\n\n");
}

// Each map line is what printf makes of its format, for every width, the extremes of the values,
// every set of permissions, and a name so long that the line is cut to 1023 bytes, its newline kept.
TEST(MemoryMap, LinesAreThoseOfTheirPrintfFormat) {
  const std::string long_name = "/" + std::string(1100, 'n') + ".so";
  struct Case {
    uint64_t start, end, offset;
    uint16_t flags;
    const char* name;
  } cases[] = {
      {0, 1, 0, 0, nullptr},
      {0x1000, 0x2000, 0xabc, MAP_READ, "/a.so"},
      {0x2000, 0x3000, 0xabc, MAP_READ | MAP_EXEC, "/a.so"},  // repeated: ">"
      {0x3000, 0xfffffffffffff000, 0, MAP_WRITE, "[anon:x y]"},
      {0xfffffffffffff000, 0xffffffffffffffff, 0xffffffffffffffff, MAP_READ | MAP_WRITE | MAP_EXEC, "%s %n"},
      {0x10, 0x20, 0x1, MAP_EXEC, long_name.c_str()},
      {0x20, 0x30, 0x10, MAP_READ, ""},
  };
  for (size_t count = 1; count <= sizeof cases / sizeof cases[0]; ++count) {
    SCOPED_TRACE(count);
    FakeMaps maps(1);
    for (size_t i = 0; i < count; ++i) {
      const Case& c = cases[i];
      MapEntry* map = maps.add(c.start, c.end, c.flags, c.name);
      map->offset = c.offset;
    }
    uint64_t largest_offset = 0, largest_size = 0;
    for (size_t i = 0; i < count; ++i) {
      largest_offset = std::max(largest_offset, cases[i].offset);
      largest_size = std::max(largest_size, cases[i].end - cases[i].start);
    }
    const int offset_width = snprintf(nullptr, 0, "%lx", (unsigned long)largest_offset);
    const int size_width = snprintf(nullptr, 0, "%lx", (unsigned long)largest_size);
    std::string want = "memory map:\n";
    // With all seven cases the sum is 0xfffffffffffff020, so it comes close to the end of 64 bits
    // without wrapping.
    uint64_t total = 0;
    for (size_t i = 0; i < count; ++i) {
      const Case& c = cases[i];
      const char* name = c.name == nullptr ? "" : i > 0 && cases[i - 1].name != nullptr &&
                                                          strcmp(cases[i - 1].name, c.name) == 0
                                                      ? ">"
                                                      : c.name;
      char line[1024];
      const int n = snprintf(line, sizeof line, "    %016lx-%016lx %c%c%c %*lx %*lx %s%s\n",
                             (unsigned long)c.start, (unsigned long)c.end,
                             (c.flags & MAP_READ) ? 'r' : '-', (c.flags & MAP_WRITE) ? 'w' : '-',
                             (c.flags & MAP_EXEC) ? 'x' : '-', offset_width, (unsigned long)c.offset,
                             size_width, (unsigned long)(c.end - c.start), name, "");
      // snprintf returns the full length even when it cuts. On a cut it has stored 1023
      // characters; 1022 of them are kept and the newline becomes the 1023rd.
      if (n < (int)sizeof line) {
        want.append(line, (size_t)n);
      } else {
        want.append(line, sizeof line - 2).append("\n");
      }
      total += c.end - c.start;
    }
    char last[128];
    snprintf(last, sizeof last, "    TOTAL SIZE: 0x%lxK (%luK)\n\n", (unsigned long)(total / 1024),
             (unsigned long)(total / 1024));
    EXPECT_EQ(map_section(&maps.list), want + last);
  }
}

// The fault marker (spare_option bit 5): on the line of the map that holds the address, or a line
// of its own where the address falls in address order; without an address the section is the plain
// one.
TEST(MemoryMap, FaultMarker) {
  FakeMaps maps(1);
  maps.add(0x5000, 0x6000, MAP_READ, "/a.so");
  maps.add(0x8000, 0x9000, MAP_READ | MAP_EXEC, "/a.so", 0x3000);
  maps.add(0x10000, 0x11000, MAP_READ | MAP_WRITE, "[stack]");
  const std::string lines[] = {
      "0000000000005000-0000000000006000 r--    0 1000 /a.so\n",
      "0000000000008000-0000000000009000 r-x 3000 1000 >\n",
      "0000000000010000-0000000000011000 rw-    0 1000 [stack]\n",
  };
  // The marker takes the place of the four blanks at the start of a line, so the columns stay
  // aligned.
  auto line = [&](int i, const char* lead) { return std::string(lead) + lines[i]; };
  auto falls = [](const char* address, const char* where) {
    return std::string("--->Fault address falls at 0x") + address + " " + where + " mapped regions\n";
  };
  const std::string head = "memory map:\n", total = "    TOTAL SIZE: 0xcK (12K)\n\n";
  const std::string plain = head + line(0, "    ") + line(1, "    ") + line(2, "    ") + total;
  ASSERT_EQ(map_section(&maps.list), plain);
  // A map holds its start but not its end: 0x5fff is still in the first map, while 0x6000 already
  // falls between two. Address 0 is marked like any other; having no address at all is told by the
  // pointer, not by the value.
  struct Case {
    uint64_t address;
    std::string expected;
  } cases[] = {
      {0x5000, head + line(0, "--->") + line(1, "    ") + line(2, "    ") + total},
      {0x5fff, head + line(0, "--->") + line(1, "    ") + line(2, "    ") + total},
      {0x8000, head + line(0, "    ") + line(1, "--->") + line(2, "    ") + total},
      {0x10abc, head + line(0, "    ") + line(1, "    ") + line(2, "--->") + total},
      {0, head + falls("0000000000000000", "before any") + line(0, "    ") + line(1, "    ") +
              line(2, "    ") + total},
      {0x4fff, head + falls("0000000000004fff", "before any") + line(0, "    ") + line(1, "    ") +
                   line(2, "    ") + total},
      {0x6000, head + line(0, "    ") + falls("0000000000006000", "between") + line(1, "    ") +
                   line(2, "    ") + total},
      {0xffff, head + line(0, "    ") + line(1, "    ") + falls("000000000000ffff", "between") +
                   line(2, "    ") + total},
      {0x11000, head + line(0, "    ") + line(1, "    ") + line(2, "    ") +
                    falls("0000000000011000", "after any") + total},
      {UINT64_MAX, head + line(0, "    ") + line(1, "    ") + line(2, "    ") +
                       falls("ffffffffffffffff", "after any") + total},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Capture out;
    EXPECT_EQ(write_memory_map(&maps.list, out.fd, &c.address), STATUS_OK);
    EXPECT_EQ(out.text(), c.expected);
  }
  FakeMaps none(1);
  const uint64_t address = 0x1234;
  Capture out;
  // With no maps at all the marker line still appears, worded as "before any".
  EXPECT_EQ(write_memory_map(&none.list, out.fd, &address), STATUS_OK);
  EXPECT_EQ(out.text(), head + falls("0000000000001234", "before any") + "    TOTAL SIZE: 0x0K (0K)\n\n");
}

// Past the deadline the maps that are not listed take the marker line with them.
TEST(Deadline, MemoryMapFaultMarkerStaysInTheListing) {
  FakeMaps maps(1);
  maps.add(0x5000, 0x6000, MAP_READ, "/a.so");
  maps.add(0x8000, 0x9000, MAP_READ, "/b.so");
  const uint64_t gap = 0x7000, after = 0x9000;
  auto section = [&](const uint64_t* fault) {
    Capture out;
    EXPECT_EQ(write_memory_map(&maps.list, out.fd, fault), STATUS_OK);
    return out.text();
  };
  const std::string cut =
      "memory map:\n    0000000000005000-0000000000006000 r-- 0 1000 /a.so\n"
      "    (dump deadline: 1 maps not listed)\n    TOTAL SIZE: 0x8K (8K)\n\n";
  for (const uint64_t* fault : {&gap, &after}) {
    // One clock reading is early and the rest are late, so the first map is listed and the second
    // is not. Both addresses lie behind the first map, where their marker line is dropped; the
    // total still counts both maps.
    FakeDeadlineClock clock(1);
    EXPECT_EQ(section(fault), cut) << *fault;
  }
}

TEST(MemoryMap, FailedWriteIsReturned) {
  FakeMaps maps(1);
  maps.add(0x1000, 0x2000, MAP_READ, "/a.so");
  EXPECT_EQ(write_memory_map(&maps.list, -1), STATUS_INVALID_ARG);
}

// ---- the deadline ----

uint64_t g_clock_ns = 0;
uint64_t settable_clock() { return g_clock_ns; }

TEST(Deadline, MarksCountFromTheStart) {
  deadline_reset_for_testing(settable_clock);
  g_clock_ns = 5'000'000'000ull;
  // Until deadline_start has run no mark counts as passed, not even 0, whatever the clock says.
  EXPECT_FALSE(deadline_passed(0)) << "late before the budget started";
  deadline_start();
  EXPECT_TRUE(deadline_passed(0));
  // One nanosecond short of 8 seconds after the start. The clock began at 5 seconds, so measuring
  // from zero instead of from the start would already be late here. The next step reaches the mark
  // exactly, and exactly counts as passed.
  g_clock_ns += 7'999'999'999ull;
  EXPECT_FALSE(deadline_passed(DEADLINE_DIGESTS_MS));
  g_clock_ns += 1;
  EXPECT_TRUE(deadline_passed(DEADLINE_DIGESTS_MS));
  EXPECT_FALSE(deadline_passed(DEADLINE_STACK_SYMBOLS_MS));
  // In record order, each well before the 30-second watchdog.
  EXPECT_LT(DEADLINE_DIGESTS_MS, DEADLINE_STACK_SYMBOLS_MS);
  EXPECT_LT(DEADLINE_STACK_SYMBOLS_MS, DEADLINE_MEMORY_MAP_MS);
  EXPECT_LT(DEADLINE_MEMORY_MAP_MS, DEADLINE_SMAPS_MS);
  EXPECT_LE(DEADLINE_SMAPS_MS, 25000u);
  // Takes the settable clock out again, so that later tests do not run on it, and clears the start
  // as well: mark 0 has not passed any more.
  deadline_reset_for_testing(nullptr);
  EXPECT_FALSE(deadline_passed(0));
}

TEST(Deadline, MemoryMapListsWhatFitsAndTheTotalOfAll) {
  FakeMaps maps(1);
  maps.add(0x5000, 0x6000, MAP_READ, "/system/lib64/libc.so");
  maps.add(0x6000, 0x9000, MAP_READ | MAP_EXEC, "/system/lib64/libc.so", 0x1000);
  maps.add(0x10000, 0x12000, MAP_READ | MAP_WRITE, "[stack]");
  const std::string head = "memory map:\n";
  const std::string lines[] = {
      "    0000000000005000-0000000000006000 r--    0 1000 /system/lib64/libc.so\n",
      "    0000000000006000-0000000000009000 r-x 1000 3000 >\n",
      "    0000000000010000-0000000000012000 rw-    0 2000 [stack]\n",
  };
  const std::string total = "    TOTAL SIZE: 0x18K (24K)\n\n";
  const std::string unbounded = map_section(&maps.list);
  ASSERT_EQ(unbounded, head + lines[0] + lines[1] + lines[2] + total);
  // early_readings is how many readings come before the mark is passed; -1 means it never is. The
  // clock is read once for each map, so 3 is enough for this list and 2 leaves one map out. The
  // title and the total are written even when nothing is listed.
  struct Case {
    int64_t early_readings;
    std::string expected;
  } cases[] = {
      {-1, unbounded},
      {3, unbounded},
      {0, head + "    (dump deadline: 3 maps not listed)\n" + total},
      {2, head + lines[0] + lines[1] + "    (dump deadline: 1 maps not listed)\n" + total},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.early_readings);
    FakeDeadlineClock clock(c.early_readings);
    EXPECT_EQ(map_section(&maps.list), c.expected);
  }
}

TEST(Deadline, StackWordsKeepTheirMapsWithoutSymbols) {
  SKIP_WITHOUT_SELF_READS();
  StackFixture f;
  const std::string unbounded = f.dump({12});
  ASSERT_EQ(unbounded, "stack:\n" + f.run(0, 12, -1) + f.run(12, 12, 0) + "\n");
  {
    FakeDeadlineClock never(-1);
    EXPECT_EQ(f.dump({12}), unbounded);
  }
  // Words 3 and 4 point into libfoo.so, 5 into the stack: the lookups that are left out.
  auto bare = [&](int i) {
    std::string line = f.word_line(i);
    const size_t paren = line.find(" (");
    return paren == std::string::npos ? line : line.substr(0, paren) + "\n";
  };
  std::string late_all = "stack:\n";
  std::string late_after_one = "stack:\n";
  for (int i = 0; i < 12; ++i) {
    late_all += i >= 3 && i <= 5 ? bare(i) : f.word_line(i);
    late_after_one += i == 4 || i == 5 ? bare(i) : f.word_line(i);
  }
  const std::string rest = f.run(12, 12, 0);
  {
    FakeDeadlineClock late(0);
    EXPECT_EQ(f.dump({12}), late_all + rest + "         (dump deadline: no symbol lookup for 3 words)\n\n");
  }
  {
    // One reading is early, so word 3 keeps its function name, and words 4 and 5 are the two that
    // are counted. The plain numbers lie in no map and use up no reading.
    FakeDeadlineClock late(1);
    EXPECT_EQ(f.dump({12}),
              late_after_one + rest + "         (dump deadline: no symbol lookup for 2 words)\n\n");
  }
}

TEST(Deadline, DigestGivesUpBetweenMebibytes) {
  std::vector<uint8_t> data((3u << 20) + 5);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + 1);
  uint8_t whole[16];
  md5_digest(data.data(), data.size(), whole);
  struct Case {
    int64_t early_readings;
    bool done;
    int64_t readings;  // one check before each of the three MiB; the last 5 bytes need none
  } cases[] = {{-1, true, 3}, {3, true, 3}, {2, false, 3}, {0, false, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.early_readings);
    FakeDeadlineClock clock(c.early_readings);
    uint8_t digest[16] = {};
    // With 2 early readings the third check is late, so three readings are made and the work of
    // two MiB is thrown away. On giving up the function returns false and leaves the digest as it
    // was, here all zeros.
    EXPECT_EQ(md5_digest_before(data.data(), data.size(), DEADLINE_DIGESTS_MS, digest), c.done);
    EXPECT_EQ(FakeDeadlineClock::readings(), c.readings);
    const uint8_t untouched[16] = {};
    EXPECT_EQ(hex_text(digest, 16), c.done ? hex_text(whole, 16) : hex_text(untouched, 16));
  }
}

TEST(Deadline, BuildIdListSaysHowManyDigestsWereLeftOut) {
  TempDir dir;
  const std::string a = dir.write("liba.so", {1, 2, 3});
  const std::string b = dir.write("libb.so", {4, 5});
  FakeMaps maps(4242);
  MapEntry* map_a = maps.add(0x1000, 0x2000, MAP_READ | MAP_EXEC, a.c_str());
  MapEntry* map_b = maps.add(0x3000, 0x4000, MAP_READ | MAP_EXEC, b.c_str());
  FrameList* frames = make_frames(&maps, {{map_a, 0x10, 0, nullptr, 0}, {map_b, 0x20, 0, nullptr, 0}});
  const SignalInfo info = make_signal(6, -6, 0);
  auto list_of = [&](int32_t dump_elf_hash) {
    Capture out;
    EXPECT_EQ(write_backtrace(frames, out.fd, &info, dump_elf_hash), STATUS_OK);
    const std::string text = out.text();
    return text.substr(text.find("build id:\n"));
  };
  const std::string with_digests = list_of(1);
  ASSERT_NE(with_digests.find(". MD5: " + file_md5(a) + ")\n"), std::string::npos) << with_digests;
  ASSERT_NE(with_digests.find(". MD5: " + file_md5(b) + ")\n"), std::string::npos) << with_digests;
  const std::string without = list_of(0);
  {
    FakeDeadlineClock never(-1);
    EXPECT_EQ(list_of(1), with_digests);
  }
  {
    // Late from the start: the entries as without digests, then one line.
    FakeDeadlineClock late(0);
    // The list without digests ends in a blank line. Its last newline is taken off so that the
    // deadline line can go before it, and the added text puts the blank line back.
    EXPECT_EQ(list_of(1), without.substr(0, without.size() - 1) +
                              "    (dump deadline: no MD5 for 2 files)\n\n");
    // Without the option nothing is left out.
    EXPECT_EQ(list_of(0), without);
  }
  {
    // One check before each file (they are shorter than a block): the first is still early.
    FakeDeadlineClock late(1);
    const std::string text = list_of(1);
    EXPECT_NE(text.find(". MD5: " + file_md5(a) + ")\n"), std::string::npos) << text;
    EXPECT_EQ(text.find(". MD5: " + file_md5(b)), std::string::npos) << text;
    EXPECT_NE(text.find("    (dump deadline: no MD5 for 1 files)\n\n"), std::string::npos) << text;
  }
}

// ---- text of the crashed process ----

// Every name a section takes from the crashed process: its control bytes show as escapes, and the
// section has exactly the lines it would have with a harmless name.
TEST(HostileText, BacktraceMapNameSonameAndFunction) {
  FakeMaps maps(4242);
  MapEntry* lib = maps.add(0x7000000000, 0x7000100000, MAP_READ | MAP_EXEC, HOSTILE_TEXT);
  FakeImage embedded;
  embedded.soname = HOSTILE_TEXT;
  MapEntry* apk = maps.add_bound(0x7100000000, 0x7100100000, MAP_READ | MAP_EXEC,
                                 "/data/app/base.apk", make_binding(embedded, 4242));
  apk->elf_start_offset = 0x4000;
  FrameList* frames = make_frames(&maps, {{lib, 0x10, 0, HOSTILE_TEXT, 8}, {apk, 0x20, 0, HOSTILE_TEXT, 0}});
  Capture out;
  const SignalInfo info = make_signal(6, -6, 0);
  ASSERT_EQ(write_backtrace(frames, out.fd, &info, 0), STATUS_OK);
  const std::string shown = HOSTILE_SHOWN;
  const std::string expected =
      "backtrace:\n"
      "    #00 pc 0000000000000010  " + shown + " (" + shown + "+8)\n"
      "    #01 pc 0000000000000020  /data/app/base.apk!" + shown + " (" + shown + ")\n"
      "\n"
      "build id:\n";
  // The text is compared as one piece through the "build id:" title, so a newline from any of the
  // names would move what follows and fail the check.
  EXPECT_EQ(out.text().substr(0, expected.size()), expected);
}

TEST(HostileText, BuildIdEntryPath) {
  TempDir dir;
  const std::string path = dir.write(std::string("lib") + HOSTILE_TEXT + ".so", {1, 2, 3});
  FakeMaps maps(4242);
  MapEntry* map = maps.add(0x1000, 0x2000, MAP_READ, path.c_str());
  const std::string line = entry_line(path, map, 1);
  const std::string shown = dir.path + "/lib" + HOSTILE_SHOWN + ".so";
  // The file opens under its real name; only the text is escaped.
  EXPECT_EQ(line.rfind("    " + shown + " (BuildId: unknown. FileSize: 3. LastModified: ", 0), 0u) << line;
  const uint8_t bytes[] = {1, 2, 3};
  uint8_t digest[16];
  // Worked out in the process and not with file_md5, because md5sum changes its output for names
  // with special characters.
  md5_digest(bytes, sizeof bytes, digest);
  EXPECT_NE(line.find(". MD5: " + hex_text(digest, 16) + ")\n"), std::string::npos) << line;
  // One line in all: nothing in the file name has started another.
  EXPECT_EQ(lines_of(line).size(), 1u) << line;
}

TEST(HostileText, StackAnnotation) {
  SKIP_WITHOUT_SELF_READS();
  StackFixture f(HOSTILE_TEXT, HOSTILE_TEXT);
  const std::vector<std::string> lines = lines_of(f.dump({12}));
  // Title, 12 words below the frame, the frame's 12 and the closing blank line. The count is the
  // same as with a plain name, so the hostile one has added no line.
  ASSERT_EQ(lines.size(), 1u + 12 + 12 + 1);
  const std::string shown = HOSTILE_SHOWN;
  EXPECT_EQ(lines[4], f.word_line(3).substr(0, 43) + "  " + shown + " (" + shown + "+16)");
  EXPECT_EQ(lines[5], f.word_line(4).substr(0, 43) + "  " + shown + " (" + shown + ")");
}

TEST(HostileText, MemoryMapNames) {
  FakeMaps maps(1);
  maps.add(0x5000, 0x6000, MAP_READ, HOSTILE_TEXT);
  // 400 control bytes make an escaped name of 1600 bytes: the line is cut, its newline stays.
  const std::string long_name(400, '\n');
  maps.add(0x6000, 0x7000, MAP_READ, long_name.c_str());
  const std::vector<std::string> lines = lines_of(map_section(&maps.list));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[1], std::string("    0000000000005000-0000000000006000 r-- 0 1000 ") + HOSTILE_SHOWN);
  const std::string prefix = "    0000000000006000-0000000000007000 r-- 0 1000 ";
  std::string escaped_part;
  while (prefix.size() + escaped_part.size() + 4 <= 1023) escaped_part += "\\012";
  // The prefix is 49 characters and each escape 4, so 243 escapes make 1021. The next would need
  // 1025, so it is left out as a whole and not split, and the newline still fits.
  EXPECT_EQ(lines[2], prefix + escaped_part);
  EXPECT_EQ(lines[3], "    TOTAL SIZE: 0x8K (8K)");
}

}  // namespace
