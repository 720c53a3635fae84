/* bench_exec RESULTS LABEL PROGRAM [ARGS...]
 *
 * Runs PROGRAM once with the standard streams it was given and appends one line to RESULTS:
 *
 *     LABEL WALL_SECONDS MAXRSS_KIB STATUS USER_SECONDS SYSTEM_SECONDS MINOR_FAULTS
 *
 * WALL_SECONDS spans fork to reap on CLOCK_MONOTONIC (the same start-up cost for every tool
 * measured), MAXRSS_KIB is the child's ru_maxrss from wait4() (its VmHWM when it ended; busybox
 * has no `time -v`), STATUS the exit status, or 128+N after death by signal N (127: not
 * executable); then the child's CPU time in user and kernel mode and its minor page faults, which
 * split the wall time between the program's own code, the kernel and the faults that emulation makes
 * dear. Our own exit status is 0 unless measuring itself failed (2). */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double seconds_between(const struct timespec* a, const struct timespec* b) {
  return (double)(b->tv_sec - a->tv_sec) + (double)(b->tv_nsec - a->tv_nsec) / 1e9;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: bench_exec RESULTS LABEL PROGRAM [ARGS...]\n");
    return 2;
  }
  /* Opened first so that a bad path fails before the measured program runs (and not inherited). */
  FILE* results = fopen(argv[1], "ae");
  if (results == NULL) {
    fprintf(stderr, "bench_exec: %s: %s\n", argv[1], strerror(errno));
    return 2;
  }
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  pid_t child = fork();
  if (child < 0) {
    fprintf(stderr, "bench_exec: fork: %s\n", strerror(errno));
    return 2;
  }
  if (child == 0) {
    execvp(argv[3], argv + 3);
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  pid_t got;
  do {
    got = wait4(child, &status, 0, &usage);
  } while (got < 0 && errno == EINTR);
  clock_gettime(CLOCK_MONOTONIC, &t1);
  if (got != child) {
    fprintf(stderr, "bench_exec: wait4: %s\n", strerror(errno));
    return 2;
  }
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  fprintf(results, "%s %.6f %ld %d %.6f %.6f %ld\n", argv[2], seconds_between(&t0, &t1),
          usage.ru_maxrss, code, (double)usage.ru_utime.tv_sec + (double)usage.ru_utime.tv_usec / 1e6,
          (double)usage.ru_stime.tv_sec + (double)usage.ru_stime.tv_usec / 1e6, usage.ru_minflt);
  return fclose(results) == 0 ? 0 : 2;
}
