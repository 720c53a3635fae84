// The registers and backtrace of one of the other threads (spare_option bit 0).
#include "output/output.h"
#include "record/extensions.h"
#include "record/record.h"
#include "unwind/unwind.h"

StatusCode write_thread_detail(const ProcessSnapshot* snapshot, const ThreadRecord* thread, int fd,
                               const RecordOptions* options) {
  if (thread->state != THREAD_READY) return write_str(fd, "    registers could not be read\n");
  RETURN_IF_FAILED(write_registers(&thread->regs, fd));
  FrameList* frames = unwind_thread_of(snapshot, &thread->regs, options);
  // Out of memory: the thread keeps its registers, and the section goes on with the next one.
  if (frames == nullptr) return STATUS_OK;
  // These threads' frames are written at once and needed no longer; with hundreds of threads
  // keeping them all would only grow the dumper.
  const StatusCode status = write_backtrace_block(frames, fd);
  frame_list_free(frames);
  return status;
}
