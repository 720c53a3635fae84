/* budget_target MODE [ARGS]: installs the crash handler from the environment
 * (sovrek_handler_install_from_env) and crashes, with a null write, in a shape whose dump would
 * be long without the run's budgets:
 *   recurse N      N + 1 frames of budget_cfa_heavy, whose CFA program runs 500,000 instructions
 *   chain DIR N    one frame in each of DIR/libdd_00.so .. DIR/libdd_<N-1>.so, copies of a stripped
 *                  library whose .gnu_debugdata decodes to 128 MiB
 *   name           after naming itself with raw CR, ESC, 0x01 and 0x7f (PR_SET_NAME) */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>

#include <sovrek_handler.h>  // the crash handler an app links (crashkit)

void budget_cfa_heavy(int n);

typedef void (*Hop)(void* const* hops, int index, int count);

static int chain(const char* dir, int count) {
  void** hops = calloc((size_t)count, sizeof *hops);
  if (hops == NULL) return 2;
  for (int i = 0; i < count; ++i) {
    char path[4096];
    snprintf(path, sizeof path, "%s/libdd_%02d.so", dir, i);
    void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    void* (*entry)(void) = lib != NULL ? (void* (*)(void))dlsym(lib, "budget_dd_entry") : NULL;
    if (entry == NULL) {
      fprintf(stderr, "budget_target: %s: %s\n", path, dlerror());
      return 2;
    }
    hops[i] = entry();
  }
  ((Hop)hops[0])(hops, 0, count);
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 2 || sovrek_handler_install_from_env() != 0) {
    fprintf(stderr, "usage: budget_target recurse N | chain DIR N | name (handler from SOVREK_*)\n");
    return 2;
  }
  if (strcmp(argv[1], "recurse") == 0 && argc == 3) {
    budget_cfa_heavy(atoi(argv[2]));
  } else if (strcmp(argv[1], "chain") == 0 && argc == 4) {
    return chain(argv[2], atoi(argv[3]));
  } else if (strcmp(argv[1], "name") == 0) {
    if (prctl(PR_SET_NAME, "bud\r\x1b[2J\x01\x7f", 0, 0, 0) != 0) return 2;
    *(volatile int*)(uintptr_t)(argc - 2) = 0;
  }
  return 2;
}
