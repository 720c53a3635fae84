// What the ring's tests and test programs share: the clock as a slot keeps it, and the library's
// own ring found as a reader in another process finds it.
#pragma once

#include <dlfcn.h>
#include <stdint.h>
#include <sys/time.h>

#include "LogRing.h"

// Now as a slot's time: CLOCK_REALTIME in milliseconds.
inline uint64_t now_ms() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_usec / 1000);
}

// The shared library's ring, by its dynamic symbol: the program may hold a copy of it (a copy
// relocation), which the library never writes. Null, with dlerror() saying why, when the library
// is not loaded or does not export it. The handle stays open: the program links the library.
inline ZelkLogRing* library_ring() {
  void* library = dlopen("libzelklog.so", RTLD_NOW | RTLD_NOLOAD);
  return library != nullptr ? static_cast<ZelkLogRing*>(dlsym(library, ZELKLOG_RING_SYMBOL))
                            : nullptr;
}
