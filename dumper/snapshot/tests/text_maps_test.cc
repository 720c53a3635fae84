// Text helpers and the maps parser, on hand-written files and on this process's own maps.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/list.h"
#include "maps_oracle.h"
#include "snapshot/line_reader.h"
#include "snapshot/proc_parse.h"
#include "snapshot/snapshot.h"

namespace {

// Holds the contents in a unique file under /tmp for the object's lifetime. The bytes are written
// with their explicit length, so NULs inside the contents reach the file.
class TempFile {
 public:
  std::string path;
  explicit TempFile(const std::string& contents) {
    char tmpl[] = "/tmp/sovrek_snap_XXXXXX";
    int fd = mkstemp(tmpl);
    path = tmpl;
    if (fd >= 0) {
      // A short write and an error (-1) both differ from the size. The emptied path is what the
      // tests' ASSERT_FALSE(file.path.empty()) catches.
      if (write(fd, contents.data(), contents.size()) != static_cast<ssize_t>(contents.size())) {
        path.clear();
      }
      close(fd);
    }
  }
  ~TempFile() {
    if (!path.empty()) unlink(path.c_str());
  }
};

// A map list that goes with the test, however the test ends.
using OwnedMapList = std::unique_ptr<MapList, void (*)(MapList*)>;
// The deleter is skipped for a null pointer, so a failed map_list_create needs no special case
// here.
OwnedMapList owned_map_list(int32_t pid) {
  return OwnedMapList(map_list_create(pid), map_list_free);
}

// The pieces fgets gives for a file: the oracle of the line reader.
std::vector<std::string> fgets_pieces(const std::string& path, size_t size) {
  std::vector<std::string> out;
  FILE* f = fopen(path.c_str(), "r");
  if (f == nullptr) return out;
  // Each piece holds at most size - 1 characters and a NUL. Copying it as a C string cuts it at an
  // inner NUL; the reader's pieces are copied the same way, so the two stay comparable.
  std::vector<char> buffer(size);
  while (fgets(buffer.data(), static_cast<int>(size), f) != nullptr) out.emplace_back(buffer.data());
  fclose(f);
  return out;
}

// lines selects between whole-line reading and raw pieces. A failed open gives an empty vector, as
// fgets_pieces does for a file it cannot open.
std::vector<std::string> reader_pieces(const std::string& path, size_t size, bool lines) {
  std::vector<std::string> out;
  std::vector<char> buffer(size);
  LineReader reader;
  if (line_reader_open(&reader, path.c_str(), buffer.data(), size) != STATUS_OK) return out;
  while (lines ? line_reader_next_line(&reader) : line_reader_next_piece(&reader)) {
    out.emplace_back(buffer.data());
  }
  line_reader_close(&reader);
  return out;
}

// The lines line_reader_next_text hands over. Each is overwritten after it was taken, as the
// parsers write into their lines, so that a line handed over in place must not reach the next.
std::vector<std::string> reader_texts(const std::string& path, size_t size) {
  std::vector<std::string> out;
  std::vector<char> buffer(size);
  LineReader reader;
  if (line_reader_open(&reader, path.c_str(), buffer.data(), size) != STATUS_OK) return out;
  // A null return ends the file; a blank line still comes back as a non-null "\n".
  for (char* text; (text = line_reader_next_text(&reader)) != nullptr;) {
    out.emplace_back(text);
    memset(text, '#', strlen(text));
  }
  line_reader_close(&reader);
  return out;
}

// Lines as the maps and smaps readers took them from fgets: the first piece of each line.
std::vector<std::string> first_pieces(const std::vector<std::string>& pieces) {
  std::vector<std::string> out;
  bool in_continuation = false;
  for (const std::string& p : pieces) {
    const bool skip = in_continuation;
    // A piece without a final newline means that its line goes on, so the next piece is dropped. A
    // piece that began with a NUL arrives empty and counts as unfinished too; testing for that
    // first also keeps back() off an empty string.
    in_continuation = p.empty() || p.back() != '\n';
    if (!skip) out.push_back(p);
  }
  return out;
}

// Runs the three ways of reading over each text and buffer size and holds them to fgets: pieces
// must match exactly, lines and texts must equal the first piece of each line.
TEST(LineReader, SplitsAsFgetsDoes) {
  // A fixed seed makes the same texts on each run, so the index in a failure's trace leads back to
  // the same input.
  std::mt19937 random(7);
  std::vector<std::string> texts = {
      "",
      "one line\n",
      "no final newline",
      "\n\n\n",
      "short\n" + std::string(40, 'x') + "\nafter\n",   // longer than the buffer
      std::string(15, 'y') + "\n" + std::string(16, 'z') + "\n",  // around the buffer's size
      std::string("nul\0inside\nnext\n", 17),
      std::string(LINE_READER_CHUNK + 1000, 'w') + "\nacross the first chunk\n",
  };
  // Lines of 16 bytes, the last newline of the first chunk its last byte; then the same shifted
  // by one byte, so that a line spans the chunks.
  std::string rows;
  for (size_t i = 0; i < LINE_READER_CHUNK / 16; ++i) rows += "row of 16 bytes\n";
  texts.push_back(rows + "after\n");
  texts.push_back("\n" + rows + "after\n");
  // Random texts of newlines, NULs, letters and control bytes, which look like a line end to the
  // first test of a word (all below 0x10; 0x10 itself does not): dense ones, and sparse ones whose
  // long runs the reader takes eight bytes at a time; some of them span several chunks.
  for (int i = 0; i < 240; ++i) {
    // Every twentieth text may reach nearly three chunks, the others stay below 9000 bytes. A
    // length of zero is possible and simply gives an empty file.
    const size_t length = random() % (i % 20 == 0 ? 3 * LINE_READER_CHUNK : 9000);
    // Eight values of r pick a special byte, so a spread of 20 makes about 40% of the bytes
    // special and 300 makes fewer than 3%.
    const unsigned spread = i % 2 == 0 ? 20 : 300;
    std::string t(length, 'a');
    for (char& c : t) {
      const unsigned r = random() % spread;
      const char specials[] = {'\n', '\0', '\x02', '\x08', '\t', '\x0b', '\x0f', '\x10'};
      c = r < sizeof specials ? specials[r] : static_cast<char>('a' + r % 26);
    }
    texts.push_back(t);
  }
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    TempFile file(texts[i]);
    ASSERT_FALSE(file.path.empty());
    // Size 2 leaves room for one character and the NUL, so each byte is its own piece. Size 16
    // holds 15 characters, so a 16-byte row is cut just before its newline, which then forms a
    // continuation piece.
    for (size_t size : {2u, 16u, 512u, 1024u}) {
      SCOPED_TRACE(size);
      const std::vector<std::string> want = fgets_pieces(file.path, size);
      ASSERT_EQ(reader_pieces(file.path, size, false), want);
      ASSERT_EQ(reader_pieces(file.path, size, true), first_pieces(want));
      ASSERT_EQ(reader_texts(file.path, size), first_pieces(want));
    }
  }
}

