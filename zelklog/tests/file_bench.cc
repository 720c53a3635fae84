// Lines per second appended by ZelkLog's file channel, from 1 and 8 threads, against a plain loop
// that opens, writes and closes the same file for every line. Run both side by side and compare
// the items_per_second ratio; absolute figures depend on the disk.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "ZelkLog.h"

namespace {

std::string make_bench_path(const char* name) {
  const char* dir = getenv("TMPDIR");
  return std::string(dir != nullptr ? dir : "/tmp") + "/zelklog_bench_" + name + "_" + std::to_string(getpid()) + ".log";
}

// Every thread of a run asks for the path before the first iteration; function-local statics are
// initialised once even then (a run of only the 8-thread cases has no earlier run to do it).
const std::string& bench_path(const char* name) {
  static const std::string zelklog = make_bench_path("zelklog");
  static const std::string plain = make_bench_path("plain");
  return strcmp(name, "zelklog") == 0 ? zelklog : plain;
}

constexpr const char* MESSAGE = "connection to 10.0.0.1:443 established after 3 retries";

void BM_ZelkLogFile(benchmark::State& state) {
  const std::string& path = bench_path("zelklog");
  if (state.thread_index() == 0) {
    unlink(path.c_str());
    ZelkLog::setLogLevel(3);
    ZelkLog::setLogWriteType(WRITE_FILE);
    ZelkLog::setLogDestPath(path.c_str());
  }
  for (auto _ : state) {
    ZelkLog::writeLog("I", 3, "net", MESSAGE, 0);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    ZelkLog::setLogDestPath(nullptr);
    unlink(path.c_str());
  }
}

// The same number of bytes per line as ZelkLog's (stamp, letter, tag, message, newline), already
// formatted: the baseline is only the file work.
void BM_PlainOpenWriteClose(benchmark::State& state) {
  const std::string& path = bench_path("plain");
  if (state.thread_index() == 0) unlink(path.c_str());
  char line[256];
  int length = snprintf(line, sizeof(line), "[2024-02-29 05:30:00.123] I/ net %s\n", MESSAGE);
  for (auto _ : state) {
    FILE* file = fopen(path.c_str(), "a");
    if (file == nullptr) {
      state.SkipWithError("fopen failed");
      break;
    }
    fwrite(line, 1, static_cast<size_t>(length), file);
    fclose(file);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) unlink(path.c_str());
}

BENCHMARK(BM_ZelkLogFile)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_PlainOpenWriteClose)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
