// Built with call-frame information only in .debug_frame (no .eh_frame, no .eh_frame_hdr).
#include "demo.h"

extern "C" {
volatile int demo_sink_dframe = 0;
}

DEMO_FRAME void dframe_crash(int v) {
  DEMO_NULL_WRITE(v);
  demo_sink_dframe = demo_sink_dframe + 1;
}

DEMO_FRAME void dframe_middle(int v) {
  dframe_crash(v + 1);
  demo_sink_dframe = demo_sink_dframe + 1;
}

DEMO_FRAME void demo_dframe_entry(void) {
  dframe_middle(1);
  demo_sink_dframe = demo_sink_dframe + 1;
}
