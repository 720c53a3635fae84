// The memory info section's parts: the smaps parser with its categories, and the section over
// files given by path (so that tests can hand it files of their own).
#pragma once

#include <stdint.h>

#include "common/status.h"

enum : int {
  MEMORY_NATIVE_HEAP = 0,
  MEMORY_DALVIK_HEAP = 1,
  MEMORY_DALVIK_OTHER = 2,
  MEMORY_STACK = 3,
  MEMORY_CURSOR = 4,
  MEMORY_ASHMEM = 5,
  MEMORY_GFX_DEV = 6,
  MEMORY_OTHER_DEV = 7,
  MEMORY_SO = 8,
  MEMORY_JAR = 9,
  MEMORY_APK = 10,
  MEMORY_TTF = 11,
  MEMORY_DEX = 12,
  MEMORY_OAT = 13,
  MEMORY_ART = 14,
  MEMORY_OTHER_MMAP = 15,
  MEMORY_UNKNOWN = 16,
  MEMORY_MAIN_COUNT = 17,
  MEMORY_SUB_HEAP = 17,
  MEMORY_SUB_LOS = 18,
  MEMORY_SUB_ZYGOTE = 19,
  MEMORY_SUB_NON_MOVING = 20,
  MEMORY_SUB_LINEAR_ALLOC = 21,
  MEMORY_SUB_GC = 22,
  MEMORY_SUB_JIT_CACHE = 23,
  MEMORY_SUB_COMPILER_METADATA = 24,
  MEMORY_SUB_INDIRECT_REF = 25,
  MEMORY_SUB_BOOT_VDEX = 26,
  MEMORY_SUB_APP_DEX = 27,
  MEMORY_SUB_APP_VDEX = 28,
  MEMORY_SUB_APP_ART = 29,
  MEMORY_SUB_BOOT_ART = 30,
  MEMORY_CATEGORY_COUNT = 31,
};

extern const char* const MEMORY_CATEGORY_NAMES[MEMORY_CATEGORY_COUNT];

// All in kB.
struct MemoryCounters {
  uint64_t pss;
  uint64_t swappable_pss;
  uint64_t private_dirty;
  uint64_t shared_dirty;
  uint64_t private_clean;
  uint64_t shared_clean;
  uint64_t swap;
  uint64_t swap_pss;
};

struct SmapsTotals {
  MemoryCounters category[MEMORY_CATEGORY_COUNT];
  bool swap_pss_seen;
  // Set when the deadline ended the parse: only the first `entries` mappings are counted.
  bool deadline_cut;
  uint64_t entries;
};

// How one mapping counts. sub is MEMORY_UNKNOWN (16) when the class has no sub-category.
struct MemoryClass {
  int main;
  int sub;
  bool swappable;
};

// Classifies a mapping by its name (the " (deleted)" suffix already removed). The previous mapping's
// end and main category decide for a mapping without a name (the bss after a library).
MemoryClass memory_classify(const char* name, uint64_t start, uint64_t previous_end,
                            int previous_main);

// The kB of a mapping's proportional set that could be swapped out.
uint64_t memory_swappable_pss(const MemoryCounters* counters, bool swappable);

// Reads a whole smaps file from an open descriptor into totals (zeroed first).
void smaps_parse_fd(int fd, SmapsTotals* totals);

struct MemoryInfoPaths {
  const char* smaps;
  const char* meminfo;
  const char* status;
  const char* limits;
};

// The section over the given files; write_memory_info passes the crashed process's /proc files.
StatusCode write_memory_info_from(const MemoryInfoPaths* paths, int fd);
// One titled block with the trimmed, non-empty lines of a /proc text file; nothing when it cannot
// be opened.
StatusCode copy_proc_file(int fd, const char* path, const char* title);
