#include "LogRing.h"

#include <pthread.h>
#include <string.h>
#include <unistd.h>

// Zero-filled storage: the ring costs the library no file bytes, and its pages only the memory
// that lines touch.
ZelkLogRing zelklog_own_ring;
extern "C" ZelkLogRing zelklog_ring __attribute__((alias("zelklog_own_ring")));

namespace {

// Writers on 32-bit ARM need ldrexd/strexd here; a lock in their place would break the promise
// that logging never waits for another thread.
static_assert(__atomic_always_lock_free(sizeof(uint64_t), nullptr), "64-bit atomics without locks");

// The caller's ids, asked of the kernel once per thread and process rather than twice per line (on
// glibc both are system calls).
thread_local int32_t t_tid = 0;
int32_t g_pid = 0;

// A forked child starts with the forking thread alone. Its copies of the ids are the parent's, and
// a slot that another thread was writing at the fork has no writer left to complete it: held for
// ever, it would keep that slot's line of every later turn out of the child's ring. It holds no
// complete line, so it goes back to never written.
void after_fork_in_child() {
  t_tid = 0;
  __atomic_store_n(&g_pid, 0, __ATOMIC_RELAXED);
  for (ZelkLogRingSlot& slot : zelklog_own_ring.slots) {
    if ((__atomic_load_n(&slot.sequence, __ATOMIC_RELAXED) & 1) != 0) {
      __atomic_store_n(&slot.sequence, 0, __ATOMIC_RELAXED);
    }
  }
}

int32_t caller_tid() {
  if (t_tid == 0) t_tid = static_cast<int32_t>(gettid());
  return t_tid;
}

int32_t caller_pid() {
  int32_t pid = __atomic_load_n(&g_pid, __ATOMIC_RELAXED);
  if (pid == 0) {
    pid = static_cast<int32_t>(getpid());
    __atomic_store_n(&g_pid, pid, __ATOMIC_RELAXED);
  }
  return pid;
}

__attribute__((constructor)) void init_library_ring() {
  zelklog_ring_init(&zelklog_own_ring);
  pthread_atfork(nullptr, nullptr, after_fork_in_child);
}

// Copies text up to its NUL or limit bytes, whichever comes first, and terminates it: the field
// has room for limit + 1 bytes.
void copy_cut(char* field, const char* text, size_t limit) {
  size_t n = text != nullptr ? strnlen(text, limit) : 0;
  if (n > 0) memcpy(field, text, n);
  field[n] = '\0';
}

}  // namespace

void zelklog_ring_init(ZelkLogRing* ring) {
  ZelkLogRingHeader* h = &ring->header;
  h->version = ZELKLOG_RING_VERSION;
  h->header_size = sizeof(ZelkLogRingHeader);
  h->slot_count = ZELKLOG_RING_SLOTS;
  h->slot_size = sizeof(ZelkLogRingSlot);
  h->tag_size = ZELKLOG_RING_TAG_SIZE;
  h->message_size = ZELKLOG_RING_MESSAGE_SIZE;
  // Last, so that a reader that sees the magic sees the sizes too.
  __atomic_store_n(&h->magic, ZELKLOG_RING_MAGIC, __ATOMIC_RELEASE);
}

uint64_t zelklog_ring_ticket(ZelkLogRing* ring) {
  return __atomic_fetch_add(&ring->header.next_ticket, 1, __ATOMIC_RELAXED);
}

ZelkLogRingSlot* zelklog_ring_claim(ZelkLogRing* ring, uint64_t t) {
  ZelkLogRingSlot* slot = &ring->slots[t % ZELKLOG_RING_SLOTS];
  const uint64_t writing = 2 * t + 1;
  uint64_t seen = __atomic_load_n(&slot->sequence, __ATOMIC_RELAXED);
  // Exactly one writer holds a slot at a time, so two lines never mix in one. A holder that is
  // still writing (odd) keeps it; a newer line (the ring went round while this writer stalled)
  // is not replaced by an older one. Acquire: the holder before us finished its bytes first.
  do {
    if ((seen & 1) != 0 || seen >= writing) return nullptr;
  } while (!__atomic_compare_exchange_n(&slot->sequence, &seen, writing, true, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED));
  return slot;
}

ZelkLogRingSlot* zelklog_ring_begin(ZelkLogRing* ring, uint64_t* ticket) {
  *ticket = zelklog_ring_ticket(ring);
  return zelklog_ring_claim(ring, *ticket);
}

void zelklog_ring_commit(ZelkLogRingSlot* slot, uint64_t ticket) {
  // Release: a reader that finds the line complete finds all of its bytes.
  __atomic_store_n(&slot->sequence, 2 * ticket + 2, __ATOMIC_RELEASE);
}

void zelklog_ring_record(ZelkLogRing* ring, const ZelkLogRingLine& line) {
  zelklog_ring_put(ring, zelklog_ring_ticket(ring), line);
}

void zelklog_ring_put(ZelkLogRing* ring, uint64_t ticket, const ZelkLogRingLine& line) {
  ZelkLogRingSlot* slot = zelklog_ring_claim(ring, ticket);
  if (slot == nullptr) return;
  slot->time_ms = line.time_ms;
  slot->pid = caller_pid();
  slot->tid = caller_tid();
  slot->priority = static_cast<uint8_t>(line.priority);
  copy_cut(slot->tag, line.tag, ZELKLOG_RING_TAG_SIZE - 1);
  const size_t message_limit = line.message_length < ZELKLOG_RING_MESSAGE_SIZE - 1
                                   ? line.message_length
                                   : ZELKLOG_RING_MESSAGE_SIZE - 1;
  copy_cut(slot->message, line.message, message_limit);
  zelklog_ring_commit(slot, ticket);
}
