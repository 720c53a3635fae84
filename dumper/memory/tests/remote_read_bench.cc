// Throughput of the two ways to read a stopped, traced child: batched process_vm_readv against
// word-wise ptrace peeks, over the same buffer in the same run.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include <benchmark/benchmark.h>

#include "memory/memory.h"

namespace {

// Fills a 1 MiB mapping, forks a child that stops itself under ptrace, and times copying stretches
// of the child's memory back into a local vector. The fork gives the child the same bytes at the
// same address, so the parent's own pointer serves as the remote address. g_area and g_child must
// be set, and the child must stay stopped, before main starts the benchmarks.
constexpr size_t kAreaSize = 1 << 20;
uint8_t* g_area = nullptr;
pid_t g_child = -1;

uint64_t area_address() { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(g_area)); }

template <uint64_t (*Read)(int, uint64_t, void*, uint64_t)>
void read_child(benchmark::State& state) {
  const uint64_t length = static_cast<uint64_t>(state.range(0));
  std::vector<uint8_t> out(length);
  // Start 3 bytes into the area: an unaligned start, as for stacks and strings.
  for (auto _ : state) {
    uint64_t n = Read(g_child, area_address() + 3, out.data(), length);
    // SkipWithError does not leave the loop by itself, hence the break.
    if (n != length) {
      state.SkipWithError("short read");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
}

void by_process_vm_readv(benchmark::State& state) { read_child<remote_read_vm>(state); }
void by_ptrace_peeks(benchmark::State& state) { read_child<remote_read_ptrace>(state); }

// With the start 3 bytes in, the longest read ends at kAreaSize - 5, still inside the mapping.
BENCHMARK(by_process_vm_readv)->Arg(16)->Arg(256)->Arg(4096)->Arg(65536)->Arg(kAreaSize - 8);
BENCHMARK(by_ptrace_peeks)->Arg(16)->Arg(256)->Arg(4096)->Arg(65536)->Arg(kAreaSize - 8);

}  // namespace

int main(int argc, char** argv) {
  g_area = static_cast<uint8_t*>(
      mmap(nullptr, kAreaSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (g_area == MAP_FAILED) return 2;
  for (size_t i = 0; i < kAreaSize; i++) g_area[i] = static_cast<uint8_t>(i * 7);
  g_child = fork();
  if (g_child == 0) {
    // Makes the parent the tracer, so its waitpid reports the stop without WUNTRACED.
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    raise(SIGSTOP);
    _exit(0);
  }
  int status = 0;
  if (g_child < 0 || waitpid(g_child, &status, 0) != g_child || !WIFSTOPPED(status)) {
    fprintf(stderr, "could not stop a traced child\n");
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  kill(g_child, SIGKILL);
  waitpid(g_child, nullptr, 0);
  return 0;
}
