// sovrek_ctxgen: writes a crash context (the 4864-byte block and its strings) to stdout, built
// from command-line options, so a test can start the dumper by hand against any process and
// also feed it broken input (short, lying lengths, empty strings, trailing bytes).
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include "crash_record.h"

namespace {

// A name's position is its string's index in strings, zero_len, has_len, forced_len and
// string_lengths, and main appends the texts in the same order. Reordering the names alone would
// make --string and --len change the wrong string. tombstone_path is accepted here too, as an
// alternative to --tombstone.
const char* const kStringNames[CC_STRING_COUNT] = {
    "tombstone_path", "os_version", "kernel_version",    "abi_list", "manufacturer",    "brand",
    "model",          "build_fingerprint", "app_id",     "app_version", "thread_whitelist"};
// Positions are the indexes into CrashRecordFields.options, so this order must match the
// encoder's.
const char* const kOptionNames[CC_OPTION_COUNT] = {"dump_elf_hash", "dump_map",         "dump_fds",
                                                             "spare_option",  "dump_all_threads", "all_threads_max"};

// Goes to stderr because stdout carries the binary context.
void usage() {
  fprintf(stderr,
          "usage: sovrek_ctxgen --pid PID [options] > context\n"
          "  --tid TID              crashed thread (default: PID)\n"
          "  --api N                api level (default 30)\n"
          "  --tombstone PATH       string 1 (default ./tombstone.txt)\n"
          "  --signo N --code N     siginfo si_signo / si_code (default 11 / 1)\n"
          "  --addr A               si_addr (default 0)\n"
          "  --sender PID:UID       si_pid and si_uid instead of si_addr\n"
          "  --pc A --sp A --lr A   crashed thread registers in the ucontext (default 0)\n"
          "  --reg N=V              x<N> in the ucontext (0..30)\n"
          "  --crash-time-us N --start-time-us N --utc-offset S\n"
          "  --option NAME=V        dump_elf_hash dump_map dump_fds spare_option dump_all_threads\n"
          "                         all_threads_max (defaults 0 1 1 0 1 0)\n"
          "  --string NAME=TEXT     os_version kernel_version abi_list manufacturer brand model\n"
          "                         build_fingerprint app_id app_version thread_whitelist\n"
          "  --zero-len NAME        announce length 0 for that string and send none of it\n"
          "  --len NAME=N           announce N bytes for that string, send its bytes unchanged\n"
          "  --truncate N           write only the first N bytes of the whole context\n"
          "  --trailing N           append N bytes after the last string\n"
          "  --chunk N              write in pieces of N bytes\n");
}

// Base 0 accepts decimal, 0x and leading-zero octal, so "010" is 8. A negative number is kept as
// its 64-bit two's complement: "-3600" becomes 0xfffffffffffff1f0, and the casts in main turn it
// back into -3600. Null, empty, out-of-range text or trailing characters give false and leave *out
// untouched.
bool parse_u64(const char* text, uint64_t* out) {
  if (text == nullptr || *text == '\0') return false;
  // strtoll and strtoull set errno on overflow but do not clear it on success, so an old value
  // would look like a failure.
  errno = 0;
  char* end = nullptr;
  bool negative = text[0] == '-';
  unsigned long long v = negative ? (unsigned long long)strtoll(text, &end, 0) : strtoull(text, &end, 0);
  if (errno != 0 || *end != '\0') return false;
  *out = (uint64_t)v;
  return true;
}

int index_of(const char* name, const char* const* names, int n) {
  for (int i = 0; i < n; i++) {
    if (strcmp(name, names[i]) == 0) return i;
  }
  return -1;
}

// NAME=VALUE into its parts; false when there is no '='.
bool split(const char* arg, std::string* name, const char** value) {
  // Cuts at the first '=', so the value may itself contain '='. The value is not copied; it points
  // into arg.
  const char* eq = strchr(arg, '=');
  if (!eq) return false;
  name->assign(arg, (size_t)(eq - arg));
  *value = eq + 1;
  return true;
}

// A chunk of 0 sends all that remains in one call. With 4996 bytes and chunk 2000 the pieces are
// 2000, 2000 and 996, if no write comes up short; after a short write the loop goes on from the
// bytes really taken.
bool write_all(const std::string& data, size_t chunk) {
  size_t off = 0;
  while (off < data.size()) {
    size_t n = data.size() - off;
    if (chunk > 0 && n > chunk) n = chunk;
    ssize_t r = write(1, data.data() + off, n);
    if (r < 0 && errno == EINTR) continue;
    // A result of 0 counts as failure too, since retrying it could loop forever.
    if (r <= 0) return false;
    off += (size_t)r;
  }
  return true;
}

}  // namespace

