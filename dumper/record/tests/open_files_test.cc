// The open files section on this process, whose descriptors the test controls.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "output/tests/hostile_text.h"
#include "record/record.h"

namespace {

// The descriptor that opendir() takes for the listing is left out and closed before returning, so
// the set holds what is open both before and after the call. If the directory cannot be opened the
// set is empty.
std::set<int> open_descriptors() {
  std::set<int> out;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return out;
  int own = dirfd(dir);
  while (struct dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    int n = atoi(e->d_name);
    if (n != own) out.insert(n);
  }
  closedir(dir);
  return out;
}

// The kernel gives a new descriptor the lowest free number, so this predicts what the next open
// gets: with 0, 1, 2 and 4 in use it returns 3.
int lowest_free(const std::set<int>& used) {
  int n = 0;
  while (used.count(n) != 0) n++;
  return n;
}

std::string link_of(int n) {
  char path[64], target[512];
  snprintf(path, sizeof path, "/proc/self/fd/%d", n);
  // readlink() writes no terminating NUL, so the string is built from the returned length.
  ssize_t len = readlink(path, target, sizeof target - 1);
  return len > 0 ? std::string(target, static_cast<size_t>(len)) : "???";
}

// count stays -1 until the count line has been parsed, so a missing line cannot be mistaken for a
// count of 0.
struct Listing {
  std::vector<std::pair<int, std::string>> fds;
  bool ellipsis = false;
  long count = -1;
  std::string text;
};

// The section written into a pipe-free sink (a temp file) and parsed back.
Listing run(int32_t pid, FILE* sink = nullptr) {
  Listing l;
  if (sink == nullptr) sink = tmpfile();
  // The section goes straight to the descriptor, past the stdio buffer, and leaves the file offset
  // at its end; without the rewind the loop below would read nothing.
  EXPECT_EQ(write_open_files(pid, fileno(sink)), STATUS_OK);
  rewind(sink);
  char line[1024];
  while (fgets(line, sizeof line, sink) != nullptr) l.text += line;
  // This also closes a sink that the caller passed in, so the caller must neither use nor close it
  // afterwards.
  fclose(sink);
  std::istringstream in(l.text);
  std::string s;
  std::getline(in, s);
  EXPECT_EQ(s, "open files:");
  while (std::getline(in, s)) {
    int n;
    char target[600];
    // The width 599 leaves room for the NUL in target. The scan set needs at least one character,
    // so a descriptor line with an empty target ends up as an unexpected line.
    if (sscanf(s.c_str(), "    fd %d: %599[^\n]", &n, target) == 2) {
      l.fds.push_back({n, target});
    } else if (s == "    ......") {
      l.ellipsis = true;
    } else if (sscanf(s.c_str(), "    (number of FDs: %ld)", &l.count) == 1) {
      std::getline(in, s);
      EXPECT_EQ(s, "") << "the empty line after the count";
      EXPECT_FALSE(std::getline(in, s)) << "text after the section";
    } else {
      ADD_FAILURE() << "unexpected line: " << s;
    }
  }
  return l;
}

class OpenFiles : public ::testing::Test {
 protected:
  // Closed in TearDown, which also runs when an ASSERT has left the test body early.
  std::vector<int> opened_;
  void TearDown() override {
    for (int fd : opened_) close(fd);
  }
  // Opens descriptors (copies of /dev/null) until `total` are open while the section lists them,
  // its own directory descriptor included.
  bool open_until(size_t total) {
    struct rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    // The 64 spare descriptors leave room for the sink and the directory: for a total of 1500 the
    // soft limit becomes 1564, or the hard limit if that is lower.
    if (limit.rlim_cur < total + 64) {
      limit.rlim_cur = total + 64 < limit.rlim_max ? total + 64 : limit.rlim_max;
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    // The 1 stands for the directory descriptor that the section will hold while it lists. For
    // 1500 the loop therefore stops at 1499 open ones.
    while (open_descriptors().size() + 1 < total) {
      int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) return false;
      opened_.push_back(fd);
    }
    // False as well when more than the wanted number was open from the start, since nothing is
    // closed here.
    return open_descriptors().size() + 1 == total;
  }
};

TEST_F(OpenFiles, ListsEveryDescriptorWithItsTarget) {
  int pipe_fds[2], sockets[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
  opened_.insert(opened_.end(), {pipe_fds[0], pipe_fds[1], sockets[0], sockets[1]});
  char deleted[] = "/tmp/sovrek_fds_XXXXXX";
  int file = mkstemp(deleted);
  ASSERT_GE(file, 0);
  // The file stays open without a name, which makes the kernel add " (deleted)" to its link
  // target.
  unlink(deleted);
  opened_.push_back(file);

  // Opened before the descriptors are collected: the sink then has its own entry in the expected
  // map, and the lowest free number is really the one left for the directory.
  FILE* sink = tmpfile();
  ASSERT_NE(sink, nullptr);
  std::set<int> before = open_descriptors();
  std::map<int, std::string> expected;
  for (int n : before) expected[n] = link_of(n);
  // The section's own descriptor on the directory takes the lowest free number.
  const int own = lowest_free(before);
  expected[own] = "/proc/" + std::to_string(getpid()) + "/fd";

  Listing l = run(getpid(), sink);
  std::map<int, std::string> listed;
  for (auto& [n, target] : l.fds) {
    EXPECT_EQ(listed.count(n), 0u) << "fd " << n << " listed twice";
    listed[n] = target;
  }
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(l.count, static_cast<long>(listed.size()));
  EXPECT_FALSE(l.ellipsis);
  // rfind() with position 0 can match at the start alone, which makes it a prefix test; the inode
  // number after the bracket varies.
  EXPECT_EQ(listed[pipe_fds[0]].rfind("pipe:[", 0), 0u) << listed[pipe_fds[0]];
  EXPECT_EQ(listed[sockets[0]].rfind("socket:[", 0), 0u) << listed[sockets[0]];
  EXPECT_EQ(listed[file], std::string(deleted) + " (deleted)");
  // One less than before, because run() has closed the sink.
  EXPECT_EQ(open_descriptors().size(), before.size() - 1) << "a descriptor leaked";
}

TEST_F(OpenFiles, TargetsAreEscaped) {
  char dir[] = "/tmp/sovrek_fds_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/" + HOSTILE_TEXT;
  const int file = open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  opened_.push_back(file);
  // run() fails the test on any line that is not a descriptor line of the section.
  Listing l = run(getpid());
  // Removed after the listing, as otherwise the target would end in " (deleted)".
  unlink(path.c_str());
  rmdir(dir);
  std::string listed;
  for (auto& [n, target] : l.fds) {
    if (n == file) listed = target;
  }
  EXPECT_EQ(listed, std::string(dir) + "/" + HOSTILE_SHOWN);
  EXPECT_EQ(l.count, static_cast<long>(l.fds.size()));
}

TEST_F(OpenFiles, MoreThan1024AreCountedButNotListed) {
  // 1499 open descriptors and the section's directory make 1500; the sink makes 1501.
  ASSERT_TRUE(open_until(1500)) << "cannot open 1500 descriptors";
  Listing l = run(getpid());
  // +1: the sink of the output, opened by run().
  EXPECT_EQ(l.count, 1501);
  EXPECT_EQ(l.fds.size(), 1024u);
  EXPECT_TRUE(l.ellipsis);
  EXPECT_NE(l.text.find("    ......\n    (number of FDs: 1501)\n\n"), std::string::npos);
}

TEST_F(OpenFiles, Exactly1024AreAllListed) {
  // The sink brings the total to 1024, the largest number that is listed without the ellipsis.
  ASSERT_TRUE(open_until(1023));  // + the sink
  Listing l = run(getpid());
  EXPECT_EQ(l.count, 1024);
  EXPECT_EQ(l.fds.size(), 1024u);
  EXPECT_FALSE(l.ellipsis);
}

TEST_F(OpenFiles, ProcessWithoutDirectory) {
  // The number is above the highest pid Linux hands out, so there is no such directory. run()
  // still expects STATUS_OK and a complete section.
  Listing l = run(999999999);
  EXPECT_EQ(l.text, "open files:\n    (number of FDs: 0)\n\n");
}

TEST_F(OpenFiles, FailedWriteEndsTheSectionWithItsStatus) {
  const size_t before = open_descriptors().size();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);  // writes fail with EPIPE (SIGPIPE ignored here)
  // Has to come before the write: by default SIGPIPE would end the test process instead of letting
  // write() return EPIPE.
  signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(write_open_files(getpid(), fds[1]), EPIPE);
  int ro = open("/dev/null", O_RDONLY);
  EXPECT_EQ(write_open_files(getpid(), ro), EBADF);
  close(ro);
  close(fds[1]);
  // Both pipe ends and ro are closed by now, so a difference could come only from a directory left
  // open on one of the two failing paths.
  EXPECT_EQ(open_descriptors().size(), before) << "the directory descriptor leaked";
}

}  // namespace
