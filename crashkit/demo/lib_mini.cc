// Built normally, then stripped of .symtab; the names of the hidden functions survive only
// in the XZ-compressed .gnu_debugdata section that the build adds back.
#include "demo.h"

extern "C" {
volatile int demo_sink_mini = 0;
}

DEMO_HIDDEN_FRAME void mini_hidden_crash(int v) {
  DEMO_NULL_WRITE(v);
  demo_sink_mini = demo_sink_mini + 1;
}

DEMO_HIDDEN_FRAME void mini_hidden_middle(int v) {
  mini_hidden_crash(v + 1);
  demo_sink_mini = demo_sink_mini + 1;
}

DEMO_FRAME void demo_mini_entry(void) {
  mini_hidden_middle(1);
  demo_sink_mini = demo_sink_mini + 1;
}
