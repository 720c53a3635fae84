// The crashed process's memory around each register of the crashed thread (spare_option bit 3): the
// object a register points at, the code around the pc, the words around the sp.
#include <unistd.h>

#include "common/bytes.h"
#include "memory/memory.h"
#include "output/output.h"
#include "record/extensions.h"
#include "record/record_text.h"

namespace {

// 256 bytes from a little below the value, as the platform's tombstones show them.
constexpr uint64_t WINDOW = 256;
constexpr uint64_t BEFORE_VALUE = 32;
// Below this a value is a small number rather than a pointer: its window starts at the value.
constexpr uint64_t BEFORE_VALUE_FROM = 4128;
constexpr uint64_t LINE_BYTES = 16;
constexpr uint64_t WORD_BYTES = 8;
// AArch64 top-byte-ignore: the tag of a pointer (MTE, the allocator's) is no part of its address.
constexpr uint64_t ADDRESS_MASK = 0x00ffffffffffffffull;

struct NamedRegister {
  const char* name;
  int index;
};
constexpr NamedRegister REGISTERS[] = {
    {"x0", 0},   {"x1", 1},   {"x2", 2},   {"x3", 3},   {"x4", 4},   {"x5", 5},   {"x6", 6},
    {"x7", 7},   {"x8", 8},   {"x9", 9},   {"x10", 10}, {"x11", 11}, {"x12", 12}, {"x13", 13},
    {"x14", 14}, {"x15", 15}, {"x16", 16}, {"x17", 17}, {"x18", 18}, {"x19", 19}, {"x20", 20},
    {"x21", 21}, {"x22", 22}, {"x23", 23}, {"x24", 24}, {"x25", 25}, {"x26", 26}, {"x27", 27},
    {"x28", 28}, {"x29", 29}, {"lr", REG_LR}, {"sp", REG_SP}, {"pc", REG_PC},
};

struct NearBytes {
  uint64_t address;  // of bytes[0]
  uint64_t length;
  uint8_t bytes[WINDOW];
};

// Where a read from `from` must stop before `to`: device memory is never read, so the first page of
// a device map inside the window ends it. Maps begin on page boundaries, so looking at `from` and
// at each boundary after it finds every map that begins inside.
uint64_t end_before_device(const MapList* maps, uint64_t from, uint64_t to, uint64_t page) {
  uint64_t at = from;
  while (at < to) {
    const MapEntry* map = find_map(maps, at);
    if (map != nullptr && (map->flags & MAP_DEVICE) != 0) return at;
    const uint64_t next = (at | (page - 1)) + 1;
    if (next <= at) break;
    at = next;
  }
  return to;
}

// process_vm_readv only: ptrace peeks would read pages the process itself cannot (PROT_NONE). Where
// the maps show nothing readable the read would fail: it is not made (most registers hold small
// numbers, and each read is a system call).
uint64_t read_span(int32_t pid, const MapList* maps, uint64_t from, uint64_t to, uint64_t page,
                   uint8_t* out) {
  if (maps != nullptr) {
    const MapEntry* map = find_map(maps, from);
    if (map == nullptr || (map->flags & MAP_READ) == 0) return 0;
  }
  const uint64_t end = end_before_device(maps, from, to, page);
  return end > from ? remote_read_vm(pid, from, out, end - from) : 0;
}

// The next page boundary after start, when it lies inside the window: where the one retry of a
// window whose start cannot be read begins.
bool retry_boundary(uint64_t start, uint64_t page, uint64_t* boundary) {
  *boundary = (start | (page - 1)) + 1;
  return *boundary > start && *boundary < start + WINDOW;
}

// Up to WINDOW bytes from start: when nothing is readable at start, once more from the next page
// boundary inside the window; a read that stops short gets one more read for the rest.
bool read_near(int32_t pid, const MapList* maps, uint64_t start, uint64_t page, NearBytes* out) {
  const uint64_t end = start + WINDOW;
  uint64_t from = start;
  uint64_t got = read_span(pid, maps, from, end, page, out->bytes);
  if (got == 0) {
    if (!retry_boundary(start, page, &from)) return false;
    got = read_span(pid, maps, from, end, page, out->bytes);
    if (got == 0) return false;
  }
  if (got < end - from) got += read_span(pid, maps, from + got, end, page, out->bytes + got);
  out->address = from;
  out->length = got;
  return true;
}

// How many bytes from `from`, up to `to`, the maps show readable: readable maps one after another,
// device memory never.
uint64_t readable_length(const MapList* maps, uint64_t from, uint64_t to) {
  uint64_t at = from;
  while (at < to) {
    const MapEntry* map = find_map(maps, at);
    if (map == nullptr || (map->flags & MAP_READ) == 0 || (map->flags & MAP_DEVICE) != 0) break;
    at = map->end < to ? map->end : to;
  }
  return at - from;
}

// The window as the maps say read_near would give it (its address and length, not its bytes);
// false when it would give none.
bool plan_near(const MapList* maps, uint64_t start, uint64_t page, NearBytes* out) {
  const uint64_t end = start + WINDOW;
  out->address = start;
  out->length = readable_length(maps, start, end);
  if (out->length == 0) {
    if (!retry_boundary(start, page, &out->address)) return false;
    out->length = readable_length(maps, out->address, end);
  }
  return out->length != 0;
}

// "    ADDRESS WORD[ WORD]  CHARS": each whole word of the line's bytes, then its 16 characters.
void append_line(LineBuffer* line, const NearBytes& near, uint64_t offset, uint64_t words) {
  line_append_bytes(line, "    ", 4);
  line_append_hex16(line, near.address + offset);
  for (uint64_t w = 0; w < words; ++w) {
    line_append_bytes(line, " ", 1);
    line_append_hex16(line, load_le64(near.bytes + offset + w * WORD_BYTES));
  }
  char chars[LINE_BYTES + 2] = {' ', ' '};
  for (uint64_t i = 0; i < LINE_BYTES; ++i) {
    const uint8_t byte = i < words * WORD_BYTES ? near.bytes[offset + i] : 0;
    chars[2 + i] = byte >= 0x20 && byte <= 0x7e ? static_cast<char>(byte) : '.';
  }
  line_append_bytes(line, chars, sizeof chars);
  line_end(line);
}

StatusCode write_block(const ProcessSnapshot* snapshot, const char* register_name, uint64_t address,
                       const NearBytes& near, int fd) {
  char text[1024];
  LineBuffer line;
  line_init(&line, text, sizeof text);
  line_append_bytes(&line, "memory near ", 12);
  line_append_text(&line, register_name);
  const MapEntry* map = find_map(snapshot->maps, address);
  if (map != nullptr && map->name != nullptr && map->name[0] != '\0') {
    line_append_bytes(&line, " (", 2);
    line_append_text(&line, map->name);
    line_append_bytes(&line, ")", 1);
  }
  line_append_bytes(&line, ":", 1);
  line_end(&line);
  RETURN_IF_FAILED(write_all(fd, line.data, line.length));

  const uint64_t whole_words = near.length / WORD_BYTES;
  for (uint64_t offset = 0; offset < whole_words * WORD_BYTES; offset += LINE_BYTES) {
    const uint64_t left = whole_words - offset / WORD_BYTES;
    char row[128];
    line_init(&line, row, sizeof row);
    append_line(&line, near, offset, left < 2 ? left : 2);
    RETURN_IF_FAILED(write_all(fd, line.data, line.length));
  }
  return write_str(fd, "\n");
}

}  // namespace

