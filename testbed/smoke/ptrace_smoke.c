// Smoke case of the test bed: proves that the guest can do what the dumper does to a crashed
// process. A forked child blocks; the parent attaches with ptrace, reads the child's registers and
// memory map, detaches and lets the child exit. Prints key=value lines for the host-side check.
#define _GNU_SOURCE
#include <elf.h>
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

static volatile uint64_t marker = 0x50564b54534d4b31ull;  // read back from the child

int main(void) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return 10;
  pid_t child = fork();
  if (child < 0) return 11;
  if (child == 0) {
    close(pipefd[1]);
    char c;
    // Blocks until the parent closes its end.
    while (read(pipefd[0], &c, 1) < 0 && errno == EINTR) {
    }
    _exit(7);
  }
  close(pipefd[0]);
  if (ptrace(PTRACE_ATTACH, child, 0, 0) != 0) {
    printf("attach=failed errno=%d\n", errno);
    return 12;
  }
  int st = 0;
  if (waitpid(child, &st, __WALL) != child || !WIFSTOPPED(st)) return 13;
  printf("attach=ok\nstop_signal=%d\n", WSTOPSIG(st));

  struct user_regs_struct regs;
  struct iovec iov = {&regs, sizeof regs};
  if (ptrace(PTRACE_GETREGSET, child, (void *)NT_PRSTATUS, &iov) != 0) return 14;
  printf("regset_bytes=%zu\n", iov.iov_len);
  printf("pc_nonzero=%d\nsp_nonzero=%d\n", regs.pc != 0, regs.sp != 0);

  errno = 0;
  long word = ptrace(PTRACE_PEEKDATA, child, (void *)&marker, 0);
  printf("peek_marker=%d\n", errno == 0 && (uint64_t)word == marker);

  char path[64];
  snprintf(path, sizeof path, "/proc/%d/maps", (int)child);
  FILE *f = fopen(path, "r");
  if (!f) return 15;
  char line[512];
  int maps = 0, exec_maps = 0, stack = 0;
  while (fgets(line, sizeof line, f)) {
    maps++;
    char perms[8] = "";
    if (sscanf(line, "%*x-%*x %7s", perms) == 1 && perms[2] == 'x') exec_maps++;
    if (strstr(line, "[stack]")) stack = 1;
  }
  fclose(f);
  printf("maps=%d\nexec_maps=%d\nstack_map=%d\n", maps, exec_maps, stack);

  if (ptrace(PTRACE_DETACH, child, 0, 0) != 0) return 16;
  close(pipefd[1]);
  if (waitpid(child, &st, 0) != child) return 17;
  printf("child_exit=%d\n", WIFEXITED(st) ? WEXITSTATUS(st) : -1);
  return 0;
}
