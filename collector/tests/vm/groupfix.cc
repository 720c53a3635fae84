// sovrek_groupfix MODE: crashes at the sites the grouping rules must tell apart, under the crash
// handler (tombstone into $SOVREK_OUT_DIR).
//   throw-config, throw-assets   an uncaught exception thrown from one of two functions
//   memcpy-header, memcpy-body   libc's memcpy faulting, called from one of two functions
//   site N (0-7)                 a null write in the Nth of eight functions
// Exit statuses when it does not crash: 2 setup failure or unknown mode, 3 the mode returned.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "sovrek_handler.h"

namespace groupfix {

// Through a volatile pointer, so the compiler can neither inline the copy nor drop it.
void* (*volatile g_copy)(void*, const void*, size_t) = std::memcpy;
char* volatile g_nowhere = nullptr;
char g_source[4096];

__attribute__((noinline)) void parse_config(int line) {
  throw std::runtime_error("config line " + std::to_string(line) + " is malformed");
}

__attribute__((noinline)) void load_assets(int count) {
  throw std::out_of_range("asset " + std::to_string(count) + " missing");
}

__attribute__((noinline)) void copy_header(size_t size) { g_copy(g_nowhere, g_source, size); }

__attribute__((noinline)) void copy_body(size_t size) { g_copy(g_nowhere + 4096, g_source, size); }

// Eight null writes in eight functions of their own (template instances would share one name once
// the rules collapse their arguments).
int* volatile g_target = nullptr;
#define GROUPFIX_SITE(n) \
  __attribute__((noinline)) void null_write_##n(int value) { g_target[n] = value; }
GROUPFIX_SITE(0)
GROUPFIX_SITE(1)
GROUPFIX_SITE(2)
GROUPFIX_SITE(3)
GROUPFIX_SITE(4)
GROUPFIX_SITE(5)
GROUPFIX_SITE(6)
GROUPFIX_SITE(7)

using Crash = void (*)(int);
const Crash kSites[] = {null_write_0, null_write_1, null_write_2, null_write_3,
                        null_write_4, null_write_5, null_write_6, null_write_7};

}  // namespace groupfix

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (sovrek_handler_install_from_env() != 0) {
    std::perror("sovrek_handler_install_from_env");
    return 2;
  }
  const std::string mode = argv[1];
  // The pid varies from run to run; so does the argument the crash carries.
  const int varying = static_cast<int>(getpid());
  if (mode == "throw-config") groupfix::parse_config(varying);
  if (mode == "throw-assets") groupfix::load_assets(varying);
  if (mode == "memcpy-header") groupfix::copy_header(256 + static_cast<size_t>(varying % 64));
  if (mode == "memcpy-body") groupfix::copy_body(256 + static_cast<size_t>(varying % 64));
  if (mode == "site" && argc == 3) {
    const int n = std::atoi(argv[2]);
    if (n < 0 || n > 7) return 2;
    groupfix::kSites[n](varying);
  }
  return mode == "site" || mode.rfind("throw-", 0) == 0 || mode.rfind("memcpy-", 0) == 0 ? 3 : 2;
}
