// `sovrek_collect work`: N workers, each with its own database connection and its own symbolizer
// child, taking jobs from the queue until stopped.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "worker/symbolizer_child.h"

namespace collector {

struct WorkOptions {
  std::string db_url;
  std::string symbolizer;  // path of sovrek_symbolize
  std::vector<std::string> sym_dirs, debuginfod;
  std::string rules_file;  // empty: the built-in rules
  bool allow_mismatch = false;
  int workers = 1;
  int batch = 32;                     // jobs claimed, symbolized and stored together
  int lease_seconds = 30;
  ChildLimits limits;
  int max_tries = 3;                  // symbolizer deaths or hangs before a job fails
  int max_claims = 10;                // claims (worker deaths included) before a job fails
  double symbols_retry_seconds = 10;  // first wait after a source was unreachable; doubles
  double symbols_max_wait_seconds = 3600;  // then the job is done with what is known
  double server_retry_seconds = 30;   // the symbolizer asks a failed debuginfod again after this
  bool exit_when_idle = false;        // stop once no job is ready (benchmarks, one-shot runs)
};

// Runs the workers until SIGINT/SIGTERM (or, with exit_when_idle, until the queue has nothing
// ready). Returns the exit status.
int work(const WorkOptions& options);

}  // namespace collector
