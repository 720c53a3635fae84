// The dumper executable's early exit statuses, run as a child with a crafted standard input.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "driver/crash_context_layout.h"
#include "driver/tests/context_bytes.h"

// Feeds hand-made crash contexts to the dumper and checks how it gives up before it writes a
// tombstone. The tests turn a ContextInput into bytes, and run_dumper returns the exit status with
// both output streams. The statuses follow the order of the dumper's steps: 1 for an unreadable
// context, 2 for a tombstone that cannot be opened, 3 for a process or thread that is not found. A
// case for a later status therefore needs input that passes the earlier steps.
extern char** environ;

namespace {

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

RunResult run_dumper(const std::vector<uint8_t>& input) {
  RunResult result;
  char dir_template[] = "/tmp/sovrek-run-XXXXXX";
  std::string dir = mkdtemp(dir_template);
  std::string out_path = dir + "/stdout", err_path = dir + "/stderr";
  // The memory file holds the whole input before the child starts, so nobody has to keep writing
  // while it runs, and the child meets end of file right after the last byte.
  int in = memfd_create("context", 0);
  EXPECT_EQ((ssize_t)input.size(), write(in, input.data(), input.size()));
  // The child shares this file offset, so without the rewind it would start reading at the end and
  // see empty input.
  lseek(in, 0, SEEK_SET);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in, 0);
  // Output goes to files, not pipes, so the child cannot block on a full pipe while the parent
  // sits in waitpid.
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  char* argv[] = {(char*)SOVREK_DUMPER_PATH, nullptr};
  pid_t child = -1;
  EXPECT_EQ(0, posix_spawn(&child, SOVREK_DUMPER_PATH, &actions, nullptr, argv, environ));
  posix_spawn_file_actions_destroy(&actions);
  close(in);
  int wstatus = 0;
  EXPECT_EQ(child, waitpid(child, &wstatus, 0));
  // A crash stays distinct from the small exit statuses: SIGSEGV, signal 11, gives 139.
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  result.out = slurp(out_path);
  result.err = slurp(err_path);
  // rmdir removes only an empty directory, so both files have to go first.
  unlink(out_path.c_str());
  unlink(err_path.c_str());
  rmdir(dir.c_str());
  return result;
}

// mkstemp creates the file, which the dumper needs because it does not create a missing tombstone
// itself.
struct TombstoneFile {
  std::string path;
  TombstoneFile() {
    char tmpl[] = "/tmp/sovrek-tombstone-XXXXXX";
    int fd = mkstemp(tmpl);
    close(fd);
    path = tmpl;
  }
  ~TombstoneFile() { unlink(path.c_str()); }
};

TEST(DumperRun, UnreadableContextExits1Silently) {
  ContextInput input;
  std::vector<uint8_t> whole = context_bytes(input);
  struct Case {
    const char* what;
    std::vector<uint8_t> input;
  } cases[] = {
      {"empty input", {}},
      {"truncated block", std::vector<uint8_t>(whole.begin(), whole.begin() + 3000)},
      {"end inside the app version", std::vector<uint8_t>(whole.begin(), whole.end() - 1)},
      {"length that wraps", [&] {
         ContextInput s;
         // Adding even 1 to this length wraps a 64-bit sum to 0, so a size computed from it would
         // look small.
         s.length_override.push_back({CC_STR_OS_VERSION, UINT64_MAX});
         return context_bytes(s);
       }()},
  };
  for (Case& c : cases) {
    RunResult r = run_dumper(c.input);
    EXPECT_EQ(1, r.status) << c.what;
    EXPECT_EQ("", r.out) << c.what;
    EXPECT_EQ("", r.err) << c.what;
  }
  // A required string of length 0, the whitelist given: still status 1.
  ContextInput empty_model;
  empty_model.strings[CC_STR_MODEL] = "";
  empty_model.strings[CC_STR_THREAD_WHITELIST] = "Xg==";
  EXPECT_EQ(1, run_dumper(context_bytes(empty_model)).status);
}

TEST(DumperRun, MissingTombstoneExits2WithoutCreatingIt) {
  ContextInput input;
  // The process id in the name keeps parallel runs apart, and the parent directory is never
  // created.
  std::string path = "/tmp/sovrek-no-such-dir-" + std::to_string(getpid()) + "-t";
  input.strings[CC_STR_TOMBSTONE_PATH] = path;
  RunResult r = run_dumper(context_bytes(input));
  EXPECT_EQ(2, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_EQ("", r.err);
  struct stat st;
  EXPECT_NE(0, stat(path.c_str(), &st));

  // A directory cannot be opened for writing either.
  input.strings[CC_STR_TOMBSTONE_PATH] = "/tmp";
  EXPECT_EQ(2, run_dumper(context_bytes(input)).status);
}

TEST(DumperRun, CrashedThreadNotInProcessExits3WithLogLine) {
  TombstoneFile tombstone;
  {
    // The inner scope closes the stream, so the old content is on file before the dumper starts.
    std::ofstream f(tombstone.path);
    f << "old content";
  }
  ContextInput input;
  input.strings[CC_STR_TOMBSTONE_PATH] = tombstone.path;
  // The test's own process surely exists, so its thread list loads and only the search for the
  // crashed thread fails.
  input.pid = getpid();
  input.crashed_tid = 0x7ffffff0;  // no thread of ours
  RunResult r = run_dumper(context_bytes(input));
  EXPECT_EQ(3, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_NE(std::string::npos, r.err.find("PROCESS: crashed thread NOT found")) << r.err;
  // Opened without truncation, nothing written before the snapshot.
  EXPECT_EQ("old content", slurp(tombstone.path));

  // A process that does not exist: its task list cannot be opened.
  input.pid = 0x7ffffff0;
  r = run_dumper(context_bytes(input));
  EXPECT_EQ(3, r.status);
  // errno 2 is ENOENT: there is no /proc entry for that process id.
  EXPECT_NE(std::string::npos, r.err.find("PROCESS: load threads failed, errno=2")) << r.err;
}

}  // namespace
