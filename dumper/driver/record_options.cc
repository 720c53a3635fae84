// The crash context's options as the record reads them.
#include "driver/driver.h"
#include "output/civil_time.h"

// Turns the crash context into the options write_record takes. Option words are copied raw, and
// the spare word is also decoded into flags. Only the whitelist's pointer is copied, null when
// absent, so its text must outlive the result.
RecordOptions record_options_of(const CrashContext* context) {
  RecordOptions options = {};
  options.dump_elf_hash = cc_option(context, CC_OPT_DUMP_ELF_HASH);
  options.dump_map = cc_option(context, CC_OPT_DUMP_MAP);
  options.dump_fds = cc_option(context, CC_OPT_DUMP_FDS);
  options.spare_option = cc_option(context, CC_OPT_SPARE);
  options.dump_all_threads = cc_option(context, CC_OPT_DUMP_ALL_THREADS);
  options.all_threads_max = cc_option(context, CC_OPT_ALL_THREADS_MAX);
  options.spare = spare_options_decode(options.spare_option);
  options.thread_whitelist = cc_string(context, CC_STR_THREAD_WHITELIST);
  options.api_level = cc_api_level(context);
  options.utc_offset_s = clamp_utc_offset(cc_utc_offset_s(context));
  return options;
}
