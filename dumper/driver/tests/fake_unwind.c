/* Stand-ins for the platform unwinder's entry points; FAKE_UNWIND_PARTIAL leaves out the step. */
int _Uaarch64_init_local(void* cursor, void* context) { (void)cursor; (void)context; return 0; }
int _Uaarch64_get_reg(void* cursor, int reg, unsigned long* value) { (void)cursor; (void)reg; *value = 0; return -1; }
#ifndef FAKE_UNWIND_PARTIAL
int _Uaarch64_step(void* cursor) { (void)cursor; return 0; }
#endif
