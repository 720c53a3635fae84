// The record after the tombstone header: its sections in their order, and what turns each on.
#include "record/record.h"

#include "common/deadline.h"
#include "elf/elf.h"
#include "output/output.h"
#include "record/extensions.h"

// Each section reaches the file as soon as it is complete (output_flush), so that a dumper killed
// at any moment leaves the sections before the one it was writing.
static StatusCode end_section(int fd, StatusCode written) {
  return written != STATUS_OK ? written : output_flush(fd);
}

StatusCode write_record(ProcessSnapshot* snapshot, int fd, const RecordOptions* options) {
  // Every section binds maps as it needs them; all of them bind the same way.
  elf_bind_unopenable_from_memory(options->spare.unopenable_files);
  ThreadRecord* crashed = nullptr;
  for (ThreadRecord* thread = snapshot->threads; thread != nullptr; thread = thread->next) {
    if (thread->tid == snapshot->crashed_tid) {
      crashed = thread;
      break;
    }
  }

  if (crashed != nullptr) {
    RETURN_IF_FAILED(write_thread_head(crashed->pid, crashed->tid, crashed->name, fd,
                                       snapshot->process_name));
    RETURN_IF_FAILED(write_signal_line(snapshot, fd));
    if (options->spare.cause_line) RETURN_IF_FAILED(write_cause_line(snapshot, &crashed->regs, fd));
    RETURN_IF_FAILED(end_section(fd, write_abort_message(snapshot, fd, options->api_level)));
    if (crashed->state == THREAD_READY) {
      RETURN_IF_FAILED(end_section(fd, write_registers(&crashed->regs, fd)));
      crashed->frames = unwind_thread_of(snapshot, &crashed->regs, options, DEADLINE_BACKTRACE_MS);
      if (crashed->frames != nullptr) {
        RETURN_IF_FAILED(end_section(
            fd, write_backtrace(crashed->frames, fd, &snapshot->signal, options->dump_elf_hash)));
        RETURN_IF_FAILED(end_section(fd, write_stack(crashed->frames, fd)));
      }
      if (options->spare.memory_near) {
        RETURN_IF_FAILED(end_section(fd, write_memory_near(snapshot, &crashed->regs, fd)));
      }
    }
    if (options->spare.log_tail) {
      RETURN_IF_FAILED(end_section(fd, write_log_tail(snapshot, fd, options->utc_offset_s)));
    }
    if (options->dump_map != 0) {
      const bool mark = options->spare.fault_marker && snapshot->signal.has_fault_address;
      RETURN_IF_FAILED(end_section(
          fd, write_memory_map(snapshot->maps, fd, mark ? &snapshot->signal.fault_address : nullptr)));
    }
    char proc_dir[PROC_DIR_SIZE];
    snapshot_proc_path(snapshot, "", proc_dir, sizeof proc_dir);
    if (options->dump_fds != 0) RETURN_IF_FAILED(end_section(fd, write_open_files_in(proc_dir, fd)));
    RETURN_IF_FAILED(end_section(fd, write_memory_info_in(proc_dir, fd)));
  }
  if (options->dump_all_threads != 0) {
    RETURN_IF_FAILED(end_section(fd, write_other_threads(snapshot, fd, options)));
  }
  return STATUS_OK;
}
