// The crashed process's threads: listing, attaching, names and registers, and the final release.
#include <dirent.h>
#include <elf.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/wait.h>

#include "common/bytes.h"
#include "common/dlog.h"
#include "common/list.h"
#include "common/retry.h"
#include "output/output.h"
#include "snapshot/snapshot.h"

namespace {

// Takes stock of a crashed process from outside by listing its tasks in /proc, stopping them with
// ptrace and reading their names and registers. snapshot_build drives the helpers in a fixed
// order: list, attach, wait, then read, because the kernel serves registers only of a stopped
// tracee. A thread's outcome travels in its state, which starts as THREAD_READY and moves to a
// failure value when a step fails, so one bad thread does not fail the snapshot. The threads stay
// attached after the build until snapshot_detach_all lets them go.
constexpr int PTRACE_ATTACH_REQUEST = 16;
constexpr int PTRACE_DETACH_REQUEST = 17;
constexpr int PTRACE_GETREGSET_REQUEST = 0x4204;
constexpr unsigned long NOTE_PRSTATUS = 1;
constexpr unsigned long NOTE_ARM_PAC_MASK = 0x406;
constexpr int WAIT_ALL = 0x40000000;  // __WALL: threads are not children of ours
// Larger than the AArch64 general register set, which is 34 words of 8 bytes, 272 in all.
constexpr size_t REGSET_BUFFER_SIZE = 512;

const char UNKNOWN_NAME[] = "unknown";

long ptrace_request(int request, int32_t tid, unsigned long address, void* data) {
  return ptrace(static_cast<decltype(PTRACE_ATTACH)>(request), static_cast<pid_t>(tid),
                reinterpret_cast<void*>(address), data);
}

// A heap copy of a small /proc text, or the constant "unknown".
const char* read_name(const char* path, char* buffer, size_t buffer_size) {
  if (read_small_file(path, buffer, buffer_size) != STATUS_OK) {
    strncpy(buffer, UNKNOWN_NAME, buffer_size - 1);
    buffer[buffer_size - 1] = '\0';
  }
  char* copy = strdup(buffer);
  // The result may be heap memory or the constant, so whoever frees names must tell the two apart
  // by pointer.
  return copy != nullptr ? copy : UNKNOWN_NAME;
}

// On failure the records appended so far stay on the snapshot's list, still owned by it.
StatusCode list_threads(ProcessSnapshot* snapshot) {
  char path[128];
  safe_format(path, sizeof path, "/proc/%d/task", snapshot->pid);
  errno = 0;
  DIR* dir = opendir(path);
  if (dir == nullptr) {
    StatusCode status = status_from_errno();
    DLOG_ERROR("PROCESS: load threads failed, errno=%d", status);
    return status;
  }
  while (struct dirent* entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    int32_t tid;
    if (parse_int(entry->d_name, &tid) != STATUS_OK) continue;
    ThreadRecord* thread = static_cast<ThreadRecord*>(calloc(1, sizeof(ThreadRecord)));
    if (thread == nullptr) {
      closedir(dir);
      DLOG_ERROR("PROCESS: load threads failed, errno=%d", STATUS_NO_MEMORY);
      return STATUS_NO_MEMORY;
    }
    thread->state = THREAD_READY;
    thread->pid = snapshot->pid;
    thread->tid = tid;
    list_append(&snapshot->threads, &snapshot->threads_last, thread);
    snapshot->thread_count++;
  }
  closedir(dir);
  return STATUS_OK;
}

// The attach only requests a stop and returns at once; await_stop collects it. A thread marked
// failed here is skipped there, as it is no tracee to wait for.
void attach_thread(ThreadRecord* thread) {
  if (ptrace_request(PTRACE_ATTACH_REQUEST, thread->tid, 0, nullptr) != 0) {
    thread->state = THREAD_ATTACH_FAILED;
  }
}

void await_stop(ThreadRecord* thread) {
  if (thread->state != THREAD_READY) return;
  if (waitpid_retry(thread->tid, nullptr, WAIT_ALL) < 0) {
    // Without a confirmed stop the thread is let go rather than kept as a tracee.
    ptrace_request(PTRACE_DETACH_REQUEST, thread->tid, 0, nullptr);
    thread->state = THREAD_WAIT_FAILED;
  }
}

void read_registers(const ProcessSnapshot* snapshot, ThreadRecord* thread) {
  if (thread->tid == snapshot->crashed_tid) {
    if (snapshot->ucontext == nullptr) return;
    // The crashed thread's registers as the signal caught them; ptrace would show the handler.
    const uint8_t* regs = snapshot->ucontext + UCONTEXT_REGS_OFFSET;
    for (int i = 0; i <= REG_SP; i++) thread->regs.r[i] = load_le64(regs + 8 * i);
    thread->regs.r[REG_PC] = load_le64(snapshot->ucontext + UCONTEXT_PC_OFFSET);
    return;
  }
  alignas(8) uint8_t buffer[REGSET_BUFFER_SIZE];
  memset(buffer, 0, sizeof buffer);
  struct iovec vector = {buffer, sizeof buffer};
  errno = 0;
  if (ptrace_request(PTRACE_GETREGSET_REQUEST, thread->tid, NOTE_PRSTATUS, &vector) != 0) {
    DLOG_ERROR("THREAD: ptrace GETREGSET failed, errno=%d", errno);
    thread->state = THREAD_REGS_FAILED;
    return;
  }
  // The kernel lowers iov_len to the bytes it wrote: 272 gives 34 words. The cap keeps the copy
  // inside regs.r; registers not delivered stay 0 from calloc.
  size_t words = vector.iov_len / 8;
  if (words > REG_COUNT) words = REG_COUNT;
  memcpy(thread->regs.r, buffer, words * 8);
}

// Return addresses signed with pointer authentication carry the PAC in the bits of this mask.
uint64_t read_pac_mask(const ProcessSnapshot* snapshot) {
#if defined(__aarch64__)
  // Any stopped thread will do (the mask is per process); the crashed one first.
  const ThreadRecord* chosen = nullptr;
  for (const ThreadRecord* t = snapshot->threads; t != nullptr; t = t->next) {
    if (t->state != THREAD_READY) continue;
    // The first ready thread is a fallback that the crashed one replaces. With ready threads 100,
    // 101, 102 and 101 crashed, 100 is taken, then 101, and 102 changes nothing.
    if (chosen == nullptr || t->tid == snapshot->crashed_tid) chosen = t;
  }
  if (chosen == nullptr) return 0;
  uint64_t masks[2] = {0, 0};  // data mask, instruction mask
  struct iovec vector = {masks, sizeof masks};
  if (ptrace_request(PTRACE_GETREGSET_REQUEST, chosen->tid, NOTE_ARM_PAC_MASK, &vector) != 0 ||
      vector.iov_len < sizeof masks) {
    return 0;
  }
  return masks[1];
#else
  (void)snapshot;
  (void)NOTE_ARM_PAC_MASK;
  return 0;
#endif
}

}  // namespace