TEST(LineReader, MissingFilesAndDirectories) {
  char line[16];
  LineReader reader;
  // Failures of the open come back as plain errno values in the StatusCode.
  EXPECT_EQ(line_reader_open(&reader, "/nonexistent/file", line, sizeof line), ENOENT);
  // A reader whose open failed can still be asked for data and reports the end at once.
  EXPECT_FALSE(line_reader_next_piece(&reader));
  // A directory opens but cannot be read: no lines, as fgets gives none.
  ASSERT_EQ(line_reader_open(&reader, "/", line, sizeof line), STATUS_OK);
  EXPECT_FALSE(line_reader_next_line(&reader));
  line_reader_close(&reader);
}

// Checks two separate answers per line: whether it is a complete map line, and whether it at least
// begins with an address range. "1000-2000" has a range but is no map line, while "Pss:" has
// neither. The name comes back raw, with its leading blanks and newline; trimming is left to the
// caller.
TEST(MapsLine, FieldsUpToTheInodeAndTheNameAfterIt) {
  struct Case {
    const char* line;
    StatusCode status;
    bool has_range;
    uint64_t start, end, offset;
    const char* perms;
    const char* name;
  } cases[] = {
      {"7f00-7f10 r-xp 00001000 fd:01 42   /system/lib64/libc.so\n", 0, true, 0x7f00, 0x7f10, 0x1000,
       "r-xp", "   /system/lib64/libc.so\n"},
      {"1000-2000 rw-p 00000000 00:00 0", 0, true, 0x1000, 0x2000, 0, "rw-p", ""},
      {"1000-2000 rw-p 00000000 00:00\n", STATUS_NOT_FOUND, true, 0, 0, 0, nullptr, nullptr},
      {"1000-2000", STATUS_NOT_FOUND, true, 0, 0, 0, nullptr, nullptr},
      {"Pss:                  10 kB\n", STATUS_NOT_FOUND, false, 0, 0, 0, nullptr, nullptr},
      {"", STATUS_NOT_FOUND, false, 0, 0, 0, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The parser takes a mutable line, so it gets a copy rather than the literal. The copy must
    // live as long as fields, whose name points into it.
    std::string line = c.line;
    MapsLine fields;
    ASSERT_EQ(maps_line_parse(&line[0], &fields), c.status);
    // Asked on the same buffer after the parse, so the parse must leave the range at its start
    // readable.
    EXPECT_EQ(maps_line_has_range(line.c_str()), c.has_range);
    // A rejected line has no fields to compare; its table row holds zeros and nulls as fillers.
    if (c.status != STATUS_OK) continue;
    EXPECT_EQ(fields.start, c.start);
    EXPECT_EQ(fields.end, c.end);
    EXPECT_EQ(fields.offset, c.offset);
    EXPECT_STREQ(fields.perms, c.perms);
    EXPECT_STREQ(fields.name, c.name);
  }
}

// The maps fields are read by hand; these lines, well and badly formed, must read as the sscanf
// format that the parser stands for reads them.
TEST(MapsLine, ReadsAsItsSscanfFormatDoes) {
  // In many rows the words after the inode tell what is odd about the line. They are read as the
  // name, so they do not disturb the fields before it.
  const char* const lines[] = {
      "7f00-7f10 r-xp 00001000 fd:01 42   /system/lib64/libc.so\n",
      "0000007f00000000-0000007f00001000 ---p 00000000 00:00 0\n",
      "ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0                  [vsyscall]",
      "  \t1000-2000 rw-p 0 0:0 0 leading white space",
      "1000- 2000 rw-p 0 0:0 0 space after the dash",
      "1000 -2000 rw-p 0 0:0 0 space before the dash",
      "0x1000-0X2000 rw-p 0x10 0x1:0x2 7 prefixes",
      "0x-0xg rw-p 0x 1:2 3 prefixes without digits",
      "+1000--2000 rw-p -5 -1:+2 -3 signs",
      "ABCDEF-abcdef RW-P 0 a:B 1 upper and lower case",
      "10000000000000000-20000000000000000 r--p 0 0:0 0 beyond 64 bits",
      "1000-2000 rw-pq 0 0:0 0 perms longer than four",
      "1000-2000 r 0 0:0 0 perms of one character",
      "1000-2000\trw-p\t0\t0:0\t0\ttabs",
      "1000-2000 rw-p 0 0:0 +",
      "1000-2000 rw-p 0 0:0 -9name right after the inode",
      "1000-2000 rw-p 0 0 0 no colon",
      "1000-2000 rw-p 0 0:",
      "1000-2000 rw-p 0",
      "1000-2000 rw-p",
      "1000-2000 ",
      "1000-",
      "-",
      "g000-2000 rw-p 0 0:0 0",
      "00000000000001000-2000 rw-p 0 0:0 0 leading zeros past 16 digits",
      "ffffffffffffffff-0 rw-p 0 0:0 0 16 digits",
      "10000000000000000-2000 rw-p 0 0:0 0 a start beyond 64 bits",
      "1000-2000 rw-pq0 0:0 0 perms of five right before the offset",
      "1000-2000 rw-p 0 0:0 9999999999999999999 19 digits",
      "1000-2000 rw-p 0 0:0 99999999999999999999 an inode past 64 bits",
      "1000-2000 rw-p 0 0:0 0x5 a 0x after the inode",
      "1000-2000  rw-p 0 0:0 0 two blanks",
      "1000-2000 rw-p  0 0:0 0 two blanks",
      "1000-2000 rw-p 0  0:0 0 two blanks",
      "1000-2000 rw-p 0 0 :0 0 a blank before the colon",
      "1000-2000 rw-p 0 0: 0 0 a blank after the colon",
      "1000-2000 rw-p 0 0:0  0 two blanks",
      "1000-2000 rw-p 0 0:0 \t0 a tab",
      "1000-2000 rw\tp 0 0:0 0 a tab in perms",
      "1000-2000 rw-p 0x10 0:0 0 0x offset",
      "1000-2000 rw-p 0 0x1:2 0 0x major",
      "1000-2000 rw-p 0 1:0x2 0 0x minor",
      "a-b one digit each",
      "F-1",
      "0x5-6",
      "0X5-6",
      "Fx-1",
      "1\n",
      "5",
      "Pss:                  10 kB\n",
      "AnonHugePages:         0 kB\n",
      "",
  };
  for (const char* text : lines) {
    SCOPED_TRACE(text);
    unsigned long start = 0, end = 0, offset = 0;
    // %4s stores at most four characters and a NUL. With "rw-pq 0" it takes "rw-p", the next %lx
    // then meets the q and fails, and the line is rejected with a count of 3.
    char perms[5] = "";
    int name_at = -1;
    const int count = sscanf(text, "%lx-%lx %4s %lx %*x:%*x %*d%n", &start, &end, perms, &offset,
                             &name_at);
    // The suppressed fields and %n do not add to sscanf's count. "1000-2000 rw-p 0 0:" therefore
    // also counts 4, and name_at still at -1 is what shows that the inode was not reached.
    const bool is_map_line = count == 4 && name_at >= 0;
    std::string line = text;
    MapsLine fields;
    ASSERT_EQ(maps_line_parse(&line[0], &fields), is_map_line ? STATUS_OK : STATUS_NOT_FOUND);
    if (is_map_line) {
      EXPECT_EQ(fields.start, start);
      EXPECT_EQ(fields.end, end);
      EXPECT_STREQ(fields.perms, perms);
      EXPECT_EQ(fields.offset, offset);
      // The name starts at the first character after the inode, with no blank required: after
      // "-9name" it begins at the n.
      EXPECT_EQ(fields.name - line.c_str(), name_at);
    }
    unsigned long a = 0, b = 0;
    // The shorter format stops after the two addresses: "F-1" passes, while "5" and "Fx-1" do not.
    EXPECT_EQ(maps_line_has_range(text), sscanf(text, "%lx-%lx", &a, &b) == 2);
  }
}

// Reads each text in both bases, since the same characters can mean different things: "abc" is no
// number in base 10 but 0xabc in base 16, and "0x1f" in base 10 is a 0 that stops before the x.
TEST(ScanNumber, ReadsAsScanfDoes) {
  const char* const texts[] = {
      "0", "12 kB", " \t42x", "+7", "-1", "-0", "0x1f", "0X1F", "0x", "0xg", "00x5", "abc",
      "DEADbeef", "ffffffffffffffff", "10000000000000000", "18446744073709551615",
      "18446744073709551616", "-18446744073709551615", "-18446744073709551616", "-ffffffffffffffff",
      "99999999999999999999999", "-", "+", "",
      "  ", "- 5", "\n9",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    for (unsigned base : {10u, 16u}) {
      SCOPED_TRACE(base);
      unsigned long want = 0;
      int used = -1;
      // %n counts leading white space as well, so \" \\t42x\" in base 10 uses 4 characters.
      // Comparing with 1 also treats the EOF result of an empty text as not found.
      const bool found = sscanf(text, base == 10 ? "%lu%n" : "%lx%n", &want, &used) == 1;
      uint64_t got = 0;
      const char* end = scan_number(text, base, &got);
      // A null end pointer is the sign of no number; otherwise it points just past the last
      // character used.
      ASSERT_EQ(end != nullptr, found);
      if (!found) continue;
      EXPECT_EQ(got, want);
      EXPECT_EQ(end - text, used);
    }
  }
  uint64_t value = 0;
  EXPECT_EQ(scan_number(nullptr, 10, &value), nullptr);
}

// The limits are lopsided: -2147483648 is accepted while 2147483648 is not. Unlike scan_number,
// parse_int refuses a plus sign, blanks at either end and trailing characters.
TEST(ParseInt, AcceptsOnlyWholeDecimalInt32) {
  struct Case {
    const char* text;
    StatusCode status;
    int32_t value;
  } cases[] = {
      {"123", STATUS_OK, 123},
      {"-5", STATUS_OK, -5},
      {"0", STATUS_OK, 0},
      {"007", STATUS_OK, 7},
      {"2147483647", STATUS_OK, 2147483647},
      {"-2147483648", STATUS_OK, INT32_MIN},
      {"", STATUS_INVALID_ARG, 0},
      {"+5", STATUS_INVALID_ARG, 0},
      {"12a", STATUS_INVALID_ARG, 0},
      {" 7", STATUS_INVALID_ARG, 0},
      {"7 ", STATUS_INVALID_ARG, 0},
      {"2147483648", STATUS_INVALID_ARG, 0},
      {"-2147483649", STATUS_INVALID_ARG, 0},
      {"99999999999999999999999", STATUS_INVALID_ARG, 0},
      {"-", STATUS_INVALID_ARG, 0},
      {"--1", STATUS_INVALID_ARG, 0},
      {"0x10", STATUS_INVALID_ARG, 0},
  };
  for (const Case& c : cases) {
    // A marker value that shows whether a failed parse left the caller's variable alone.
    int32_t value = 0x5a5a;
    EXPECT_EQ(parse_int(c.text, &value), c.status) << '"' << c.text << '"';
    EXPECT_EQ(value, c.status == STATUS_OK ? c.value : 0x5a5a) << '"' << c.text << '"';
  }
  int32_t value;
  EXPECT_EQ(parse_int(nullptr, &value), STATUS_INVALID_ARG);
  EXPECT_EQ(parse_int("1", nullptr), STATUS_INVALID_ARG);
}

TEST(TrimSpace, BothEndsInPlace) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"", ""}, {"   ", ""}, {"\t\n", ""}, {"a", "a"}, {"  a b  \n", "a b"}, {"x\t", "x"},
      {"\n\nname", "name"}, {" [stack] ", "[stack]"},
  };
  for (const Case& c : cases) {
    // The + 1 copies the terminating NUL as well; the copy is needed because trim_space writes
    // into its text.
    std::vector<char> buffer(c.text, c.text + strlen(c.text) + 1);
    char* result = trim_space(buffer.data());
    ASSERT_NE(result, nullptr);
    EXPECT_STREQ(result, c.expected) << '"' << c.text << '"';
    EXPECT_GE(result, buffer.data());
    // For text of nothing but white space the result may point at a NUL, still inside the buffer,
    // so the last byte is a permitted position and one past it is not.
    EXPECT_LT(result, buffer.data() + buffer.size());
  }
  EXPECT_EQ(trim_space(nullptr), nullptr);
}

