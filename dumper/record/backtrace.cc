// The crashed thread's backtrace and the list of the ELF files it touches.
#include <stdio.h>
#include <string.h>

#include "common/bytes.h"
#include "elf/elf.h"
#include "output/output.h"
#include "record/record.h"
#include "record/record_text.h"

// Prints one line per frame and then an entry for each distinct file behind them. write_backtrace
// has write_backtrace_block print the frames, flushes, and walks the same list again for the build
// ids, the file at the fault address first. The first failed write ends the section and its status
// goes to the caller.
static void format_location(const Frame* frame, int32_t pid, LineBuffer* line) {
  MapEntry* map = frame->map;
  if (map == nullptr) {
    line_append(line, "<unknown>");
  } else if (map->name == nullptr || map->name[0] == '\0') {
    // Padded with spaces, not zeros: 0x7f00001000 has ten digits, so six spaces follow the colon.
    line_append(line, "<anonymous:%16lx>", static_cast<unsigned long>(map->start));
  } else {
    line_append_text(line, map->name);
    line_append_embedded_soname(line, map, pid);
  }
}

static bool has_name(const MapEntry* map) {
  return map != nullptr && map->name != nullptr && map->name[0] != '\0';
}

// A frame's line is cut where it does not fit, always ending with its newline.
enum : size_t { FRAME_LINE_SIZE = 1024 };

// Location and function are built apart, each within 512 bytes, so a very long map name still
// leaves room for the function. Two full parts plus the fixed columns exceed FRAME_LINE_SIZE, and
// then the function's end is cut.
static size_t format_frame_line(const Frame* frame, int32_t pid, char* text, size_t size) {
  char location_text[512];
  LineBuffer location;
  line_init(&location, location_text, sizeof location_text);
  format_location(frame, pid, &location);

  char function_text[512];
  LineBuffer function;
  line_init(&function, function_text, sizeof function_text);
  if (frame->function_name != nullptr) {
    line_append_function(&function, frame->function_name, frame->function_offset);
  }

  // Assembled here rather than by write_libc_fmt, so that a line cut at the buffer's end
  // still ends with its newline.
  LineBuffer line;
  line_init(&line, text, size);
  line_append_bytes(&line, "    #", 5);
  line_append_decimal(&line, static_cast<uint64_t>(frame->number), 2);
  line_append_bytes(&line, " pc ", 4);
  line_append_hex16(&line, frame->relative_pc);
  line_append_bytes(&line, "  ", 2);
  line_append_bytes(&line, location_text, location.length);
  line_append_bytes(&line, function_text, function.length);
  line_end(&line);
  return line.length;
}

StatusCode write_backtrace_block(const FrameList* frames, int fd) {
  RETURN_IF_FAILED(write_str(fd, "backtrace:\n"));
  for (const Frame* frame = frames->first; frame != nullptr; frame = frame->next) {
    char text[FRAME_LINE_SIZE];
    const size_t length = format_frame_line(frame, frames->pid, text, sizeof text);
    RETURN_IF_FAILED(write_all(fd, text, length));
  }
  // The note comes before the empty line that closes the section, so a shortened backtrace is not
  // taken for a complete one.
  if (frames->deadline_cut) {
    RETURN_IF_FAILED(write_libc_fmt(fd, "    (dump deadline: backtrace stopped after %lu frames)\n",
                                    static_cast<unsigned long>(frames->count)));
  }
  return write_str(fd, "\n");
}

StatusCode write_backtrace(FrameList* frames, int fd, const SignalInfo* signal,
                           int32_t dump_elf_hash) {
  RETURN_IF_FAILED(write_backtrace_block(frames, fd));
  // The list below opens files; the backtrace is a section of its own.
  RETURN_IF_FAILED(output_flush(fd));

  RETURN_IF_FAILED(write_str(fd, "build id:\n"));
  uint64_t digests_skipped = 0;
  bool skipped = false;
  const char* fault_file = nullptr;
  // With a fault in /b.so and frames in /a.so, /b.so, /a.so, the list is /b.so, /a.so: the second
  // frame matches fault_file, the third matches the first frame.
  if (signal->has_fault_address) {
    MapEntry* map = find_map(frames->maps, signal->fault_address);
    if (has_name(map)) {
      RETURN_IF_FAILED(write_build_id_entry(frames, map->name, map, fd, dump_elf_hash, &skipped));
      digests_skipped += skipped ? 1 : 0;
      fault_file = map->name;
    }
  }
  for (const Frame* frame = frames->first; frame != nullptr; frame = frame->next) {
    MapEntry* map = frame->map;
    if (map == nullptr || map->name == nullptr || map->name[0] != '/') continue;
    if (fault_file != nullptr && strcmp(map->name, fault_file) == 0) continue;
    bool seen = false;
    // Looking back over the earlier frames needs no table of listed names. Names are compared, not
    // map pointers, because one file can have several maps.
    for (const Frame* earlier = frames->first; earlier != frame; earlier = earlier->next) {
      if (has_name(earlier->map) && strcmp(earlier->map->name, map->name) == 0) {
        seen = true;
        break;
      }
    }
    if (seen) continue;
    RETURN_IF_FAILED(write_build_id_entry(frames, map->name, map, fd, dump_elf_hash, &skipped));
    // The call clears skipped first, so the previous file's result is not counted again.
    digests_skipped += skipped ? 1 : 0;
  }
  if (digests_skipped != 0) {
    RETURN_IF_FAILED(write_libc_fmt(fd, "    (dump deadline: no MD5 for %lu files)\n",
                                    static_cast<unsigned long>(digests_skipped)));
  }
  return write_str(fd, "\n");
}
