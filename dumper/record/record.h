// The tombstone after its header: crashed thread, backtrace, build ids, stack, maps, fds, memory,
// threads. write_record (record.cc) is the sequence; each section has a file of its own.
#pragma once

#include <stdint.h>

#include "common/status.h"
#include "record/options.h"
#include "snapshot/snapshot.h"
#include "unwind/unwind.h"

StatusCode write_record(ProcessSnapshot* snapshot, int fd, const RecordOptions* options);

// Sections, in record order. Each returns the status of its first failed write.
StatusCode write_signal_line(const ProcessSnapshot* snapshot, int fd);
StatusCode write_abort_message(const ProcessSnapshot* snapshot, int fd, int32_t api_level);
// Backtrace and the build-id list, which begins with the file that holds the signal's fault
// address.
StatusCode write_backtrace(FrameList* frames, int fd, const SignalInfo* signal, int32_t dump_elf_hash);
// digest_skipped (when given) is set when the deadline left out a digest the entry would have had.
StatusCode write_build_id_entry(FrameList* frames, const char* path, MapEntry* map, int fd,
                                int32_t dump_elf_hash, bool* digest_skipped = nullptr);
StatusCode write_stack(FrameList* frames, int fd);
// spare.log_tail: the app's last log lines from libzelklog's ring, their times at utc_offset_s
// (log_tail.h); nothing when the process has no ring or it holds no complete line.
StatusCode write_log_tail(const ProcessSnapshot* snapshot, int fd, int64_t utc_offset_s);
// fault_address (when given) is marked: "--->" in place of the first four blanks of the line of the
// map that holds it, or a line of its own where it falls between the maps (spare_option bit 5).
StatusCode write_memory_map(const MapList* maps, int fd, const uint64_t* fault_address = nullptr);
// The open files and memory info of the /proc directory given ("/proc/PID" for the pid forms).
StatusCode write_open_files(int32_t pid, int fd);
StatusCode write_open_files_in(const char* proc_dir, int fd);
StatusCode write_memory_info(int32_t pid, int fd);
StatusCode write_memory_info_in(const char* proc_dir, int fd);
// all_threads_max and thread_whitelist choose the threads; spare.other_threads_full adds each listed
// thread's registers and backtrace after its head line.
StatusCode write_other_threads(const ProcessSnapshot* snapshot, int fd, const RecordOptions* options);

// What the crashed thread's part and the other threads' share (thread_parts.cc, backtrace.cc).
// "pid: %d, tid: %d, name: %s  >>> %s <<<\n"
StatusCode write_thread_head(int32_t pid, int32_t tid, const char* name, int fd,
                             const char* process_name);
StatusCode write_registers(const RegisterSet* regs, int fd);
// "backtrace:", one "    #%02zu pc ..." line per frame (and the deadline line of an unwind cut at
// its mark) and an empty line.
StatusCode write_backtrace_block(const FrameList* frames, int fd);
// A thread's unwind (and the crashed thread's stack section) read its stack in many small pieces,
// from a little below sp upwards: one read of that stretch (within its map) serves them, until the
// next thread's replaces it.
void read_stack_ahead(const ProcessSnapshot* snapshot, uint64_t sp);
// The frames of a thread with these registers, its stack read ahead, unwound as the options ask,
// and no frame after the first past deadline_ms (a DEADLINE_* mark; 0: none). Null only when the
// list cannot be allocated.
FrameList* unwind_thread_of(const ProcessSnapshot* snapshot, const RegisterSet* regs,
                            const RecordOptions* options, uint32_t deadline_ms = 0);
