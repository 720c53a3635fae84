// The last section: head lines of the threads other than the crashed one, filtered by a whitelist of
// regular expressions on the thread name and limited in number, then a summary.
#include "record/whitelist.h"

#include "common/deadline.h"
#include "output/output.h"
#include "record/extensions.h"
#include "record/record.h"

namespace {

const char THREAD_SEPARATOR[] = "--- --- --- --- --- --- --- --- --- --- --- --- --- --- --- ---\n";
const char SUMMARY_END[] = "+++ +++ +++ +++ +++ +++ +++ +++ +++ +++ +++ +++ +++ +++ +++ +++\n";

}  // namespace

StatusCode write_other_threads(const ProcessSnapshot* snapshot, int fd, const RecordOptions* options) {
  const bool in_full = options->spare.other_threads_full;
  const int32_t all_threads_max = options->all_threads_max;
  ThreadWhitelist whitelist;
  thread_whitelist_prepare(options->thread_whitelist, &whitelist);
  const bool filtering = whitelist.count > 0;
  // 0 and negative limits mean none: as unsigned, limit - 1 is then at least any count.
  const uint32_t last_allowed = (uint32_t)all_threads_max - 1u;

  StatusCode status = STATUS_OK;
  uint32_t matched = 0, ignored = 0, dumped = 0;
  bool detail_cut = false;
  for (const ThreadRecord* t = snapshot->threads; t != nullptr; t = t->next) {
    if (t->tid == snapshot->crashed_tid) continue;
    if (filtering && !thread_whitelist_matches(&whitelist, t->name)) continue;
    ++matched;
    if (last_allowed >= dumped) {
      status = write_str(fd, THREAD_SEPARATOR);
      if (status == STATUS_OK) {
        status = write_thread_head(t->pid, t->tid, t->name, fd, snapshot->process_name);
      }
      if (status == STATUS_OK && in_full && !detail_cut &&
          deadline_passed(DEADLINE_THREAD_DETAIL_MS)) {
        // Head lines stay cheap and complete; only the unwinds are given up.
        detail_cut = true;
        status = write_str(
            fd, "    (dump deadline: no registers or backtraces for this and later threads)\n");
      }
      if (status == STATUS_OK && in_full && !detail_cut) {
        status = write_thread_detail(snapshot, t, fd, options);
      }
      if (status != STATUS_OK) break;
      ++dumped;
    } else {
      ++ignored;
    }
  }
  thread_whitelist_release(&whitelist);

  if (snapshot->thread_count < 2) return status;
  // The summary is written even after a failed thread line; the first failure is what counts.
  StatusCode summary = STATUS_OK;
  if (dumped == 0) summary = write_str(fd, THREAD_SEPARATOR);
  if (summary == STATUS_OK) {
    summary = write_libc_fmt(fd, "total threads (exclude the crashed thread): %zu\n",
                             (size_t)(snapshot->thread_count - 1));
  }
  if (summary == STATUS_OK && filtering) {
    summary = write_libc_fmt(fd, "threads matched whitelist: %d\n", (int)matched);
  }
  if (summary == STATUS_OK && all_threads_max != 0) {
    summary = write_libc_fmt(fd, "threads ignored by max count limit: %d\n", (int)ignored);
  }
  if (summary == STATUS_OK) summary = write_libc_fmt(fd, "dumped threads: %u\n", dumped);
  if (summary == STATUS_OK) summary = write_str(fd, SUMMARY_END);
  return status != STATUS_OK ? status : summary;
}