// The rows separate the two limits on length. "abcdefgh" is cut to 3 by a 4-byte buffer, while 300
// x's with 512 bytes of room still stop at the 255 that are read. A file that is empty or starts
// with a NUL gives STATUS_UNKNOWN; a first line of blanks gives STATUS_NO_DATA.
TEST(ReadSmallFile, FirstLineTrimmedAndBounded) {
  const std::string long_line(300, 'x');
  struct Case {
    std::string contents;
    size_t out_size;
    StatusCode status;
    std::string expected;
  } cases[] = {
      {"RenderThread\n", 64, STATUS_OK, "RenderThread"},
      {std::string("demo.app\0--flag\0", 16), 256, STATUS_OK, "demo.app"},
      {"first\nsecond\n", 64, STATUS_OK, "first"},
      {"  padded  \n", 64, STATUS_OK, "padded"},
      {"no newline", 64, STATUS_OK, "no newline"},
      {"abcdefgh\n", 4, STATUS_OK, "abc"},  // cut to out_size - 1
      {long_line, 512, STATUS_OK, std::string(255, 'x')},
      {"", 64, STATUS_UNKNOWN, ""},
      {std::string("\0abc", 4), 64, STATUS_UNKNOWN, ""},
      {"   \n", 64, STATUS_NO_DATA, ""},
  };
  for (const Case& c : cases) {
    TempFile file(c.contents);
    ASSERT_FALSE(file.path.empty());
    // Filled with a visible character so that the terminating NUL has to come from read_small_file
    // itself.
    std::vector<char> out(c.out_size, '#');
    ASSERT_EQ(read_small_file(file.path.c_str(), out.data(), out.size()), c.status)
        << '"' << c.contents << '"';
    if (c.status == STATUS_OK) {
      EXPECT_EQ(std::string(out.data()), c.expected);
    }
  }
  char out[8];
  EXPECT_EQ(read_small_file("/nonexistent/sovrek", out, sizeof out), ENOENT);
  // A directory can be opened for reading, so this error comes from the read and not from the
  // open.
  EXPECT_EQ(read_small_file("/tmp", out, sizeof out), EISDIR);
}

