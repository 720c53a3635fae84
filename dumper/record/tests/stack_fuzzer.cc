// The stack section over a stack of this process: fuzzed words (steered into the maps, the stack
// and past its ends), fuzzed frame stack pointers (zero, out of order, at the top of the address
// space), maps whose names, sonames and symbol names come from the input. Every line must have the
// section's shape (a text of the process with a newline must not forge lines), show the memory it
// claims to show and, where every text is plain, carry exactly the annotation of the map and
// function its value points into, cut to the line's buffer. Where a text holds control characters
// the annotation is held to no model, so that any escape of them keeps this target valid.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/tests/fuzz_input_file.h"
#include "common/tests/read_all.h"
#include "elf/elf_format.h"
#include "elf/tests/fake_binding.h"
#include "record/record.h"

namespace {

constexpr uint64_t PAGE = 4096;
constexpr uint64_t STACK_WORDS = 2 * PAGE / 8;  // two readable pages between two guard pages
constexpr uint64_t LIB = 0x7000000000, LIB_SIZE = 0x4000;
constexpr uint64_t APK = 0x7100000000, APK_SIZE = 0x4000, APK_ELF_OFFSET = 0x1000;
constexpr uint64_t PLAIN = 0x7200000000, PLAIN_SIZE = 0x1000;
constexpr uint64_t ANON = 0x7300000000, ANON_SIZE = 0x1000;
constexpr size_t LINE_MAX_TEXT = 510;  // the section's 512-byte line: text, newline, NUL
constexpr size_t MAX_FRAMES_HERE = 16;

// The stack words, in memory of this process that remote_read can reach.
struct Stack {
  uint8_t* base = nullptr;
  Stack() {
    void* m = mmap(nullptr, 4 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) abort();
    base = static_cast<uint8_t*>(m);
    mprotect(base, PAGE, PROT_NONE);
    mprotect(base + 3 * PAGE, PAGE, PROT_NONE);
  }
  uint64_t start() const { return reinterpret_cast<uintptr_t>(base) + PAGE; }
  uint64_t* words() const { return reinterpret_cast<uint64_t*>(base + PAGE); }
};

// Takes texts out of the input: a length byte, then that many bytes (a long text repeats them).
struct Reader {
  const uint8_t* p;
  const uint8_t* end;
  uint8_t byte() { return p < end ? *p++ : 0; }
  uint16_t u16() { return static_cast<uint16_t>(byte() | byte() << 8); }
  std::string text() {
    const uint8_t n = byte();
    std::string s;
    for (uint8_t i = 0; i < (n & 0x7f) && p < end; ++i) s.push_back(static_cast<char>(*p++));
    if ((n & 0x80) != 0 && !s.empty()) {
      while (s.size() < 600) s += s;  // longer than a line
    }
    s.resize(strnlen(s.c_str(), s.size()));
    return s;
  }
};

bool is_plain(const std::string& s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

void release_binding(ElfBinding* binding) {
  elf_image_free(binding->image, false);
  memory_source_release(binding->source);
  free(binding);
}

// The annotation of one value, from the maps and the ELF layer's own answers.
std::string annotation(MapList* maps, uint64_t value) {
  MapEntry* map = nullptr;
  for (MapEntry* m = maps->first; m != nullptr; m = m->next) {
    if (m->start <= value && value < m->end) {
      map = m;
      break;
    }
  }
  if (map == nullptr || map->name == nullptr || map->name[0] == '\0') return "";
  std::string a = std::string("  ") + map->name;
  if (map->elf == nullptr) return a;
  if (map->elf_start_offset != 0) {
    const char* soname = elf_image_soname(map->elf->image);
    if (soname[0] != '\0') a += std::string("!") + soname;
  }
  char* name = nullptr;
  uint64_t offset = 0;
  elf_binding_find_function(map->elf, elf_map_relative_pc(map, value, getpid()), &name, &offset);
  if (name != nullptr) {
    a += " (" + std::string(name);
    if (offset != 0) a += "+" + std::to_string(offset);
    a += ")";
    free(name);
  }
  return a;
}

bool is_hex16(const std::string& line, size_t at) {
  if (line.size() < at + 16) return false;
  for (size_t i = at; i < at + 16; ++i) {
    const char c = line[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void check(const std::string& out, MapList* maps, const Stack& stack, bool plain) {
  if (out.compare(0, 7, "stack:\n") != 0 || out.size() < 8 || out.compare(out.size() - 2, 2, "\n\n") != 0) {
    abort();
  }
  bool gap_seen = false;
  const uint64_t readable_end = stack.start() + STACK_WORDS * 8;
  for (size_t at = 7; at < out.size() - 1;) {
    const size_t newline = out.find('\n', at);
    const std::string line = out.substr(at, newline - at);
    at = newline + 1;
    if (line.size() > LINE_MAX_TEXT) abort();
    if (line == "         ........  ........") {
      if (gap_seen) abort();  // one gap line at most
      gap_seen = true;
      continue;
    }
    const bool numbered = line.compare(0, 5, "    #") == 0;
    if (!numbered && line.compare(0, 9, "         ") != 0) abort();
    if (numbered && (line.size() < 9 || line[5] < '0' || line[5] > '9' || line[6] < '0' ||
                     line[6] > '9' || line.compare(7, 2, "  ") != 0)) {
      abort();
    }
    if (!is_hex16(line, 9) || line.compare(25, 2, "  ") != 0 || !is_hex16(line, 27)) abort();
    const uint64_t address = strtoull(line.substr(9, 16).c_str(), nullptr, 16);
    const uint64_t value = strtoull(line.substr(27, 16).c_str(), nullptr, 16);
    // Only readable words are shown, as they are in memory.
    if (address % 8 != 0 || address < stack.start() || address >= readable_end) abort();
    if (value != stack.words()[(address - stack.start()) / 8]) abort();
    const std::string whole = line.substr(0, 43) + annotation(maps, value);
    if (plain && line != whole.substr(0, LINE_MAX_TEXT)) abort();
  }
}

}  // namespace

// [0] frames (1 to 16), [1..2] per frame its stack pointer: words from the readable stack's start
// less 16 (0xffff: none, 0xfffe: the top of the address space); then the texts (length byte, bit 7:
// repeat past a line): the library's name, its symbol names (two), the stored ELF's file name and
// soname, a plain map's name; then the stack words, steered by their low byte: 0xa1 into the
// library, 0xa2 into the stored ELF, 0xa3 into the plain map, 0xa4 into the nameless map, 0xa5 into
// the stack, 0xa6 into a guard page.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Stack stack;
  Reader in = {data, data + size};
  const size_t frame_count = 1 + in.byte() % MAX_FRAMES_HERE;
  uint64_t sps[MAX_FRAMES_HERE];
  for (size_t i = 0; i < frame_count; ++i) {
    const uint16_t v = in.u16();
    sps[i] = v == 0xffff ? 0
             : v == 0xfffe ? UINT64_MAX - 7
                           : stack.start() - 16 * 8 + 8 * (v % (STACK_WORDS + 32));
  }
  const std::string lib_name = in.text(), symbol_a = in.text(), symbol_b = in.text();
  const std::string apk_name = in.text(), soname = in.text(), plain_name = in.text();
  const bool plain = is_plain(lib_name) && is_plain(symbol_a) && is_plain(symbol_b) &&
                     is_plain(apk_name) && is_plain(soname) && is_plain(plain_name);

  uint64_t* words = stack.words();
  memset(words, 0, STACK_WORDS * 8);
  for (uint64_t i = 0; i < STACK_WORDS && in.p < in.end; ++i) {
    uint64_t w = 0;
    for (int b = 0; b < 8; ++b) w |= static_cast<uint64_t>(in.byte()) << (8 * b);
    const uint64_t high = w >> 8;
    switch (w & 0xff) {
      case 0xa1: w = LIB + high % LIB_SIZE; break;
      case 0xa2: w = APK + high % APK_SIZE; break;
      case 0xa3: w = PLAIN + high % PLAIN_SIZE; break;
      case 0xa4: w = ANON + high % ANON_SIZE; break;
      case 0xa5: w = stack.start() + 8 * (high % STACK_WORDS); break;
      case 0xa6: w = stack.start() - PAGE + high % PAGE; break;
      default: break;
    }
    words[i] = w;
  }

  FakeImage lib_layout;
  lib_layout.symbols = {{symbol_a, 0x100, 0x1000}, {symbol_b, 0x1100, 0x20}, {symbol_b, 0x3000, 0}};
  FakeImage apk_layout;
  apk_layout.symbols = {{symbol_a, 0x1000, 0x800}};
  apk_layout.soname = soname;
  ElfBinding* lib = make_binding(lib_layout, getpid());
  ElfBinding* apk = make_binding(apk_layout, getpid());

  FakeMaps maps(getpid());
  maps.add_bound(LIB, LIB + LIB_SIZE, MAP_READ | MAP_EXEC, lib_name.c_str(), lib);
  MapEntry* stored = maps.add_bound(APK, APK + APK_SIZE, MAP_READ | MAP_EXEC, apk_name.c_str(), apk);
  stored->elf_start_offset = APK_ELF_OFFSET;
  stored->elf_offset = APK_ELF_OFFSET;
  maps.add(PLAIN, PLAIN + PLAIN_SIZE, MAP_READ, plain_name.c_str());
  maps.add(ANON, ANON + ANON_SIZE, MAP_READ | MAP_WRITE, nullptr);
  maps.add(stack.start(), stack.start() + STACK_WORDS * 8, MAP_READ | MAP_WRITE, "[stack]");

  std::vector<Frame> frames(frame_count);
  for (size_t i = 0; i < frame_count; ++i) {
    memset(&frames[i], 0, sizeof frames[i]);
    frames[i].number = i;
    frames[i].sp = sps[i];
    frames[i].prev = i > 0 ? &frames[i - 1] : nullptr;
    frames[i].next = i + 1 < frame_count ? &frames[i + 1] : nullptr;
  }
  FrameList list = {};
  list.pid = getpid();
  list.maps = &maps.list;
  list.first = &frames[0];
  list.last = &frames[frame_count - 1];
  list.count = frame_count;

  static FuzzInputFile output("stack");
  output.fill(nullptr, 0);
  const int fd = output.fd();
  if (write_stack(&list, fd) != STATUS_OK) abort();
  check(read_all(fd), &maps.list, stack, plain);

  for (MapEntry* m = maps.list.first; m != nullptr;) {
    MapEntry* next = m->next;
    free(m->name);
    free(m);
    m = next;
  }
  release_binding(lib);
  release_binding(apk);
  return 0;
}
