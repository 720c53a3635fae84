// The Android log of the fuzzers. Hostile inputs make the dumper log on nearly every run, and the
// host's liblog writes each line to standard error, which slows a fuzzer down to a crawl. Every
// fuzzer is linked with this definition, so the dumper's log calls bind to it rather than to
// liblog's; it drops the line unless SOVREK_FUZZ_LOG is set (for reproducing a finding).
#include <android/log.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

extern "C" int __android_log_print(int priority, const char* tag, const char* format, ...) {
  static const bool forward = getenv("SOVREK_FUZZ_LOG") != nullptr;
  if (!forward) return 0;
  va_list args;
  va_start(args, format);
  fprintf(stderr, "%s %d ", tag, priority);
  const int n = vfprintf(stderr, format, args);
  va_end(args);
  fputc('\n', stderr);
  return n;
}
