/*
 * Faults on a null write directly or through chain_b_1; the volatile update after each call keeps
 * the caller's frame.
 */
#include "demo.h"

extern "C" {
volatile int demo_sink_a = 0;
}

DEMO_FRAME void demo_a_crash_null(void) {
  DEMO_NULL_WRITE(0xa);
  demo_sink_a = demo_sink_a + 1;
}

DEMO_FRAME void chain_a_2(int depth) {
  chain_b_1(depth + 1);
  demo_sink_a = demo_sink_a + 1;
}

DEMO_FRAME void chain_a_1(int depth) {
  chain_a_2(depth + 1);
  demo_sink_a = demo_sink_a + 1;
}
