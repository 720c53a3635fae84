// What the crashed thread's part and the other threads' share: a thread's head line, its register
// block and its unwind.
#include "memory/memory.h"
#include "output/output.h"
#include "record/record.h"
#include "record/record_text.h"

StatusCode write_thread_head(int32_t pid, int32_t tid, const char* name, int fd,
                             const char* process_name) {
  char text[1024];
  LineBuffer line;
  line_init(&line, text, sizeof text);
  line_append_bytes(&line, "pid: ", 5);
  line_append_int(&line, pid);
  line_append_bytes(&line, ", tid: ", 7);
  line_append_int(&line, tid);
  line_append_bytes(&line, ", name: ", 8);
  line_append_text(&line, name != nullptr ? name : "(null)");
  line_append_bytes(&line, "  >>> ", 6);
  line_append_text(&line, process_name != nullptr ? process_name : "(null)");
  line_append_bytes(&line, " <<<", 4);
  line_end(&line);
  return write_all(fd, line.data, line.length);
}

StatusCode write_registers(const RegisterSet* regs, int fd) {
  const uint64_t* r = regs->r;
  return write_libc_fmt(
      fd,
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
      r[14], r[15], r[16], r[17], r[18], r[19], r[20], r[21], r[22], r[23], r[24], r[25], r[26],
      r[27], r[28], r[29], r[REG_SP], r[REG_LR], r[REG_PC]);
}

void read_stack_ahead(const ProcessSnapshot* snapshot, uint64_t sp) {
  constexpr uint64_t BELOW_SP = 256;
  const MapEntry* map = find_map(snapshot->maps, sp);
  if (map == nullptr || (map->flags & MAP_READ) == 0) return;
  const uint64_t start = sp - map->start >= BELOW_SP ? sp - BELOW_SP : map->start;
  remote_window_load(snapshot_read_pid(snapshot), start, map->end - start);
}

FrameList* unwind_thread_of(const ProcessSnapshot* snapshot, const RegisterSet* regs,
                            const RecordOptions* options, uint32_t deadline_ms) {
  const UnwindOptions unwind = {snapshot_read_pid(snapshot), snapshot->maps, snapshot->pac_mask,
                                options->spare.frame_records ? uint32_t{UNWIND_FRAME_RECORDS} : 0u,
                                deadline_ms};
  read_stack_ahead(snapshot, regs->r[REG_SP]);
  return unwind_thread(&unwind, regs);
}
