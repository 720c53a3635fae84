#include "driver/crash_context.h"

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include "common/retry.h"

CrashContext g_crash_context;

namespace {
// Keeps each request well inside what read() promises to handle.
constexpr uint64_t MAX_READ_REQUEST = 1u << 30;
}

StatusCode read_exact(int fd, void* buffer, uint64_t n) {
  uint8_t* p = (uint8_t*)buffer;
  uint64_t received = 0;
  while (received != n) {
    const uint64_t missing = n - received;
    const ssize_t got =
        read_retry(fd, p + received, missing < MAX_READ_REQUEST ? missing : MAX_READ_REQUEST);
    if (got <= 0) return status_from_errno();
    received += (uint64_t)got;
  }
  return STATUS_OK;
}

StatusCode read_string(int fd, char** out, uint64_t n) {
  if (n == 0) return STATUS_INVALID_ARG;
  // The writer is untrusted: whatever it announces, the dumper allocates no more than the ceiling
  // (and a length of all ones cannot make n+1 wrap to an empty buffer that the read then overruns).
  if (n > CC_MAX_STRING_LENGTH) return STATUS_RANGE;
  *out = (char*)calloc((size_t)n + 1, 1);
  if (*out == nullptr) return STATUS_NO_MEMORY;
  return read_exact(fd, *out, n);
}

StatusCode crash_context_read(int fd, CrashContext* context) {
  RETURN_IF_FAILED(read_exact(fd, context->block, CC_BLOCK_SIZE));
  for (int i = 0; i < CC_REQUIRED_STRING_COUNT; ++i) {
    CrashContextString which = (CrashContextString)i;
    RETURN_IF_FAILED(read_string(fd, &context->strings[i], cc_string_length(context, which)));
  }
  uint64_t whitelist_length = cc_string_length(context, CC_STR_THREAD_WHITELIST);
  if (whitelist_length == 0) return STATUS_OK;
  return read_string(fd, &context->strings[CC_STR_THREAD_WHITELIST], whitelist_length);
}
