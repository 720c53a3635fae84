// Which /proc directory and which id stand for the crashed process in reads of its files and memory.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "common/retry.h"
#include "output/output.h"
#include "snapshot/snapshot.h"

namespace {

// An exited leader has given up its memory: its maps file is there but empty (a live process
// always has maps). Anything else, a failed open included, keeps the process-level files.
bool leader_has_exited(int32_t pid) {
  char path[PROC_DIR_SIZE + 8];
  safe_format(path, sizeof path, "/proc/%d/maps", pid);
  const int fd = open_retry(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char byte;
  const ssize_t n = read_retry(fd, &byte, 1);
  close(fd);
  return n == 0;
}

}  // namespace

void snapshot_choose_proc_dir(ProcessSnapshot* snapshot) {
  if (snapshot->crashed_tid != snapshot->pid && leader_has_exited(snapshot->pid)) {
    snapshot->read_pid = snapshot->crashed_tid;
    safe_format(snapshot->proc_dir, sizeof snapshot->proc_dir, "/proc/%d/task/%d", snapshot->pid,
                snapshot->crashed_tid);
    return;
  }
  snapshot->read_pid = snapshot->pid;
  safe_format(snapshot->proc_dir, sizeof snapshot->proc_dir, "/proc/%d", snapshot->pid);
}

int32_t snapshot_read_pid(const ProcessSnapshot* snapshot) {
  return snapshot->read_pid != 0 ? snapshot->read_pid : snapshot->pid;
}

void snapshot_proc_path(const ProcessSnapshot* snapshot, const char* file, char* out, size_t size) {
  const char* slash = file[0] != '\0' ? "/" : "";
  if (snapshot->proc_dir[0] != '\0') {
    safe_format(out, size, "%s%s%s", snapshot->proc_dir, slash, file);
  } else {
    safe_format(out, size, "/proc/%d%s%s", snapshot->pid, slash, file);
  }
}
