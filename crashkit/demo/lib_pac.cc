// Built with -mbranch-protection=standard: return addresses are signed (paciasp/autiasp, no-ops
// on cores without pointer authentication) and the CFI negates the RA state accordingly.
#include "demo.h"

extern "C" {
volatile int demo_sink_pac = 0;
}

DEMO_FRAME void pac_inner(DemoCallback cb) {
  cb();
  demo_sink_pac = demo_sink_pac + 1;
}

DEMO_FRAME void demo_pac_entry(DemoCallback cb) {
  pac_inner(cb);
  demo_sink_pac = demo_sink_pac + 1;
}
