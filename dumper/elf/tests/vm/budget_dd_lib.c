/* One link of a call chain through many copies of this library (each its own file, so each its
 * own image to the dumper). Only budget_dd_entry is exported: hop, the frame that each copy adds,
 * is named only in the .gnu_debugdata image that make_budget_debugdata.py adds. */
#include <stdint.h>

typedef void (*Hop)(void* const* hops, int index, int count);

volatile uintptr_t budget_dd_zero = 0;

__attribute__((noinline)) static void hop(void* const* hops, int index, int count) {
  if (index + 1 < count) {
    ((Hop)hops[index + 1])(hops, index + 1, count);
  } else {
    *(volatile int*)budget_dd_zero = index;
  }
  __asm__ volatile("" ::: "memory");  // the call above stays a call, not a jump
}

void* budget_dd_entry(void) { return (void*)hop; }