// ---- maps ----

TEST(MapsLoad, HandWrittenLines) {
  // 619 characters, more than a 512-byte line buffer can hold. The fields before the name take 42
  // characters, so 511 - 42 = 469 characters of the name are kept.
  const std::string long_name = "/data/app/" + std::string(600, 'L') + "/base.apk";
  // A continuation piece that itself looks like a map line: it must not become an entry.
  const std::string tricky_name =
      "/data/" + std::string(511 - 48, 'p') + "1000-2000 r-xp 00000000 00:00 0 /fake/lib.so";
  // Seventeen lines that make sixteen entries: the garbage line is skipped without ending the
  // load. The last line has no newline and must still be read.
  const std::string text =
      "7f00000000-7f00001000 r-xp 00000000 fd:01 1234   /system/lib64/libc.so\n"
      "7f00001000-7f00002000 rw-p 00001000 fd:01 1234   /system/lib64/libc.so\n"
      "7f00002000-7f00003000 rw-p 00000000 00:00 0 \n"
      "7f00003000-7f00004000 rw-p 00000000 00:00 0\n"
      "7ffff000-80000000 rw-p 00000000 00:00 0                          [stack]\n"
      "80000000-80001000 rw-p 00000000 00:00 0   [anon:libc_malloc]\n"
      "80001000-80002000 rw-s 00000000 00:05 77  /dev/ashmem/dalvik-main space (deleted)\n"
      "80002000-80003000 rw-s 00010000 00:05 78  /dev/kgsl-3d0\n"
      "80003000-80004000 r--s 00000000 00:05 79  /dev/ash\n"
      "80004000-80005000 ---p 00000000 00:00 0\n"
      "garbage in the middle\n"
      "80005000-80006000 r--p 00002000 fd:02 99  /data/local/tmp/gone.so (deleted)\n"
      "80006000-80007000 r--p 00000000 fd:02 100 " + long_name + "\n" +
      "80007000-80008000 r-xp 00000000 fd:02 101 " + tricky_name + "\n" +
      "80008000-80009000 r--p 00000000 fd:02 102 /system/framework/boot.art\n"
      "80009000-8000a000 r-- 00000000 fd:02 103 /short/perms\n"
      "ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0 [vsyscall]";  // no final newline
  TempFile file(text);
  ASSERT_FALSE(file.path.empty());
  OwnedMapList owned = owned_map_list(77);
  MapList* list = owned.get();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->pid, 77);
  ASSERT_EQ(map_list_load_path(list, file.path.c_str()), STATUS_OK);
  // The first piece of an overlong line keeps the start of its name.
  const std::string long_piece = (std::string("80006000-80007000 r--p 00000000 fd:02 100 ") +
                                  long_name).substr(0, 511).substr(42);
  // The 42 characters of fields, the 6 of "/data/" and 463 p's add up to 511, so the first piece
  // ends exactly before the embedded "1000-2000".
  const std::string tricky_piece =
      (std::string("80007000-80008000 r-xp 00000000 fd:02 101 ") + tricky_name).substr(0, 511).substr(42);
  // Shared mappings (rw-s) get the same flags as private ones. "/dev/ash" is a device because the
  // exemption is for the prefix "/dev/ashmem/", and "(deleted)" stays part of the name.
  expect_maps(list, {
      {0x7f00000000, 0x7f00001000, 0, MAP_READ | MAP_EXEC, "/system/lib64/libc.so"},
      {0x7f00001000, 0x7f00002000, 0x1000, MAP_READ | MAP_WRITE, "/system/lib64/libc.so"},
      {0x7f00002000, 0x7f00003000, 0, MAP_READ | MAP_WRITE, nullptr},
      {0x7f00003000, 0x7f00004000, 0, MAP_READ | MAP_WRITE, nullptr},
      {0x7ffff000, 0x80000000, 0, MAP_READ | MAP_WRITE, "[stack]"},
      {0x80000000, 0x80001000, 0, MAP_READ | MAP_WRITE, "[anon:libc_malloc]"},
      {0x80001000, 0x80002000, 0, MAP_READ | MAP_WRITE, "/dev/ashmem/dalvik-main space (deleted)"},
      {0x80002000, 0x80003000, 0x10000, MAP_READ | MAP_WRITE | MAP_DEVICE, "/dev/kgsl-3d0"},
      {0x80003000, 0x80004000, 0, MAP_READ | MAP_DEVICE, "/dev/ash"},
      {0x80004000, 0x80005000, 0, 0, nullptr},
      {0x80005000, 0x80006000, 0x2000, MAP_READ, "/data/local/tmp/gone.so (deleted)"},
      {0x80006000, 0x80007000, 0, MAP_READ, long_piece.c_str()},
      {0x80007000, 0x80008000, 0, MAP_READ | MAP_EXEC, tricky_piece.c_str()},
      {0x80008000, 0x80009000, 0, MAP_READ, "/system/framework/boot.art"},
      {0x80009000, 0x8000a000, 0, MAP_READ, "/short/perms"},
      {0xffffffffff600000, 0xffffffffff601000, 0, MAP_EXEC, "[vsyscall]"},
  });
}

