// sovrek_dumper: started by the app's crash handler with the crash context on standard input. It
// reads no argument and no environment, and writes nothing to stdout or stderr.
#include <stdlib.h>
#include <unistd.h>

#include "driver/driver.h"

int main() { _exit(dumper_run(0)); }
