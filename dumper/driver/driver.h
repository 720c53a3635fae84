// The driver's process-wide state and its steps. Everything here is set before the self-crash
// guard is installed and is not changed afterwards, so the guard may read it.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "common/status.h"
#include "driver/crash_context.h"
#include "record/options.h"
#include "snapshot/snapshot.h"

// Exit statuses of the run.
enum : int {
  EXIT_DUMP_DONE = 0,
  EXIT_CONTEXT_UNREADABLE = 1,
  EXIT_TOMBSTONE_UNOPENED = 2,
  EXIT_SNAPSHOT_FAILED = 3,
  EXIT_HEADER_FAILED = 5,
  EXIT_RECORD_FAILED = 6,
  EXIT_GUARD_RESTORE_FAILED = 10,
  EXIT_GUARD_REENTERED = 200,
};

constexpr unsigned WATCHDOG_SECONDS = 30;

extern int g_tombstone_fd;  // -1 until opened (and again when the open failed)
extern int32_t g_rooted;    // -1 not yet checked, 0 no, 1 yes
extern ProcessSnapshot* g_snapshot;

// The optional platform unwinder, used only by the self-crash guard (API levels 21 to 23).
typedef int (*UnwInitLocalFn)(void* cursor, void* context);
typedef int (*UnwGetRegFn)(void* cursor, int reg, uint64_t* value);
typedef int (*UnwStepFn)(void* cursor);
struct UnwinderLibrary {
  void* handle;
  UnwInitLocalFn init_local;
  UnwGetRegFn get_reg;
  UnwStepFn step;
};
extern UnwinderLibrary g_unwinder;

// The whole run; returns the exit status. input_fd carries the crash context (0 in the real run).
int dumper_run(int input_fd);

// The context's option words, whitelist, API level and UTC offset, decoded once for the record.
RecordOptions record_options_of(const CrashContext* context);

// The watchdog: alarm(seconds), with a SIGALRM handler that flushes the tombstone output and then
// ends the process by SIGALRM's default action.
void watchdog_arm(unsigned seconds);
void watchdog_expired(int signo);
// Opens the tombstone for writing over what it holds: no create, no truncate.
StatusCode tombstone_open(const char* path, int* fd);
// dlopen of "libunwind.so" with its three entry points on API levels 21 to 23; silent on failure.
void unwinder_library_load(int32_t api_level, const char* library_name, UnwinderLibrary* out);
// Alternate stack and signal actions of the self-crash guard; failures are silent.
void guard_install(void);

// Header.
// 1 when any of the paths exists, else 0.
int32_t root_check_paths(const char* const* paths, size_t count);
// The cached root check over the su locations.
bool device_is_rooted(void);
// The whole header text into buffer; returns its full length (see safe_format).
int64_t format_header(char* buffer, size_t size, const CrashContext* context, bool rooted);
// Formats the header into a 1024-byte buffer and writes it.
StatusCode write_header(int fd, const CrashContext* context);
