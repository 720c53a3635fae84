/* The benchmark's crashing process: 31 named threads waiting in a sleep, and one that recurses
 * 40 frames deep and then writes through a null pointer, under the crash handler. */
#include <pthread.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "sovrek_handler.h"

#define THREADS 32
#define DEPTH 40

static void* sleeper(void* arg) {
  char name[16];
  snprintf(name, sizeof name, "bench-%ld", (long)arg);
  prctl(PR_SET_NAME, name);
  sovrek_handler_thread_init();
  for (;;) sleep(100);
  return NULL;
}

/* A store the compiler cannot drop: through a pointer it cannot see, in an instruction it must emit. */
__attribute__((noinline)) void bench_fault(void) {
  int* volatile p = NULL;
  int* target = p;
  __asm__ volatile("str wzr, [%0]" : : "r"(target) : "memory");
}

__attribute__((noinline)) int bench_recurse(int depth) {
  if (depth <= 1) {
    bench_fault();
    return 0;
  }
  return bench_recurse(depth - 1) + 1;
}

static void* crasher(void* arg) {
  (void)arg;
  prctl(PR_SET_NAME, "bench-crash");
  sovrek_handler_thread_init();
  sleep(1); /* let every thread reach its sleep */
  bench_recurse(DEPTH - 3); /* with crasher, start_thread and clone: 40 frames */
  return NULL;
}

int main(void) {
  if (sovrek_handler_install_from_env() != 0) return 2;
  pthread_t t;
  for (long i = 1; i < THREADS - 1; ++i) pthread_create(&t, NULL, sleeper, (void*)i);
  pthread_create(&t, NULL, crasher, NULL);
  for (;;) sleep(100);
}
