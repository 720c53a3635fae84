// The registers and backtrace of one of the other threads (spare_option bit 0).
#include <stdlib.h>
#include <string.h>

#include "memory/memory.h"
#include "output/output.h"
#include "record/extensions.h"
#include "record/record.h"
#include "unwind/unwind.h"

namespace {

// These threads' frames are written at once and needed no longer; with hundreds of threads
// keeping them all would only grow the dumper.
void release_frames(FrameList* list) {
  Frame* frame = list->first;
  while (frame != nullptr) {
    Frame* next = frame->next;
    free(frame->function_name);
    free(frame);
    frame = next;
  }
  free(list);
}

// "backtrace:", the frame lines and an empty line, gathered into few writes: with hundreds of
// threads a write per line would cost more than their unwinding.
StatusCode write_backtrace_block(const FrameList* frames, int fd) {
  static char block[16 * FRAME_LINE_SIZE];
  const char title[] = "backtrace:\n";
  size_t used = sizeof title - 1;
  memcpy(block, title, used);
  for (const Frame* frame = frames->first; frame != nullptr; frame = frame->next) {
    if (sizeof block - used < FRAME_LINE_SIZE) {
      RETURN_IF_FAILED(write_all(fd, block, used));
      used = 0;
    }
    used += format_frame_line(frame, frames->pid, block + used, FRAME_LINE_SIZE);
  }
  block[used++] = '\n';
  return write_all(fd, block, used);
}

}  // namespace

StatusCode write_thread_detail(const ProcessSnapshot* snapshot, const ThreadRecord* thread, int fd,
                               const RecordOptions* options) {
  if (thread->state != THREAD_READY) return write_str(fd, "    registers could not be read\n");
  RETURN_IF_FAILED(write_registers(&thread->regs, fd));
  FrameList* frames = unwind_thread_of(snapshot, &thread->regs, options);
  // Out of memory: the thread keeps its registers, and the section goes on with the next one.
  if (frames == nullptr) return STATUS_OK;
  const StatusCode status = write_backtrace_block(frames, fd);
  release_frames(frames);
  return status;
}
