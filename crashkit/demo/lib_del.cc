// Copied to a temporary file, loaded from there and unlinked before the crash, so its map
// shows a deleted file.
#include "demo.h"

extern "C" {
volatile int demo_sink_del = 0;
}

DEMO_FRAME void demo_del_crash(int v) {
  DEMO_NULL_WRITE(v);
  demo_sink_del = demo_sink_del + 1;
}

DEMO_FRAME void demo_del_entry(void) {
  demo_del_crash(7);
  demo_sink_del = demo_sink_del + 1;
}