// Lines that have every field up to the offset but stop before the inode: such a line is not a map
// line.
TEST(MapsLoad, LinesThatStopBeforeTheInodeAreSkipped) {
  // Each of the first three rows fails at a later point: no device, no inode, and an inode that is
  // not a number.
  const std::string text =
      "1000-2000 r-xp 00000000\n"
      "3000-4000 r-xp 00000000 fd:01\n"
      "5000-6000 r-xp 00000000 fd:01 x\n"
      "7000-8000 r-xp 00000000 fd:01 9 ok\n";
  TempFile file(text);
  OwnedMapList owned = owned_map_list(1);
  MapList* list = owned.get();
  ASSERT_EQ(map_list_load_path(list, file.path.c_str()), STATUS_OK);
  expect_maps(list, {{0x7000, 0x8000, 0, MAP_READ | MAP_EXEC, "ok"}});
}

// An empty file is a successful load of nothing. A missing one returns its errno and leaves the
// list as it was.
TEST(MapsLoad, EmptyAndMissingFiles) {
  TempFile empty("");
  OwnedMapList owned = owned_map_list(1);
  MapList* list = owned.get();
  EXPECT_EQ(map_list_load_path(list, empty.path.c_str()), STATUS_OK);
  EXPECT_EQ(list->first, nullptr);
  EXPECT_EQ(list->last, nullptr);
  EXPECT_EQ(map_list_load_path(list, "/nonexistent/maps"), ENOENT);
  EXPECT_EQ(list->first, nullptr);
}

