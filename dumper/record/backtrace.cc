// The crashed thread's backtrace and the list of the ELF files it touches.
#include <stdio.h>
#include <string.h>

#include "common/bytes.h"
#include "elf/elf.h"
#include "output/output.h"
#include "record/record.h"
#include "record/record_text.h"

static void format_location(const Frame* frame, int32_t pid, LineBuffer* line) {
  MapEntry* map = frame->map;
  if (map == nullptr) {
    line_append(line, "<unknown>");
  } else if (map->name == nullptr || map->name[0] == '\0') {
    line_append(line, "<anonymous:%16lx>", static_cast<unsigned long>(map->start));
  } else {
    line_append(line, "%s", map->name);
    line_append_embedded_soname(line, map, pid);
  }
}

static bool has_name(const MapEntry* map) {
  return map != nullptr && map->name != nullptr && map->name[0] != '\0';
}

StatusCode write_backtrace(FrameList* frames, int fd, const uint8_t* siginfo,
                           int32_t dump_elf_hash) {
  RETURN_IF_FAILED(write_str(fd, "backtrace:\n"));
  for (const Frame* frame = frames->first; frame != nullptr; frame = frame->next) {
    char location_text[512];
    LineBuffer location;
    line_init(&location, location_text, sizeof location_text);
    format_location(frame, frames->pid, &location);

    char function_text[512];
    LineBuffer function;
    line_init(&function, function_text, sizeof function_text);
    if (frame->function_name != nullptr) {
      if (frame->function_offset != 0) {
        line_append(&function, " (%s+%zu)", frame->function_name,
                    static_cast<size_t>(frame->function_offset));
      } else {
        line_append(&function, " (%s)", frame->function_name);
      }
    }

    // Assembled here rather than by write_libc_fmt, so that a line cut at the buffer's end
    // still ends with its newline.
    char text[1024];
    LineBuffer line;
    line_init(&line, text, sizeof text);
    line_append(&line, "    #%02zu pc %016lx  %s%s", static_cast<size_t>(frame->number),
                static_cast<unsigned long>(frame->relative_pc), location_text, function_text);
    line_end(&line);
    RETURN_IF_FAILED(write_all(fd, line.data, line.length));
  }
  RETURN_IF_FAILED(write_str(fd, "\n"));
  // The list below opens files; the backtrace is a section of its own.
  RETURN_IF_FAILED(output_flush(fd));

  RETURN_IF_FAILED(write_str(fd, "build id:\n"));
  const char* fault_file = nullptr;
  if (signal_has_fault_address(siginfo)) {
    const uint64_t fault_address = load_le64(siginfo + SIGINFO_ADDR_OFFSET);
    MapEntry* map = find_map(frames->maps, fault_address);
    if (has_name(map)) {
      RETURN_IF_FAILED(write_build_id_entry(frames, map->name, map, fd, dump_elf_hash));
      fault_file = map->name;
    }
  }
  for (const Frame* frame = frames->first; frame != nullptr; frame = frame->next) {
    MapEntry* map = frame->map;
    if (map == nullptr || map->name == nullptr || map->name[0] != '/') continue;
    if (fault_file != nullptr && strcmp(map->name, fault_file) == 0) continue;
    bool seen = false;
    for (const Frame* earlier = frames->first; earlier != frame; earlier = earlier->next) {
      if (has_name(earlier->map) && strcmp(earlier->map->name, map->name) == 0) {
        seen = true;
        break;
      }
    }
    if (seen) continue;
    RETURN_IF_FAILED(write_build_id_entry(frames, map->name, map, fd, dump_elf_hash));
  }
  return write_str(fd, "\n");
}
