// Shared by the demo crasher and its libraries. Every function that should show up in a
// backtrace is extern "C" (plain names), noinline and noipa (no clones, no merging), and the
// demo is built without sibling calls, so each named function keeps its own frame.
#pragma once

#include <stdint.h>

// clang has no noipa; optnone keeps its interprocedural passes off these functions in the same way.
#if defined(__clang__)
#define DEMO_NO_IPA optnone
#else
#define DEMO_NO_IPA noipa
#endif
#define DEMO_FRAME extern "C" __attribute__((noinline, DEMO_NO_IPA, used, visibility("default")))
#define DEMO_HIDDEN_FRAME extern "C" __attribute__((noinline, DEMO_NO_IPA, used, visibility("hidden")))

// A volatile store through a pointer whose value the compiler cannot see (it is laundered
// through an empty asm): it can neither be proved away nor turned into a trap instruction, so
// each one is a real SIGSEGV at address 0. (GCC drops a plain store through an
// `int *volatile` local that holds 0: its points-to analysis ignores the volatile reload.)
#define DEMO_NULL_WRITE(value)                          \
  do {                                                  \
    int* demo_null_target = 0;                          \
    asm volatile("" : "+r"(demo_null_target));          \
    *(volatile int*)demo_null_target = (int)(value);    \
  } while (0)

typedef void (*DemoCallback)(void);

// libsovrek_demo_a.so
DEMO_FRAME void demo_a_crash_null(void);
DEMO_FRAME void chain_a_1(int depth);
DEMO_FRAME void chain_a_2(int depth);
// libsovrek_demo_b.so
DEMO_FRAME void chain_b_1(int depth);
DEMO_FRAME void chain_b_2(int depth);
DEMO_FRAME void chain_b_crash(int depth);
