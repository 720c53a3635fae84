// The registers and backtrace of one of the other threads (spare_option bit 0).
#include <stdlib.h>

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

}  // namespace

StatusCode write_thread_detail(const ProcessSnapshot* snapshot, const ThreadRecord* thread, int fd,
                               int32_t spare_option) {
  if (thread->state != THREAD_READY) return write_str(fd, "    registers could not be read\n");
  RETURN_IF_FAILED(write_registers(&thread->regs, fd));
  const UnwindOptions unwind = {snapshot->pid, snapshot->maps, snapshot->pac_mask,
                                unwind_flags_of(spare_option) | UNWIND_KEEP_LOOKUPS};
  // The thread is stopped: its stack pages are read whole, once, instead of a word per register.
  remote_page_cache_enable(snapshot->pid);
  FrameList* frames = unwind_thread(&unwind, &thread->regs);
  remote_page_cache_disable();
  // Out of memory: the thread keeps its registers, and the section goes on with the next one.
  if (frames == nullptr) return STATUS_OK;
  StatusCode status = write_str(fd, "backtrace:\n");
  if (status == STATUS_OK) status = write_frame_lines(frames, fd);
  if (status == STATUS_OK) status = write_str(fd, "\n");
  release_frames(frames);
  return status;
}
