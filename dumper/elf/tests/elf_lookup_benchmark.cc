// One symbol lookup on the fixture with tens of thousands of functions, from a mapped file and from
// process memory (this process, the file mapped into it). The peer in each pair is a walk that reads
// one 24-byte entry per source read, to show what the chunked reads of the lookup buy.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/mman.h>

#include "elf_test_util.h"

struct LargeFixture {
  MemorySource* file = nullptr;
  MemorySource* remote = nullptr;
  ElfImage* file_image = nullptr;
  ElfImage* remote_image = nullptr;
  uint64_t last_function = 0;   // the last function of the last table: a full scan
  uint64_t first_function = 0;  // the first function of the first table
  bool ok = false;

  LargeFixture() {
    Oracle o;
    if (!read_oracle("libsovrek_large.so", &o) || o.main.tables.empty()) return;
    last_function = o.main.tables.back().funcs.back().value;
    first_function = o.main.tables.front().funcs.front().value;
    std::string path = fixture_path("libsovrek_large.so");
    file = open_file_source(path);
    if (file == nullptr || elf_image_load(&file_image, getpid(), file, nullptr) != STATUS_OK) return;
    int fd = open(path.c_str(), O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) return;
    void* base = mmap(nullptr, st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (base == MAP_FAILED) return;
    remote = remote_memory_create(getpid(), (uint64_t)base, (uint64_t)st.st_size);
    if (remote == nullptr || elf_image_load(&remote_image, getpid(), remote, nullptr) != STATUS_OK) return;
    ok = true;
  }
};

static LargeFixture& large() {
  static LargeFixture f;
  return f;
}

// The walk as one read per entry, same matching rules.
static bool per_entry_lookup(const ElfImage* image, uint64_t address) {
  for (const ElfSymbolTable* t = image->symbol_tables; t != nullptr; t = t->next) {
    if (t->symbol_size < 24) continue;
    for (uint64_t p = t->symbols_start; p < t->symbols_end; p += t->symbol_size) {
      uint8_t e[24];
      if (!memory_read_exact(image->source, p, e, 24)) break;
      uint64_t value = load_le64(e + 8), size = load_le64(e + 16);
      if (load_le16(e + 6) != 0 && (e[4] & 0xf) == 2 && value <= address && address - value < size) return true;
    }
  }
  return false;
}

static void run_lookup(benchmark::State& state, bool remote, bool chunked, bool last) {
  LargeFixture& f = large();
  if (!f.ok) {
    state.SkipWithError("fixture or process memory not available");
    return;
  }
  ElfImage* image = remote ? f.remote_image : f.file_image;
  uint64_t address = (last ? f.last_function : f.first_function) + 4;
  for (auto _ : state) {
    // Each iteration is the first lookup of a run: the image's budget for a whole dump is not what
    // is measured here.
    image->symbol_entries_read = 0;
    if (chunked) {
      char* name;
      uint64_t offset;
      if (elf_image_find_function(image, address, &name, &offset) != STATUS_OK) {
        state.SkipWithError("not found");
        return;
      }
      free(name);
    } else if (!per_entry_lookup(image, address)) {
      state.SkipWithError("not found");
      return;
    }
  }
}

static void BM_FileLookupLast(benchmark::State& s) { run_lookup(s, false, true, true); }
static void BM_FileLookupLastPerEntry(benchmark::State& s) { run_lookup(s, false, false, true); }
static void BM_FileLookupFirst(benchmark::State& s) { run_lookup(s, false, true, false); }
static void BM_RemoteLookupLast(benchmark::State& s) { run_lookup(s, true, true, true); }
static void BM_RemoteLookupLastPerEntry(benchmark::State& s) { run_lookup(s, true, false, true); }
static void BM_RemoteLookupFirst(benchmark::State& s) { run_lookup(s, true, true, false); }
BENCHMARK(BM_FileLookupLast)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FileLookupLastPerEntry)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FileLookupFirst)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RemoteLookupLast)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RemoteLookupLastPerEntry)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RemoteLookupFirst)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
