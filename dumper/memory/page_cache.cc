// Whole pages of the crashed process kept for the many small reads of unwinding many threads. Only
// while a caller has it switched on: the process is stopped then, so a page read once stays valid.
#include <string.h>

#include "memory/memory.h"

namespace {

constexpr uint64_t CACHE_PAGE = 4096;
constexpr int CACHE_SLOTS = 16;

struct CachedPage {
  uint64_t start;  // page address; valid only when filled
  bool filled;
  bool readable;  // false: the page could not be read whole, so reads there take the plain path
  uint8_t bytes[CACHE_PAGE];
};

struct PageCache {
  bool enabled;
  int pid;
  int next;  // slot replaced on the next miss (round robin)
  CachedPage slots[CACHE_SLOTS];
};

PageCache g_cache;

}  // namespace

void remote_page_cache_enable(int pid) {
  g_cache.enabled = true;
  g_cache.pid = pid;
  g_cache.next = 0;
  for (CachedPage& slot : g_cache.slots) slot.filled = false;
}

void remote_page_cache_disable(void) {
  g_cache.enabled = false;
  for (CachedPage& slot : g_cache.slots) slot.filled = false;
}

bool remote_page_cache_read(int pid, uint64_t address, void* destination, uint64_t length) {
  if (!g_cache.enabled || pid != g_cache.pid || length == 0 || length > CACHE_PAGE) return false;
  const uint64_t start = address - address % CACHE_PAGE;
  if (address - start + length > CACHE_PAGE) return false;  // spans two pages
  CachedPage* page = nullptr;
  for (CachedPage& slot : g_cache.slots) {
    if (slot.filled && slot.start == start) {
      page = &slot;
      break;
    }
  }
  if (page == nullptr) {
    page = &g_cache.slots[g_cache.next];
    g_cache.next = (g_cache.next + 1) % CACHE_SLOTS;
    page->start = start;
    page->filled = true;
    page->readable = remote_read(pid, start, page->bytes, CACHE_PAGE) == CACHE_PAGE;
  }
  if (!page->readable) return false;
  memcpy(destination, page->bytes + (address - start), static_cast<size_t>(length));
  return true;
}
