// Built without unwind tables of any kind but with frame pointers: only the frame-record chain
// (x29) leads from the crash back to the caller.
#include "demo.h"

extern "C" {
volatile int demo_sink_fp = 0;
}

DEMO_FRAME void fp_chain_5(int v) {
  DEMO_NULL_WRITE(v);
  demo_sink_fp = demo_sink_fp + 1;
}

DEMO_FRAME void fp_chain_4(int v) {
  fp_chain_5(v + 1);
  demo_sink_fp = demo_sink_fp + 1;
}

DEMO_FRAME void fp_chain_3(int v) {
  fp_chain_4(v + 1);
  demo_sink_fp = demo_sink_fp + 1;
}

DEMO_FRAME void fp_chain_2(int v) {
  fp_chain_3(v + 1);
  demo_sink_fp = demo_sink_fp + 1;
}

DEMO_FRAME void fp_chain_1(int v) {
  fp_chain_2(v + 1);
  demo_sink_fp = demo_sink_fp + 1;
}

DEMO_FRAME void demo_fp_entry(void) {
  fp_chain_1(1);
  demo_sink_fp = demo_sink_fp + 1;
}
