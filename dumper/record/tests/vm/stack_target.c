/* A process whose "crashed thread" registers are handed to the dumper by hand: it offers a function
 * with an ordinary frame record and two fake stacks, one filled with a return address that leads
 * back into that same function (a return-address loop), one with random words. It writes the
 * addresses to target.txt in the working directory and waits to be dumped. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#define STACK_BYTES (64 * 1024)

__attribute__((noinline)) void target_sink(void) { __asm__ volatile("" ::: "memory"); }

/* stp x29, x30, [sp, #-16]!; mov x29, sp; bl; bl; ldp; ret: CFA = sp + 16, x30 at CFA - 8. */
__attribute__((noinline)) void target_loop(void) {
  target_sink();
  target_sink();
}

int main(void) {
  uint64_t* loop = mmap(NULL, STACK_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  uint64_t* garbage = mmap(NULL, STACK_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (loop == MAP_FAILED || garbage == MAP_FAILED) return 2;
  /* After the prologue, inside the function's CFI; the return address points at the instruction
   * after the first call, so every caller frame is the same frame again. */
  const uint64_t pc = (uint64_t)(uintptr_t)&target_loop + 8;
  for (size_t i = 0; i < STACK_BYTES / 8; ++i) loop[i] = pc + 4;
  srand(1234);
  for (size_t i = 0; i < STACK_BYTES / 8; ++i) garbage[i] = ((uint64_t)rand() << 33) ^ (uint64_t)rand();
  FILE* f = fopen("target.txt.tmp", "w");
  if (f == NULL) return 2;
  fprintf(f, "pid=%d\nloop_pc=0x%llx\nloop_stack=0x%llx\ngarbage_stack=0x%llx\nstack_bytes=%d\n",
          (int)getpid(), (unsigned long long)pc, (unsigned long long)(uintptr_t)loop,
          (unsigned long long)(uintptr_t)garbage, STACK_BYTES);
  fclose(f);
  rename("target.txt.tmp", "target.txt");
  for (;;) pause();
}