// Options are first collected into locals, so their order matters only when two set the same
// value, where the later one wins. Then the block is encoded, the strings and trailing bytes are
// appended, and the result is cut and written. Exit status is 2 for bad arguments and 1 for a
// failed write.
int main(int argc, char** argv) {
  uint64_t pid = 0, tid = 0, api = 30, signo = 11, code = 1, addr = 0;
  uint64_t sender_pid = 0, sender_uid = 0;
  bool has_sender = false;
  // Indexes 0 to 30 are x0 to x30, 31 is sp and 32 is pc. --lr and --reg 30=V fill the same slot.
  uint64_t regs[34] = {};
  struct timeval now;
  gettimeofday(&now, nullptr);
  uint64_t crash_time = (uint64_t)now.tv_sec * 1000000 + (uint64_t)now.tv_usec;
  // One second before the default crash time. It is computed before the options are read, so
  // --crash-time-us alone does not move it.
  uint64_t start_time = crash_time - 1000000;
  uint64_t utc_offset = 0;
  int32_t options[CC_OPTION_COUNT] = {0, 1, 1, 0, 1, 0};
  std::string strings[CC_STRING_COUNT] = {"./tombstone.txt", "Linux ctxgen", "Linux version ctxgen",
                                                    "arm64-v8a", "sovrek", "sovrek", "linux-arm64",
                                                    "sovrek/linux/arm64:ctxgen/testbed", "com.sovrek.ctxgen",
                                                    "1.0", ""};
  bool zero_len[CC_STRING_COUNT] = {};
  bool has_len[CC_STRING_COUNT] = {};
  uint64_t forced_len[CC_STRING_COUNT] = {};
  bool has_truncate = false;
  uint64_t truncate_at = 0, trailing = 0, chunk = 0;
  bool has_tid = false;

  for (int i = 1; i < argc; i++) {
    const char* opt = argv[i];
    const char* val = i + 1 < argc ? argv[i + 1] : nullptr;
    // Reads the value after the current option and steps over it. If the option is the last
    // argument, val is null, parse_u64 refuses it and the program exits with 2.
    auto need_u64 = [&](uint64_t* out) {
      if (!parse_u64(val, out)) {
        fprintf(stderr, "sovrek_ctxgen: %s needs a number, got '%s'\n", opt, val ? val : "");
        exit(2);
      }
      i++;
    };
    std::string name;
    const char* v = nullptr;
    if (strcmp(opt, "--pid") == 0) {
      need_u64(&pid);
    } else if (strcmp(opt, "--tid") == 0) {
      need_u64(&tid);
      has_tid = true;
    } else if (strcmp(opt, "--api") == 0) {
      need_u64(&api);
    } else if (strcmp(opt, "--tombstone") == 0 && val) {
      strings[CC_STR_TOMBSTONE_PATH] = val;
      i++;
    } else if (strcmp(opt, "--signo") == 0) {
      need_u64(&signo);
    } else if (strcmp(opt, "--code") == 0) {
      need_u64(&code);
    } else if (strcmp(opt, "--addr") == 0) {
      need_u64(&addr);
    } else if (strcmp(opt, "--sender") == 0 && val && strchr(val, ':')) {
      std::string p(val, (size_t)(strchr(val, ':') - val));
      if (!parse_u64(p.c_str(), &sender_pid) || !parse_u64(strchr(val, ':') + 1, &sender_uid)) {
        usage();
        return 2;
      }
      has_sender = true;
      i++;
    } else if (strcmp(opt, "--pc") == 0) {
      need_u64(&regs[32]);
    } else if (strcmp(opt, "--sp") == 0) {
      need_u64(&regs[31]);
    } else if (strcmp(opt, "--lr") == 0) {
      need_u64(&regs[30]);
    } else if (strcmp(opt, "--reg") == 0 && val && split(val, &name, &v)) {
      uint64_t n, x;
      // Only x0 to x30 can be set by number; sp and pc have their own options.
      if (!parse_u64(name.c_str(), &n) || n > 30 || !parse_u64(v, &x)) {
        usage();
        return 2;
      }
      regs[n] = x;
      i++;
    } else if (strcmp(opt, "--crash-time-us") == 0) {
      need_u64(&crash_time);
    } else if (strcmp(opt, "--start-time-us") == 0) {
      need_u64(&start_time);
    } else if (strcmp(opt, "--utc-offset") == 0) {
      need_u64(&utc_offset);
    } else if (strcmp(opt, "--option") == 0 && val && split(val, &name, &v)) {
      int k = index_of(name.c_str(), kOptionNames, CC_OPTION_COUNT);
      uint64_t x;
      if (k < 0 || !parse_u64(v, &x)) {
        fprintf(stderr, "sovrek_ctxgen: bad option '%s'\n", val);
        return 2;
      }
      // The narrowing keeps negative values: "-1" arrives as 64 one bits and is stored as -1.
      options[k] = (int32_t)x;
      i++;
    } else if (strcmp(opt, "--string") == 0 && val && split(val, &name, &v)) {
      int k = index_of(name.c_str(), kStringNames, CC_STRING_COUNT);
      if (k < 0) {
        fprintf(stderr, "sovrek_ctxgen: unknown string '%s'\n", name.c_str());
        return 2;
      }
      // The value may be empty: --string app_id= gives length 0 and no bytes.
      strings[k] = v;
      i++;
    } else if (strcmp(opt, "--zero-len") == 0 && val) {
      int k = index_of(val, kStringNames, CC_STRING_COUNT);
      if (k < 0) {
        fprintf(stderr, "sovrek_ctxgen: unknown string '%s'\n", val);
        return 2;
      }
      zero_len[k] = true;
      i++;
    } else if (strcmp(opt, "--len") == 0 && val && split(val, &name, &v)) {
      int k = index_of(name.c_str(), kStringNames, CC_STRING_COUNT);
      // The check of k must come first, because forced_len[k] is the parse target.
      if (k < 0 || !parse_u64(v, &forced_len[k])) {
        fprintf(stderr, "sovrek_ctxgen: bad --len '%s'\n", val);
        return 2;
      }
      has_len[k] = true;
      i++;
    } else if (strcmp(opt, "--truncate") == 0) {
      need_u64(&truncate_at);
      // A separate flag is needed because 0 is a valid cut and produces empty output.
      has_truncate = true;
    } else if (strcmp(opt, "--trailing") == 0) {
      need_u64(&trailing);
    } else if (strcmp(opt, "--chunk") == 0) {
      need_u64(&chunk);
    } else {
      // Also reached by known options whose value is missing or lacks its separator, such as --reg
      // 5 without '=', because their conditions above include that check.
      fprintf(stderr, "sovrek_ctxgen: bad argument '%s'\n", opt);
      usage();
      return 2;
    }
  }
  if (pid == 0) {
    usage();
    return 2;
  }
  // Done after the loop so that --tid and --pid may come in either order.
  if (!has_tid) tid = pid;

  uint8_t siginfo[CC_SIGINFO_SIZE] = {};
  crash_record_store_le32(siginfo + 0, (uint32_t)signo);
  crash_record_store_le32(siginfo + 8, (uint32_t)code);
  // si_pid and si_uid occupy the same bytes as si_addr, so only one form can be stored; with
  // --sender, any --addr is ignored.
  if (has_sender) {
    crash_record_store_le32(siginfo + 16, (uint32_t)sender_pid);
    crash_record_store_le32(siginfo + 20, (uint32_t)sender_uid);
  } else {
    crash_record_store_le64(siginfo + 16, addr);
  }
  // Static storage starts zeroed, so everything except the registers stored below stays 0.
  static uint8_t ucontext[CC_UCONTEXT_SIZE];
  for (int r = 0; r < 31; r++) crash_record_store_le64(ucontext + UCONTEXT_OFF_REGS + 8 * r, regs[r]);
  crash_record_store_le64(ucontext + UCONTEXT_OFF_SP, regs[31]);
  crash_record_store_le64(ucontext + UCONTEXT_OFF_PC, regs[32]);

  CrashRecordFields f = {};
  f.crashed_tid = (int32_t)tid;
  f.siginfo = siginfo;
  f.ucontext = ucontext;
  f.crash_time_us = crash_time;
  f.api_level = (int32_t)api;
  f.pid = (int32_t)pid;
  f.start_time_us = start_time;
  f.utc_offset_s = (int64_t)utc_offset;
  for (int k = 0; k < (int)CC_OPTION_COUNT; k++) f.options[k] = options[k];
  std::string tail;
  for (int k = 0; k < (int)CC_STRING_COUNT; k++) {
    // Skips both steps: the length stays 0 from the initialization of f and no text is added. This
    // wins over a --len for the same string.
    if (zero_len[k]) continue;
    // The announced length and the bytes sent are independent. --len app_id=5000 announces 5000
    // while the default text still adds only 17 bytes, so the strings after it no longer sit where
    // the lengths say.
    f.string_lengths[k] = has_len[k] ? forced_len[k] : strings[k].size();
    // An optional string announced with length 0 sends nothing; required ones are sent as
    // given, so an empty one can be tried too.
    tail += strings[k];
  }
  // Sized before encoding because the encoder writes into this buffer.
  std::string out(CC_BLOCK_SIZE, '\0');
  crash_record_encode(&f, reinterpret_cast<uint8_t*>(&out[0]));
  out += tail;
  out.append((size_t)trailing, 'X');
  // Cuts last, so the limit counts block, strings and trailing bytes together. The defaults make
  // 4864 + 132 = 4996 bytes; --truncate 4900 keeps the block and 36 bytes of strings. The size
  // check matters because resize would otherwise lengthen the output with zero bytes.
  if (has_truncate && truncate_at < out.size()) out.resize((size_t)truncate_at);
  if (!write_all(out, (size_t)chunk)) {
    perror("sovrek_ctxgen: write");
    return 1;
  }
  return 0;
}
