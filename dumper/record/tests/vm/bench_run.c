/* bench_run OUTFILE LABEL PROGRAM [ARGS...]: runs PROGRAM (standard streams inherited) and appends
 * "LABEL <wall seconds> <peak RSS KiB> <exit status>" to OUTFILE. */
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: bench_run OUTFILE LABEL PROGRAM [ARGS...]\n");
    return 2;
  }
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  pid_t child = fork();
  if (child < 0) return 2;
  if (child == 0) {
    execv(argv[3], argv + 3);
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  if (wait4(child, &status, 0, &usage) != child) return 2;
  clock_gettime(CLOCK_MONOTONIC, &t1);
  const double seconds = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
  FILE* out = fopen(argv[1], "a");
  if (out == NULL) return 2;
  fprintf(out, "%s %.4f %ld %d\n", argv[2], seconds, usage.ru_maxrss,
          WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  fclose(out);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
