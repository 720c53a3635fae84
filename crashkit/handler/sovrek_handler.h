// In-process crash handler of the reference integration: on a fatal signal it creates the
// tombstone file, starts sovrek_dumper with the crash context on its standard input, waits
// for it, and then lets the signal end the process as it would have without us.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Indexes of SovrekHandlerConfig.options, in crash-context order.
enum {
  SOVREK_OPTION_DUMP_ELF_HASH = 0,
  SOVREK_OPTION_DUMP_MAP = 1,
  SOVREK_OPTION_DUMP_FDS = 2,
  SOVREK_OPTION_SPARE = 3,
  SOVREK_OPTION_DUMP_ALL_THREADS = 4,
  SOVREK_OPTION_ALL_THREADS_MAX = 5,
};

// Bits of the spare_option word: extensions of the tombstone, each off unless its bit is set.
// With the word 0 the tombstone is the plain one; bits not named here are ignored.
enum {
  // Each other thread that the other-threads section lists also gets its register block and its
  // backtrace (or a line saying that its registers could not be read).
  SOVREK_SPARE_OTHER_THREADS_FULL = 1 << 0,
  // Backtraces go on through code without call-frame information along the frame-record (x29)
  // chain.
  SOVREK_SPARE_FRAME_RECORDS = 1 << 1,
  // A "Cause: ..." line after the signal line: null pointer dereference, stack overflow, execution
  // of non-executable or unmapped memory.
  SOVREK_SPARE_CAUSE_LINE = 1 << 2,
  // After the crashed thread's stack, 256 bytes of memory around each of its registers that points
  // at readable memory, 16 bytes a line as words and characters.
  SOVREK_SPARE_MEMORY_NEAR = 1 << 3,
  // After the crashed thread's stack, the app's last 50 log lines from libzelklog's ring.
  SOVREK_SPARE_LOG_TAIL = 1 << 4,
  // The memory map marks where the fault address falls: "--->" on the line of its map, or a line
  // of its own before, between or after the maps.
  SOVREK_SPARE_FAULT_MARKER = 1 << 5,
  // A library whose file cannot be opened (deleted after it was loaded, by an app update say) is
  // read from the process's memory: its frames get names from its dynamic symbols and the build-id
  // list its build id.
  SOVREK_SPARE_UNOPENABLE_FILES = 1 << 6,
};

typedef struct SovrekHandlerConfig {
  // Program started at crash time; null or empty: no dumper is started (the tombstone file
  // is still created and the status file says "disabled").
  const char* dumper_path;
  const char* tombstone_path;       // required
  const char* dumper_log_path;      // the dumper's stdout and stderr; null: /dev/null
  const char* dumper_status_path;   // decimal exit status of the dumper; null: not written
  int dumper_timeout_ms;            // <= 0: 40000
  // Optional program run before the dumper as "<prog> <pid> <crashed tid>".
  const char* before_dump_path;
  const char* before_dump_log_path;  // its stdout and stderr; null: /dev/null
  int before_dump_timeout_ms;        // <= 0: 60000

  int32_t api_level;
  // dump_elf_hash, dump_map, dump_fds, spare_option, dump_all_threads, all_threads_max
  // (indexes SOVREK_OPTION_*); spare_option takes the SOVREK_SPARE_* bits.
  int32_t options[6];
  // The device and app strings 2 to 10 of the crash context, in wire order:
  // os_version, kernel_version, abi_list, manufacturer, brand, model, build_fingerprint,
  // app_id, app_version. Null or empty entries are sent as "unknown" (the dumper rejects
  // empty ones).
  const char* device[9];
  const char* thread_whitelist;  // null or empty: not sent
  // Wall time of the dumper run (spawn to exit) in milliseconds, as decimal text; null: not written.
  const char* dumper_time_path;
} SovrekHandlerConfig;

// Copies everything the crash path needs, gives the calling thread an alternate signal stack
// and installs the handler for SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS and
// SIGSTKFLT. Returns 0, or -1 with errno set. Call once, before starting threads if possible.
int sovrek_handler_install(const SovrekHandlerConfig* config);

// Fills a config from the SOVREK_* environment variables (see crashkit/README.md). The
// strings point into static storage or the environment; valid until the next call.
void sovrek_handler_config_from_env(SovrekHandlerConfig* config);

// sovrek_handler_config_from_env + sovrek_handler_install.
int sovrek_handler_install_from_env(void);

// Gives the calling thread its own alternate signal stack (if it has none), so that a crash
// on an exhausted thread stack can still be handled; it is released when the thread exits.
// Returns 0 or -1 with errno set.
int sovrek_handler_thread_init(void);

#ifdef __cplusplus
}
#endif