// The snapshot is handed out before the threads are listed, so after a later failure *out still
// holds a partial snapshot for the caller to release; it is null only when its own allocation
// failed. The ucontext pointer is kept, not copied, and must stay valid as long as the snapshot
// uses it.
StatusCode snapshot_build(int32_t pid, int32_t crashed_tid, const uint8_t* ucontext,
                          const uint8_t* siginfo, ProcessSnapshot** out) {
  *out = nullptr;
  ProcessSnapshot* snapshot = static_cast<ProcessSnapshot*>(calloc(1, sizeof(ProcessSnapshot)));
  if (snapshot == nullptr) return STATUS_NO_MEMORY;
  snapshot->pid = pid;
  snapshot->crashed_tid = crashed_tid;
  snapshot->ucontext = ucontext;
  snapshot->signal = signal_info_decode(siginfo);
  snapshot->read_pid = pid;
  safe_format(snapshot->proc_dir, sizeof snapshot->proc_dir, "/proc/%d", pid);
  *out = snapshot;

  RETURN_IF_FAILED(list_threads(snapshot));

  // Checked before the first attach, so this error return leaves no thread stopped.
  bool crashed_found = false;
  for (const ThreadRecord* t = snapshot->threads; t != nullptr; t = t->next) {
    if (t->tid == crashed_tid) crashed_found = true;
  }
  if (!crashed_found) {
    DLOG_ERROR("PROCESS: crashed thread NOT found");
    return STATUS_NOT_FOUND;
  }

  // Every thread is asked to stop before the first stop is awaited, so that they stop side by side
  // rather than one after the other.
  for (ThreadRecord* t = snapshot->threads; t != nullptr; t = t->next) attach_thread(t);
  for (ThreadRecord* t = snapshot->threads; t != nullptr; t = t->next) await_stop(t);
  snapshot->pac_mask = read_pac_mask(snapshot);
  snapshot_choose_proc_dir(snapshot);

  char path[128];
  char process_name[256];
  snapshot_proc_path(snapshot, "cmdline", path, sizeof path);
  // Arguments in cmdline are separated by NUL bytes and the text is read as a C string, so only
  // the first argument becomes the name.
  snapshot->process_name = read_name(path, process_name, sizeof process_name);

  for (ThreadRecord* t = snapshot->threads; t != nullptr; t = t->next) {
    char thread_name[64];
    memset(thread_name, 0, sizeof thread_name);
    safe_format(path, sizeof path, "/proc/%d/comm", t->tid);
    t->name = read_name(path, thread_name, sizeof thread_name);
    read_registers(snapshot, t);
  }
  return STATUS_OK;
}

// Asks for every listed thread whatever its state and ignores the results, since the request
// simply fails for one that is not attached.
void snapshot_detach_all(const ProcessSnapshot* snapshot) {
  if (snapshot == nullptr) return;
  for (const ThreadRecord* t = snapshot->threads; t != nullptr; t = t->next) {
    ptrace_request(PTRACE_DETACH_REQUEST, t->tid, 0, nullptr);
  }
}
