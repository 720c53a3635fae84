// The per-map work of a dump on a process with thousands of maps: loading /proc/PID/maps, summing
// /proc/PID/smaps and writing the memory-map section. The texts are laid out as a 6.1 kernel
// prints them (an app's mix of libraries, anonymous regions and named ones); each figure is per
// map.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "common/tests/fuzz_input_file.h"
#include "record/memory_info.h"
#include "record/record.h"
#include "snapshot/snapshot.h"

namespace {

// Each timed loop multiplies its iterations by this count to get a per-map figure, and BM_SumSmaps
// also requires the parser to report exactly this many entries.
constexpr int MAP_COUNT = 5000;

// Maps cycle through these eight names by index. The four that begin with a slash get an inode and
// possibly a nonzero offset; the two empty ones become nameless mappings.
const char* const NAMES[] = {
    "/data/app/~~Xk3vQ9kQ==/com.example.app-2Yw==/lib/arm64/libapp_native.so",
    "/apex/com.android.runtime/lib64/bionic/libc.so",
    "[anon:dalvik-main space (region space)]",
    "",
    "/system/framework/arm64/boot-framework.oat",
    "[anon:scudo:primary]",
    "/dev/ashmem/dalvik-indirect ref table (deleted)",
    "",
};

// One map's header line as show_map_vma pads it: the name starts at column 74.
std::string header(uint64_t start, uint64_t end, const char* perms, uint64_t offset, uint64_t inode,
                   const char* name) {
  char text[256];
  int n = snprintf(text, sizeof text, "%08lx-%08lx %s %08lx fe:01 %lu",
                   static_cast<unsigned long>(start), static_cast<unsigned long>(end), perms,
                   static_cast<unsigned long>(offset), static_cast<unsigned long>(inode));
  std::string line(text, static_cast<size_t>(n));
  if (name[0] != '\0') {
    // A typical prefix here is well short of 73 characters, so it is filled with spaces up to
    // that. A prefix already 73 or longer still gets one space, which keeps the inode and the name
    // apart.
    line.resize(line.size() < 73 ? 73 : line.size() + 1, ' ');
    line += name;
  } else {
    line += ' ';
  }
  return line + "\n";
}

std::string counters(uint64_t size_kib, uint64_t rss_kib) {
  const struct {
    const char* name;
    uint64_t value;
  } rows[] = {
      {"Size", size_kib},      {"KernelPageSize", 4}, {"MMUPageSize", 4},      {"Rss", rss_kib},
      {"Pss", rss_kib / 2},    {"Pss_Dirty", 0},      {"Shared_Clean", rss_kib / 2},
      {"Shared_Dirty", 0},     {"Private_Clean", 0},  {"Private_Dirty", rss_kib / 2},
      {"Referenced", rss_kib}, {"Anonymous", 0},      {"LazyFree", 0},       {"AnonHugePages", 0},
      {"ShmemPmdMapped", 0},   {"FilePmdMapped", 0},  {"Shared_Hugetlb", 0}, {"Private_Hugetlb", 0},
      {"Swap", 0},             {"SwapPss", 0},        {"Locked", 0},
  };
  std::string out;
  char text[64];
  for (const auto& row : rows) {
    // The colon and the padded value together take 25 characters with the name: "Size:" is 5 plus
    // a width of 20, "Private_Hugetlb:" is 16 plus a width of 9. The values therefore line up on
    // the right.
    snprintf(text, sizeof text, "%s:%*lu kB\n", row.name, static_cast<int>(24 - strlen(row.name)),
             static_cast<unsigned long>(row.value));
    out += text;
  }
  return out + "THPeligible:    0\nVmFlags: rd wr mr mw me ac \n";
}

// Both texts are built in one pass from the same header lines, so the maps and smaps benchmarks
// work on identical mappings.
struct Texts {
  std::string maps, smaps;
  Texts() {
    uint64_t at = 0x7000000000;
    for (int i = 0; i < MAP_COUNT; ++i) {
      const char* name = NAMES[i % (sizeof NAMES / sizeof NAMES[0])];
      const uint64_t pages = 1 + i % 7;
      const bool file = name[0] == '/';
      const std::string line = header(at, at + pages * 4096, i % 3 == 0 ? "r-xp" : "rw-p",
                                      file ? (i % 5) * 4096 : 0, file ? 1234 + i : 0, name);
      maps += line;
      smaps += line + counters(pages * 4, (i % 3) * 4);
      // An odd-numbered map is followed by a one-page hole and an even-numbered one by none. Map 0
      // ends at 0x7000001000, where map 1 starts; map 1 has two pages and ends at 0x7000003000,
      // and map 2 starts at 0x7000004000.
      at += pages * 4096 + (i % 2) * 4096;
    }
  }
};

// Built on the first call, which comes from a fill() ahead of a timed loop, so the construction is
// not measured.
const Texts& texts() {
  static Texts t;
  return t;
}

void BM_LoadMaps(benchmark::State& state) {
  static FuzzInputFile file("maps");
  file.fill(texts().maps.data(), texts().maps.size());
  for (auto _ : state) {
    // Creating and freeing the list are inside the loop, so the figure covers the list's whole
    // life and not only the parsing.
    MapList* list = map_list_create(1);
    if (map_list_load_path(list, file.path()) != STATUS_OK) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(list->last);
    map_list_free(list);
  }
  state.SetItemsProcessed(state.iterations() * MAP_COUNT);
}

void BM_SumSmaps(benchmark::State& state) {
  static FuzzInputFile file("smaps");
  file.fill(texts().smaps.data(), texts().smaps.size());
  for (auto _ : state) {
    // Reopening gives each iteration a descriptor at offset 0; the open and the close are part of
    // the measured time.
    const int fd = open(file.path(), O_RDONLY | O_CLOEXEC);
    SmapsTotals totals;
    smaps_parse_fd(fd, &totals);
    close(fd);
    if (totals.entries != MAP_COUNT) state.SkipWithError("entries missing");
    benchmark::DoNotOptimize(totals.category[0].pss);
  }
  state.SetItemsProcessed(state.iterations() * MAP_COUNT);
}

void BM_WriteMemoryMap(benchmark::State& state) {
  static FuzzInputFile file("maps");
  file.fill(texts().maps.data(), texts().maps.size());
  MapList* list = map_list_create(1);
  // Loading happens once, outside the timing. If it fails, SkipWithError keeps the loop below from
  // running any iteration.
  if (map_list_load_path(list, file.path()) != STATUS_OK) state.SkipWithError("load failed");
  // The null device discards the bytes, so the figure reflects formatting and write calls, not
  // storage.
  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  for (auto _ : state) {
    if (write_memory_map(list, null_fd) != STATUS_OK) state.SkipWithError("write failed");
  }
  close(null_fd);
  map_list_free(list);
  state.SetItemsProcessed(state.iterations() * MAP_COUNT);
}

}  // namespace

BENCHMARK(BM_LoadMaps)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SumSmaps)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteMemoryMap)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