// This process's maps against an independent parse of the same bytes.
TEST(MapsLoad, OwnMapsMatchAnIndependentParse) {
  // The text is taken once and both parsers work from it. Reading /proc/self/maps a second time
  // could differ, since the test's own allocations may change the layout.
  std::ifstream in("/proc/self/maps");
  std::stringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  ASSERT_FALSE(text.empty());
  TempFile copy(text);
  OwnedMapList owned = owned_map_list(getpid());
  MapList* list = owned.get();
  ASSERT_EQ(map_list_load_path(list, copy.path.c_str()), STATUS_OK);

  std::vector<std::string> names;
  std::vector<ExpectedMap> expected = parse_maps_text(text, &names);
  // Rules out a match of two nearly empty lists.
  ASSERT_GT(expected.size(), 5u);
  expect_maps(list, expected);
}

TEST(MapsLoad, SnapshotLoadsOwnProcess) {
  // All zeros except for pid: with proc_dir empty, the path falls back to "/proc/PID".
  ProcessSnapshot snapshot = {};
  snapshot.pid = getpid();
  snapshot_load_maps(&snapshot);
  OwnedMapList owned(snapshot.maps, map_list_free);
  ASSERT_NE(snapshot.maps, nullptr);
  EXPECT_EQ(snapshot.maps->pid, getpid());
  // The address of a function in this test binary, so the entry that covers it must be executable
  // and carry the binary's path.
  const uint64_t code = reinterpret_cast<uint64_t>(&entries_of);
  int covering = 0;
  // Walks the list instead of calling find_map, so that it can count the covering entries; the
  // final check requires exactly one.
  for (const MapEntry* e = snapshot.maps->first; e != nullptr; e = e->next) {
    if (code >= e->start && code < e->end) {
      covering++;
      EXPECT_TRUE(e->flags & MAP_EXEC);
      ASSERT_NE(e->name, nullptr);
      char exe[512] = {};
      // readlink writes no NUL. The zeroed array and the byte held back by sizeof exe - 1 supply
      // it.
      ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
      EXPECT_STREQ(e->name, exe);
    }
  }
  EXPECT_EQ(covering, 1);
}

