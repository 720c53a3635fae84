// The aarch64 test homes work as the other tests assume: the binary really is arm64, the
// libraries it links (liblog, liblzma, libstdc++) load under the emulator and in the VM, and
// ptrace behaves as the home promises (ENOSYS under qemu-user, real in the VM).
#include <android/log.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <lzma.h>
#include <sys/ptrace.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

TEST(Toolchain, IsArm64) {
#if !defined(__aarch64__)
  FAIL() << "not an arm64 build";
#endif
  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  // qemu-user and the VM both report the guest machine.
  EXPECT_STREQ(u.machine, "aarch64");
}

TEST(Toolchain, LinkedLibrariesWork) {
  EXPECT_GT(__android_log_print(ANDROID_LOG_INFO, "tb_toolchain_test", "hello %d", 1), 0);
  // A round trip through liblzma proves the library is the arm64 one and is functional.
  const std::string text(4096, 'x');
  uint8_t packed[512];
  size_t packed_len = 0;
  ASSERT_EQ(lzma_easy_buffer_encode(0, LZMA_CHECK_CRC64, nullptr,
                                    reinterpret_cast<const uint8_t*>(text.data()), text.size(), packed,
                                    &packed_len, sizeof packed),
            LZMA_OK);
  uint8_t out[8192];
  size_t in_pos = 0, out_pos = 0;
  uint64_t limit = UINT64_MAX;
  ASSERT_EQ(lzma_stream_buffer_decode(&limit, 0, nullptr, packed, &in_pos, packed_len, out, &out_pos,
                                      sizeof out),
            LZMA_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), out_pos), text);
}

// Under qemu-user ptrace is not emulated; in the VM it is real. SOVREK_EXPECT_PTRACE (set by the
// VM case) says which one this run must see, so neither home passes by accident.
TEST(Toolchain, PtraceMatchesTheHome) {
  const char* want = getenv("SOVREK_EXPECT_PTRACE");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pause();
    _exit(0);
  }
  errno = 0;
  long rc = ptrace(PTRACE_ATTACH, child, nullptr, nullptr);
  int err = errno;
  if (rc == 0) {
    int st = 0;
    EXPECT_EQ(waitpid(child, &st, __WALL), child);
    EXPECT_TRUE(WIFSTOPPED(st));
    ptrace(PTRACE_DETACH, child, nullptr, nullptr);
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  if (want && std::string(want) == "1") {
    EXPECT_EQ(rc, 0) << "errno " << err;
  } else {
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, ENOSYS);
  }
}

}  // namespace
