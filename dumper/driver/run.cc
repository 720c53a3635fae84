// The run sequence: one pass from the crash context to the detach, each failure with its own status.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "common/budget.h"
#include "common/deadline.h"
#include "common/retry.h"
#include "driver/driver.h"
#include "output/output.h"
#include "record/record.h"

int g_tombstone_fd = -1;
ProcessSnapshot* g_snapshot = nullptr;
UnwinderLibrary g_unwinder = {nullptr, nullptr, nullptr, nullptr};

StatusCode tombstone_open(const char* path, int* fd) {
  // The handler created the file; it is written from offset 0 and never created here.
  const int result = open_retry(path, O_WRONLY | O_CLOEXEC);
  if (result < 0) {
    *fd = -1;
    return status_from_errno();
  }
  *fd = result;
  return STATUS_OK;
}

void unwinder_library_load(int32_t api_level, const char* library_name, UnwinderLibrary* out) {
  *out = {nullptr, nullptr, nullptr, nullptr};
  if (api_level < 21 || api_level > 23) return;
  void* handle = dlopen(library_name, RTLD_NOW);
  if (handle == nullptr) return;
  void* init_local = dlsym(handle, "_Uaarch64_init_local");
  void* get_reg = dlsym(handle, "_Uaarch64_get_reg");
  void* step = dlsym(handle, "_Uaarch64_step");
  if (init_local == nullptr || get_reg == nullptr || step == nullptr) {
    dlclose(handle);
    return;
  }
  out->handle = handle;
  out->init_local = (UnwInitLocalFn)init_local;
  out->get_reg = (UnwGetRegFn)get_reg;
  out->step = (UnwStepFn)step;
}

void watchdog_expired(int signo) {
  output_flush(g_tombstone_fd);
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigaction(signo, &action, nullptr);
  // Blocked while this handler runs: it ends the process as soon as the handler returns.
  raise(signo);
}

void watchdog_arm(unsigned seconds) {
  struct sigaction action = {};
  action.sa_handler = watchdog_expired;
  sigfillset(&action.sa_mask);
  sigaction(SIGALRM, &action, nullptr);
  alarm(seconds);
}

int dumper_run(int input_fd) {
  watchdog_arm(WATCHDOG_SECONDS);
  deadline_start();
  budgets_start();
  CrashContext* context = &g_crash_context;
  if (crash_context_read(input_fd, context) != STATUS_OK) return EXIT_CONTEXT_UNREADABLE;
  const RecordOptions options = record_options_of(context);
  if (tombstone_open(cc_string(context, CC_STR_TOMBSTONE_PATH), &g_tombstone_fd) != STATUS_OK) {
    return EXIT_TOMBSTONE_UNOPENED;
  }
  output_bind(g_tombstone_fd);
  unwinder_library_load(options.api_level, "libunwind.so", &g_unwinder);
  guard_install();

  if (snapshot_build(cc_pid(context), cc_crashed_tid(context), cc_ucontext(context),
                     cc_siginfo(context), &g_snapshot) != STATUS_OK) {
    return EXIT_SNAPSHOT_FAILED;
  }
  snapshot_load_maps(g_snapshot);
  if (write_header(g_tombstone_fd, context) != STATUS_OK || output_flush(g_tombstone_fd) != STATUS_OK) {
    return EXIT_HEADER_FAILED;
  }
  StatusCode status = write_record(g_snapshot, g_tombstone_fd, &options);
  // What the record wrote before a failure stays in the tombstone, as plain writes would leave it.
  const StatusCode flushed = output_flush(g_tombstone_fd);
  if (status != STATUS_OK || flushed != STATUS_OK) return EXIT_RECORD_FAILED;
  snapshot_detach_all(g_snapshot);
  return EXIT_DUMP_DONE;
}