// A hand-built list has no index, so find_map walks it. Ends are exclusive: 0x2000 belongs to b
// and not to a. At 0x3800 both b and c cover the address and the earlier entry wins; at 0x4000 b
// has ended and c answers.
TEST(FindMap, FirstCoveringEntry) {
  MapEntry a = {};
  MapEntry b = {};
  MapEntry c = {};
  a.start = 0x1000, a.end = 0x2000;
  b.start = 0x2000, b.end = 0x4000;
  c.start = 0x3000, c.end = 0x5000;  // overlaps b
  a.next = &b;
  b.next = &c;
  MapList list = {};
  list.first = &a;
  list.last = &c;
  struct Case {
    uint64_t address;
    MapEntry* want;
  } cases[] = {{0xfff, nullptr}, {0x1000, &a}, {0x1fff, &a}, {0x2000, &b},
               {0x3800, &b},     {0x4000, &c}, {0x4fff, &c}, {0x5000, nullptr}};
  for (const Case& k : cases) EXPECT_EQ(find_map(&list, k.address), k.want) << std::hex << k.address;
  EXPECT_EQ(find_map(nullptr, 0x1000), nullptr);
  MapList empty = {};
  EXPECT_EQ(find_map(&empty, 0x1000), nullptr);
}

// The plain model for find_map. An entry whose end is not above its start covers no address and is
// passed over.
const MapEntry* first_covering(const MapList* list, uint64_t address) {
  for (const MapEntry* e = list->first; e != nullptr; e = e->next) {
    if (e->start <= address && address < e->end) return e;
  }
  return nullptr;
}

