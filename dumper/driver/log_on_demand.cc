// The dumper's Android log, opened on the first line logged. A dump that goes well logs nothing, and
// loading liblog at start-up (on the test bed with the C++ runtime it needs there) was about a third
// of the dump of a small process. So the dumper executable is not linked with liblog: this definition
// takes the log macros' calls and opens the library the first time one of them logs. The dumper runs
// one thread and the self-crash guard logs nothing, so no lock and no signal safety are needed. When
// the library cannot be opened the lines are dropped, which is all a missing log could do.
#include <android/log.h>
#include <dlfcn.h>
#include <stdarg.h>

namespace {

using LogVprint = int (*)(int, const char*, const char*, va_list);

bool g_log_tried;
LogVprint g_log_vprint;

}  // namespace

extern "C" int __android_log_print(int priority, const char* tag, const char* format, ...) {
  if (!g_log_tried) {
    g_log_tried = true;
    // Kept open until the dumper exits.
    if (void* log = dlopen(SOVREK_LIBLOG_NAME, RTLD_NOW | RTLD_LOCAL))
      g_log_vprint = reinterpret_cast<LogVprint>(dlsym(log, "__android_log_vprint"));
  }
  if (g_log_vprint == nullptr) return 0;
  va_list args;
  va_start(args, format);
  const int n = g_log_vprint(priority, tag, format, args);
  va_end(args);
  return n;
}
