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


#ifdef DRV_ALLOC_WATCH
/* The allocator watch: from the fault on, only the guard runs in the dumper, and its own code must
 * allocate nothing (a fault inside malloc would leave the allocator's lock held). Every call of the
 * allocator after the fault from the dumper's executable writes one line to standard error, which
 * the check looks for. Calls from the platform unwinder's library are its own and not counted. */
#include <link.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* address, size_t size);
extern void __libc_free(void* address);

static volatile int g_faulted = 0;
static uintptr_t g_executable_start, g_executable_end;

/* The first object listed is the executable: the span of its loadable segments. */
static int note_executable(struct dl_phdr_info* info, size_t size, void* data) {
  (void)size;
  (void)data;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)* ph = &info->dlpi_phdr[i];
    if (ph->p_type != PT_LOAD) continue;
    uintptr_t start = info->dlpi_addr + ph->p_vaddr, end = start + ph->p_memsz;
    if (g_executable_start == 0 || start < g_executable_start) g_executable_start = start;
    if (end > g_executable_end) g_executable_end = end;
  }
  return 1;
}

__attribute__((constructor)) static void find_executable(void) { dl_iterate_phdr(note_executable, NULL); }

static void watch(const char* line, size_t length, void* caller) {
  uintptr_t at = (uintptr_t)caller;
  if (g_faulted && at >= g_executable_start && at < g_executable_end) (void)!write(2, line, length);
}
#define WATCH(text) watch(text, sizeof text - 1, __builtin_return_address(0))

void* malloc(size_t size) {
  WATCH("DRV_ALLOC_WATCH: the dumper called malloc while the guard ran\n");
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  WATCH("DRV_ALLOC_WATCH: the dumper called calloc while the guard ran\n");
  return __libc_calloc(count, size);
}
void* realloc(void* address, size_t size) {
  WATCH("DRV_ALLOC_WATCH: the dumper called realloc while the guard ran\n");
  return __libc_realloc(address, size);
}
void free(void* address) {
  WATCH("DRV_ALLOC_WATCH: the dumper called free while the guard ran\n");
  __libc_free(address);
}
#define FAULT_BEGINS() (g_faulted = 1)
#else
#define FAULT_BEGINS() ((void)0)
#endif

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
    FAULT_BEGINS();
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