// Every edge of every entry, and the addresses just around them.
void expect_search_as_walk(const MapList* list) {
  for (const MapEntry* e = list->first; e != nullptr; e = e->next) {
    // For 0x1000-0x2000 this asks about 0xfff, 0x1000, 0x1fff, 0x2000 and 0x2001, which catches a
    // bound that is off by one on either side.
    for (uint64_t address : {e->start - 1, e->start, e->end - 1, e->end, e->end + 1}) {
      EXPECT_EQ(find_map(list, address), first_covering(list, address)) << std::hex << address;
    }
  }
}

// A loaded list in the kernel's order is searched through its index; one out of order, or one
// changed after the load, is walked, and every answer is the first covering entry either way.
TEST(FindMap, LoadedListsAnswerAsAWalkDoes) {
  // The first entries are f000-12000, 13000-15000, 16000-18000 and 18000-1a000 with the last one
  // cut short here: it runs on to 1b000. So two gaps are followed by a pair that touches, and the
  // pattern repeats.
  std::string sorted;
  for (uint64_t i = 0; i < 300; ++i) {
    char line[128];
    // Gaps between some maps, adjacent others.
    const uint64_t start = 0x10000 + i * 0x3000 - (i % 3 == 0 ? 0x1000 : 0);
    snprintf(line, sizeof line, "%lx-%lx r--p 00000000 00:00 0\n", (unsigned long)start,
             (unsigned long)(0x10000 + i * 0x3000 + 0x2000));
    sorted += line;
  }
  TempFile sorted_file(sorted);
  MapList* list = map_list_create(1);
  ASSERT_EQ(map_list_load_path(list, sorted_file.path.c_str()), STATUS_OK);
  // Shows that the index was built, so the comparisons below exercise the binary search and not
  // the walk.
  EXPECT_EQ(list->index_count, 300u);
  expect_search_as_walk(list);
  EXPECT_EQ(find_map(list, 0), nullptr);
  EXPECT_EQ(find_map(list, UINT64_MAX), nullptr);

  // Appended by hand after the load: the index no longer holds the list, so it is walked.
  MapEntry extra = {};
  // Lower than the loaded addresses yet appended last, so a binary search that trusted the old
  // index would miss it.
  extra.start = 0x1000;
  extra.end = 0x2000;
  list_append(&list->first, &list->last, &extra);
  EXPECT_EQ(find_map(list, 0x1800), &extra);
  expect_search_as_walk(list);
  // extra is still linked here but lives on the test's stack; freeing the list must release just
  // what the load put into it.
  map_list_free(list);

  // The second row starts below the first, which is enough to break the order. The last two rows
  // have ends that are not above their starts, so they cover nothing.
  const std::string unsorted =
      "5000-6000 r--p 0 00:00 0\n"
      "1000-2000 r--p 0 00:00 0\n"
      "1800-3000 r--p 0 00:00 0 overlaps the one before\n"
      "3000-3000 r--p 0 00:00 0 empty\n"
      "9000-8000 r--p 0 00:00 0 upside down\n";
  TempFile unsorted_file(unsorted);
  list = map_list_create(1);
  ASSERT_EQ(map_list_load_path(list, unsorted_file.path.c_str()), STATUS_OK);
  // No index is built for such a list, and find_map has to walk it.
  EXPECT_EQ(list->index_count, 0u);
  expect_search_as_walk(list);
  // The second and third rows both cover 0x1900; the one earlier in the list is the answer.
  EXPECT_EQ(find_map(list, 0x1900)->start, 0x1000u);
  map_list_free(list);
}

}  // namespace
