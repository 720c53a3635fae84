// The crashed thread's stack words around its frames, each annotated with what it points into.
#include <stdlib.h>
#include <string.h>

#include "common/bytes.h"
#include "common/deadline.h"
#include "elf/elf.h"
#include "memory/memory.h"
#include "output/output.h"
#include "record/record.h"
#include "record/record_text.h"

static constexpr uint64_t STACK_WINDOW_WORDS = 12;

// Words whose symbol lookup was left out for the deadline, counted for the section's last line.
struct StackSkips {
  uint64_t symbols;
};

static void append_word_annotation(LineBuffer* line, MapEntry* map, uint64_t value, int32_t pid,
                                   StackSkips* skips) {
  if (map == nullptr || map->name == nullptr || map->name[0] == '\0') return;
  line_append_bytes(line, "  ", 2);
  line_append_text(line, map->name);
  // Binding a map and searching its symbols is the costly part; the words and map names still come.
  if (skips->symbols != 0 || deadline_passed(DEADLINE_STACK_SYMBOLS_MS)) {
    skips->symbols++;
    return;
  }
  ElfBinding* binding = elf_bind_map(map, pid);
  if (binding == nullptr) return;
  line_append_embedded_soname(line, map, pid);
  char* name = nullptr;
  uint64_t offset = 0;
  elf_binding_find_function(binding, elf_map_relative_pc(map, value, pid), &name, &offset);
  if (name == nullptr) return;
  line_append_function(line, name, offset);
  free(name);
}

// Prints up to count words from *cursor; the cursor moves past every word written. A write failure
// only ends this run of words.
static void write_stack_segment(FrameList* frames, int fd, uint64_t* cursor, uint64_t count,
                                int64_t frame_index, StackSkips* skips) {
  uint8_t words[STACK_WINDOW_WORDS * 8];
  if (count > STACK_WINDOW_WORDS) count = STACK_WINDOW_WORDS;
  const uint64_t read = remote_read(frames->pid, *cursor, words, count * 8);
  const uint64_t available = read / 8;
  for (uint64_t i = 0; i < available; ++i) {
    const uint64_t value = load_le64(words + i * 8);
    char text[512];
    LineBuffer line;
    line_init(&line, text, sizeof text);
    if (frame_index >= 0 && i == 0) {
      line_append_bytes(&line, "    #", 5);
      line_append_decimal(&line, static_cast<uint64_t>(frame_index), 2);
      line_append_bytes(&line, "  ", 2);
    } else {
      line_append_bytes(&line, "         ", 9);
    }
    line_append_hex16(&line, *cursor);
    line_append_bytes(&line, "  ", 2);
    line_append_hex16(&line, value);
    append_word_annotation(&line, find_map(frames->maps, value), value, frames->pid, skips);
    line_end(&line);
    if (write_all(fd, line.data, line.length) != STATUS_OK) return;
    uint64_t next;
    if (!checked_add(*cursor, 8, &next)) return;
    *cursor = next;
  }
}

StatusCode write_stack(FrameList* frames, int fd) {
  RETURN_IF_FAILED(write_str(fd, "stack:\n"));
  uint64_t cursor = 0;
  bool started = false;
  bool gap_written = false;
  StackSkips skips = {0};
  for (const Frame* frame = frames->first; frame != nullptr; frame = frame->next) {
    if (frame->sp == 0) continue;
    if (!started) {
      started = true;
      // Below a stack pointer of less than a window the dump starts at address 0.
      cursor = frame->sp >= STACK_WINDOW_WORDS * 8 ? frame->sp - STACK_WINDOW_WORDS * 8 : 0;
      write_stack_segment(frames, fd, &cursor, (frame->sp - cursor) / 8, -1, &skips);
    }
    if (cursor != frame->sp) {
      if (!gap_written) {
        gap_written = true;
        RETURN_IF_FAILED(write_str(fd, "         ........  ........\n"));
      }
      cursor = frame->sp;
    }
    uint64_t count = STACK_WINDOW_WORDS;
    const Frame* next = frame->next;
    if (next != nullptr && next->sp != 0 && next->sp >= cursor) {
      count = (next->sp - cursor) / 8;
      if (count < 1) count = 1;
      if (count > STACK_WINDOW_WORDS) count = STACK_WINDOW_WORDS;
    }
    write_stack_segment(frames, fd, &cursor, count, static_cast<int64_t>(frame->number), &skips);
  }
  if (skips.symbols != 0) {
    RETURN_IF_FAILED(write_libc_fmt(fd, "         (dump deadline: no symbol lookup for %lu words)\n",
                                    static_cast<unsigned long>(skips.symbols)));
  }
  return write_str(fd, "\n");
}
