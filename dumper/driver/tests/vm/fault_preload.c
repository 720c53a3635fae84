/* Preloaded into sovrek_dumper by the self-crash guard cases: its regcomp (called while the dumper
 * prepares the thread whitelist, deep inside the record) faults in the way DRV_FAULT names, so the
 * dumper crashes at a known place in its own code. Without DRV_FAULT it is the real regcomp.
 * DRV_FAULT=fd-segv and fd-hang act in the middle of a section instead: the second readlink of a
 * descriptor of the open-files section faults, or never returns. DRV_ALARM_SECONDS replaces the
 * dumper's watchdog time, so that a hang meets the alarm soon. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <regex.h>
#include <signal.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "../seccomp_trap.h"


/* "twice": the guard's own symbol lookup faults as well, while every signal is blocked. */
int dladdr(const void* address, Dl_info* info) {
  const char* fault = getenv("DRV_FAULT");
  if (fault != NULL && strcmp(fault, "twice") == 0) *(volatile int*)NULL = 2;
  int (*real)(const void*, Dl_info*) = (int (*)(const void*, Dl_info*))dlsym(RTLD_NEXT, "dladdr");
  return real(address, info);
}

ssize_t readlink(const char* path, char* buffer, size_t size) {
  static int descriptors = 0;
  const char* fault = getenv("DRV_FAULT");
  if (fault != NULL && strncmp(path, "/proc/", 6) == 0 && strstr(path, "/fd/") != NULL &&
      ++descriptors == 2) {
    if (strcmp(fault, "fd-segv") == 0) *(volatile int*)NULL = 3;
    if (strcmp(fault, "fd-hang") == 0) {
      for (;;) pause();
    }
  }
  ssize_t (*real)(const char*, char*, size_t) =
      (ssize_t (*)(const char*, char*, size_t))dlsym(RTLD_NEXT, "readlink");
  return real(path, buffer, size);
}

unsigned alarm(unsigned seconds) {
  const char* replaced = getenv("DRV_ALARM_SECONDS");
  if (replaced != NULL) seconds = (unsigned)atoi(replaced);
  unsigned (*real)(unsigned) = (unsigned (*)(unsigned))dlsym(RTLD_NEXT, "alarm");
  return real(seconds);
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
      install_getppid_trap();
      syscall(SYS_getppid);
    }
  }
  int (*real)(regex_t*, const char*, int) = (int (*)(regex_t*, const char*, int))dlsym(RTLD_NEXT, "regcomp");
  return real(re, pattern, flags);
}
