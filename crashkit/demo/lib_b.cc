/*
 * Takes a call chain down to a null write: chain_b_1(4) reaches chain_b_crash with depth 6, the
 * value written.
 */
#include "demo.h"

extern "C" {
volatile int demo_sink_b = 0;
}

DEMO_FRAME void chain_b_crash(int depth) {
  DEMO_NULL_WRITE(depth);
  demo_sink_b = demo_sink_b + 1;
}

DEMO_FRAME void chain_b_2(int depth) {
  chain_b_crash(depth + 1);
  demo_sink_b = demo_sink_b + 1;
}

DEMO_FRAME void chain_b_1(int depth) {
  chain_b_2(depth + 1);
  demo_sink_b = demo_sink_b + 1;
}
