/* Preloaded into sovrek_dumper by the self-crash guard cases: its regcomp (called while the dumper
 * prepares the thread whitelist, deep inside the record) faults in the way DRV_FAULT names, so the
 * dumper crashes at a known place in its own code. Without DRV_FAULT it is the real regcomp. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <regex.h>
#include <signal.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

static void trap_getppid(void) {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getppid, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {(unsigned short)(sizeof filter / sizeof filter[0]), filter};
  prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program);
}

/* "twice": the guard's own symbol lookup faults as well, while every signal is blocked. */
int dladdr(const void* address, Dl_info* info) {
  const char* fault = getenv("DRV_FAULT");
  if (fault != NULL && strcmp(fault, "twice") == 0) *(volatile int*)NULL = 2;
  int (*real)(const void*, Dl_info*) = (int (*)(const void*, Dl_info*))dlsym(RTLD_NEXT, "dladdr");
  return real(address, info);
}

int regcomp(regex_t* re, const char* pattern, int flags) {
  const char* fault = getenv("DRV_FAULT");
  if (fault != NULL) {
    if (strcmp(fault, "segv") == 0 || strcmp(fault, "twice") == 0) {
      *(volatile int*)NULL = 1;
    } else if (strcmp(fault, "abort") == 0) {
      abort();
    } else if (strcmp(fault, "kill") == 0) {
      kill(getpid(), SIGSEGV);
    } else if (strcmp(fault, "seccomp") == 0) {
      trap_getppid();
      syscall(SYS_getppid);
    }
  }
  int (*real)(regex_t*, const char*, int) = (int (*)(regex_t*, const char*, int))dlsym(RTLD_NEXT, "regcomp");
  return real(re, pattern, flags);
}