StatusCode write_memory_near(const ProcessSnapshot* snapshot, const RegisterSet* regs, int fd) {
  const int32_t pid = snapshot_read_pid(snapshot);
  const MapList* maps = snapshot->maps;
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGE_SIZE));
  constexpr uint64_t COUNT = sizeof REGISTERS / sizeof REGISTERS[0];
  // Once process_vm_readv is the method settled on, the windows where the maps say the bytes are
  // are read together (remote_read_spans: it then reads nothing by ptrace); a window that does not
  // come whole (the maps were not the memory), and every window before then or without maps, is
  // read on its own by the rule.
  const bool together = maps != nullptr && remote_read_method() == REMOTE_METHOD_VM;
  NearBytes near[COUNT];
  uint64_t start[COUNT];
  bool window[COUNT] = {};
  RemoteSpan spans[COUNT];
  int64_t span_of[COUNT];
  uint64_t span_count = 0;
  for (uint64_t i = 0; i < COUNT; ++i) {
    span_of[i] = -1;
    start[i] = regs->r[REGISTERS[i].index] & ADDRESS_MASK & ~(LINE_BYTES - 1);
    if (start[i] >= BEFORE_VALUE_FROM) start[i] -= BEFORE_VALUE;
    uint64_t last;
    window[i] = checked_add(start[i], WINDOW - 1, &last);
    if (!window[i] || !together || !plan_near(maps, start[i], page, &near[i])) continue;
    span_of[i] = static_cast<int64_t>(span_count);
    spans[span_count++] = RemoteSpan{near[i].address, near[i].bytes, near[i].length, 0};
  }
  if (span_count != 0) remote_read_spans(pid, spans, span_count);
  for (uint64_t i = 0; i < COUNT; ++i) {
    if (!window[i]) continue;
    const bool whole = span_of[i] >= 0 && spans[span_of[i]].read == near[i].length;
    // Where the maps show nothing readable, a read would fail: it is not made.
    if (!whole && (together && span_of[i] < 0)) continue;
    if (!whole && !read_near(pid, maps, start[i], page, &near[i])) continue;
    const uint64_t address = regs->r[REGISTERS[i].index] & ADDRESS_MASK;
    RETURN_IF_FAILED(write_block(snapshot, REGISTERS[i].name, address, near[i], fd));
  }
  return STATUS_OK;
}
