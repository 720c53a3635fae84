// The tombstone's one output buffer. The writers gather the text of the bound descriptor here, and
// it reaches the file in large writes: when the buffer is full and whenever a section ends.
//
// A signal handler (the self-crash guard, the alarm) may flush at any moment, also in the middle
// of an append or of a flush of the main sequence, which may even go on afterwards. So:
// - one word describes the buffered text (the file offset of its first byte, and its length);
//   the main sequence changes it only by compare-and-swap, after the bytes it covers are in place;
// - every write goes to an explicit file offset, so that a flush repeated from a handler writes
//   the same bytes to the same place; a descriptor that cannot seek (a pipe) counts the bytes it
//   has taken instead, so that none of them is written twice, and a handler that comes while the
//   main sequence is inside such a write writes nothing (it cannot know what the write took);
// - a handler never puts bytes into the buffer: what it writes itself goes straight to the file,
//   after the buffered text (output_unbuffer).
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "output/output.h"

namespace {

// The state word: the offset above, the length in the low bits. A tombstone of 2^44 bytes is
// beyond any file-size limit.
constexpr unsigned LENGTH_BITS = 20;
constexpr uint64_t LENGTH_MASK = (uint64_t{1} << LENGTH_BITS) - 1;
constexpr uint64_t MAX_OFFSET = (uint64_t{1} << (64 - LENGTH_BITS)) - 1;
static_assert(OUTPUT_BUFFER_SIZE <= LENGTH_MASK, "the length must fit its bits");

int g_fd = -1;
std::atomic<uint64_t> g_state{0};
std::atomic<StatusCode> g_failure{STATUS_OK};  // the first failed write; nothing is written after it
std::atomic<bool> g_direct{false};             // set by output_unbuffer
std::atomic<bool> g_sequential{false};         // the descriptor cannot seek (a pipe): plain writes
std::atomic<uint64_t> g_stream_end{0};         // ... and the bytes it has taken since the bind
std::atomic<bool> g_in_stream_write{false};    // ... and a write of it has not been counted yet
char g_buffer[OUTPUT_BUFFER_SIZE];

uint64_t pack(uint64_t offset, uint64_t length) { return offset << LENGTH_BITS | length; }
uint64_t offset_of(uint64_t state) { return state >> LENGTH_BITS; }
uint64_t length_of(uint64_t state) { return state & LENGTH_MASK; }

StatusCode fail(StatusCode status) {
  StatusCode none = STATUS_OK;
  g_failure.compare_exchange_strong(none, status);
  return g_failure.load();
}

// The bytes of [offset, offset + length) that the stream has not taken yet, in order. A handler
// may come after any instruction: inside a write of the main sequence, or after it but before its
// count, it would send again what the stream took. It then defers: it writes nothing and leaves
// the buffered text to the main sequence (*deferred), and a handler that ends the process loses
// that text rather than doubling it. Signals stay deliverable all the while, so a reader that
// stops reading cannot keep the alarm from ending the dumper.
StatusCode write_sequential(uint64_t offset, const char* data, uint64_t length, bool* deferred) {
  if (g_in_stream_write.load()) {
    *deferred = true;
    return STATUS_OK;
  }
  for (;;) {
    // Raised before the count is read: a handler that ran earlier has counted what it sent.
    g_in_stream_write.store(true);
    const uint64_t end = g_stream_end.load();
    const uint64_t from = end > offset ? end - offset : 0;
    if (from >= length) {
      g_in_stream_write.store(false);
      return STATUS_OK;
    }
    errno = 0;
    const ssize_t n = write(g_fd, data + from, length - from);
    const int error = errno;
    if (n > 0) g_stream_end.store(offset + from + static_cast<uint64_t>(n));
    g_in_stream_write.store(false);
    if (n > 0 || (n < 0 && error == EINTR)) continue;
    errno = error;
    return status_from_errno();
  }
}

// Every byte at its own offset; a zero count is an error, EINTR is retried. *deferred: see
// write_sequential.
StatusCode write_at(uint64_t offset, const char* data, uint64_t length, bool* deferred) {
  while (length > 0) {
    if (g_sequential.load()) return write_sequential(offset, data, length, deferred);
    errno = 0;
    const ssize_t n = pwrite(g_fd, data, length, static_cast<off_t>(offset));
    if (n > 0) {
      data += n;
      offset += static_cast<uint64_t>(n);
      length -= static_cast<uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ESPIPE && !g_sequential.load()) {
      g_sequential.store(true);
      continue;
    }
    return status_from_errno();
  }
  return STATUS_OK;
}

StatusCode flush_buffer() {
  for (;;) {
    const StatusCode failed = g_failure.load();
    if (failed != STATUS_OK) return failed;
    uint64_t state = g_state.load(std::memory_order_acquire);
    const uint64_t length = length_of(state);
    if (length == 0) return STATUS_OK;
    bool deferred = false;
    const StatusCode status = write_at(offset_of(state), g_buffer, length, &deferred);
    if (status != STATUS_OK) return fail(status);
    if (deferred) return STATUS_OK;
    // A handler that flushed meanwhile has moved the word on already; then its word stands.
    if (g_state.compare_exchange_strong(state, pack(offset_of(state) + length, 0),
                                        std::memory_order_acq_rel)) {
      return STATUS_OK;
    }
  }
}

// Past the buffered text, at once.
StatusCode write_through(const char* data, uint64_t length) {
  RETURN_IF_FAILED(flush_buffer());
  const uint64_t state = g_state.load(std::memory_order_acquire);
  if (length > MAX_OFFSET - offset_of(state)) return fail(STATUS_RANGE);
  bool deferred = false;
  const StatusCode status = write_at(offset_of(state), data, length, &deferred);
  if (status != STATUS_OK) return fail(status);
  if (deferred) return STATUS_OK;
  g_state.store(pack(offset_of(state) + length, 0), std::memory_order_release);
  return STATUS_OK;
}

StatusCode append(const char* data, uint64_t length) {
  while (length > 0) {
    const StatusCode failed = g_failure.load();
    if (failed != STATUS_OK) return failed;
    if (g_direct.load()) return write_through(data, length);
    uint64_t state = g_state.load(std::memory_order_acquire);
    const uint64_t used = length_of(state);
    if (used == OUTPUT_BUFFER_SIZE) {
      RETURN_IF_FAILED(flush_buffer());
      continue;
    }
    const uint64_t room = OUTPUT_BUFFER_SIZE - used;
    const uint64_t n = length < room ? length : room;
    if (n > MAX_OFFSET - offset_of(state) - used) return fail(STATUS_RANGE);
    memcpy(g_buffer + used, data, n);
    // Only now do these bytes belong to the buffered text. Had a handler flushed meanwhile, they
    // were copied to a place that no longer follows the text: copy them again.
    if (g_state.compare_exchange_strong(state, pack(offset_of(state), used + n),
                                        std::memory_order_acq_rel)) {
      data += n;
      length -= n;
    }
  }
  return STATUS_OK;
}

}  // namespace

void output_bind(int fd) {
  g_fd = fd;
  g_state.store(0);
  g_failure.store(STATUS_OK);
  g_direct.store(false);
  g_sequential.store(false);
  g_stream_end.store(0);
  g_in_stream_write.store(false);
}

bool output_is_bound(int fd) { return fd >= 0 && fd == g_fd; }

StatusCode output_write(const void* data, size_t length) {
  if (g_fd < 0) return STATUS_INVALID_ARG;
  return append(static_cast<const char*>(data), length);
}

StatusCode output_flush(int fd) {
  if (fd < 0) return STATUS_INVALID_ARG;
  if (fd != g_fd) return STATUS_OK;
  return flush_buffer();
}

StatusCode output_unbuffer(void) {
  if (g_fd < 0) return STATUS_OK;
  g_direct.store(true);
  return flush_buffer();
}
