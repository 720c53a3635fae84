/* Preloaded into sovrek_dumper by the SIGKILL case: counts the dumper's open, openat and readlink
 * calls; at call KILL_AT it appends that call's path to the file KILL_LOG and ends the dumper by
 * SIGKILL on the spot. Without KILL_AT it appends the number of calls it saw at exit or _exit. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static long g_calls = 0;

static void note(const char* text) {
  const char* log = getenv("KILL_LOG");
  if (log == NULL) return;
  int (*real_open)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
  const int fd = real_open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (write(fd, text, strlen(text)) < 0 || write(fd, "\n", 1) < 0) {
  }
  close(fd);
}

static void counted(const char* path) {
  const char* at = getenv("KILL_AT");
  ++g_calls;
  if (at != NULL && g_calls == atol(at)) {
    note(path);
    kill(getpid(), SIGKILL);
  }
}

static void report(void) {
  if (getenv("KILL_AT") != NULL) return;
  char text[32];
  snprintf(text, sizeof text, "%ld", g_calls);
  note(text);
}

__attribute__((destructor)) static void report_at_exit(void) { report(); }

/* The dumper ends with _exit, which runs no destructor: the count is written on the way out. */
void _exit(int status) {
  report();
  void (*real)(int) = (void (*)(int))dlsym(RTLD_NEXT, "_exit");
  real(status);
  for (;;) {
  }
}

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(args, int) : 0;
  va_end(args);
  counted(path);
  int (*real)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
  return real(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(args, int) : 0;
  va_end(args);
  counted(path);
  int (*real)(int, const char*, int, ...) = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, "openat");
  return real(dir, path, flags, mode);
}

ssize_t readlink(const char* path, char* buffer, size_t size) {
  counted(path);
  ssize_t (*real)(const char*, char*, size_t) =
      (ssize_t (*)(const char*, char*, size_t))dlsym(RTLD_NEXT, "readlink");
  return real(path, buffer, size);
}
