// The self-crash guard.
#include "driver/driver.h"

void guard_install(void) {}
