// Lines per second appended by ZelkLog's file channel, from 1 and 8 threads, against a plain loop
// that opens, writes and closes the same file for every line. Run both side by side and compare
// the items_per_second ratio; absolute figures depend on the disk.
//
// Built with ZELKLOG_BENCH_BASELINE (tests/ring-bench.sh does that), the binary also holds an
// earlier revision of the logger under the class name ZelkLogBaseline, so that the two are timed
// in one run, their repetitions interleaved.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "ZelkLog.h"

#ifdef ZELKLOG_BENCH_BASELINE
// The part of the earlier revision's class that the benchmark calls (its own ZelkLog.h cannot be
// included beside today's: both declare WRITETYPE).
class ZelkLogBaseline {
 public:
  static int setLogLevel(int level);
  static int setLogWriteType(WRITETYPE type);
  static const char* setLogDestPath(const char* path);
  static void writeLog(const char* letter, int level, const char* tag, const char* message,
                       int length);
};
#endif

namespace {

std::string make_bench_path(const char* name) {
  const char* dir = getenv("TMPDIR");
  return std::string(dir != nullptr ? dir : "/tmp") + "/zelklog_bench_" + name + "_" + std::to_string(getpid()) + ".log";
}

// Every thread of a run asks for the path before the first iteration; function-local statics are
// initialised once even then (a run of only the 8-thread cases has no earlier run to do it).
const std::string& bench_path(const char* name) {
  static const std::string zelklog = make_bench_path("zelklog");
  static const std::string baseline = make_bench_path("baseline");
  static const std::string plain = make_bench_path("plain");
  if (strcmp(name, "zelklog") == 0) return zelklog;
  return strcmp(name, "baseline") == 0 ? baseline : plain;
}

constexpr const char* MESSAGE = "connection to 10.0.0.1:443 established after 3 retries";

template <typename Logger>
void logger_file_run(benchmark::State& state, const char* name) {
  const std::string& path = bench_path(name);
  if (state.thread_index() == 0) {
    unlink(path.c_str());
    Logger::setLogLevel(3);
    Logger::setLogWriteType(WRITE_FILE);
    Logger::setLogDestPath(path.c_str());
  }
  for (auto _ : state) {
    Logger::writeLog("I", 3, "net", MESSAGE, 0);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    Logger::setLogDestPath(nullptr);
    unlink(path.c_str());
  }
}

void BM_ZelkLogFile(benchmark::State& state) { logger_file_run<ZelkLog>(state, "zelklog"); }
#ifdef ZELKLOG_BENCH_BASELINE
void BM_ZelkLogFileBaseline(benchmark::State& state) {
  logger_file_run<ZelkLogBaseline>(state, "baseline");
}
BENCHMARK(BM_ZelkLogFileBaseline)->Threads(1)->Threads(8)->UseRealTime();
#endif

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
