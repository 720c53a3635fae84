// Feeds arbitrary bytes to the crash context reader as the content of its input descriptor.
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include "driver/crash_context.h"

extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Announced lengths are honoured with a real allocation; the fuzzer's own malloc limit would call a
  // merely large one a failure, so such inputs are left to the unit tests. All-ones (the wrap case)
  // stays in.
  if (size >= CC_BLOCK_SIZE) {
    for (int i = 0; i < (int)CC_STRING_COUNT; ++i) {
      uint64_t length = load_le64(data + cc_string_length_offset(i));
      if (length > (1u << 20) && length != UINT64_MAX) return 0;
    }
  }
  int fd = memfd_create("crash_context", MFD_CLOEXEC);
  if (fd < 0) abort();
  if (size > 0 && write(fd, data, size) != (ssize_t)size) abort();
  lseek(fd, 0, SEEK_SET);

  static CrashContext context;
  memset(&context, 0, sizeof context);
  StatusCode status = crash_context_read(fd, &context);
  if (status == STATUS_OK) {
    for (int i = 0; i < CC_REQUIRED_STRING_COUNT; ++i) {
      // Each required string exists and is terminated within its announced length.
      uint64_t length = cc_string_length(&context, (CrashContextString)i);
      if (context.strings[i] == nullptr || strnlen(context.strings[i], length + 1) > length) abort();
    }
  }
  for (char*& s : context.strings) {
    free(s);
    s = nullptr;
  }
  close(fd);
  return 0;
}
