// Settings changed on one thread while others log, built with ThreadSanitizer: the level, write
// type and path are read and written without a lock, so they must be atomics for this to run
// clean. The lines that reach the two files must still be whole.
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ZelkLog.h"

namespace {

constexpr int LOGGERS = 6;
constexpr int MESSAGES = 3000;
const char* const MESSAGE = "settings race message";

int check_file(const std::string& path, int* lines) {
  std::ifstream in(path);
  std::string line;
  int bad = 0;
  const std::string tail = std::string(" I/ race ") + MESSAGE;
  while (std::getline(in, line)) {
    ++*lines;
    // "[yyyy-mm-dd hh:mm:ss.mmm]" then the fixed tail.
    if (line.size() != 25 + tail.size() || line[0] != '[' || line[24] != ']' || line.compare(25, tail.size(), tail) != 0) {
      if (bad++ == 0) fprintf(stdout, "broken line in %s: %s\n", path.c_str(), line.c_str());
    }
  }
  return bad;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : "/tmp";
  const std::string paths[2] = {dir + "/race-a.log", dir + "/race-b.log"};
  for (const auto& p : paths) unlink(p.c_str());

  ZelkLog::setLogLevel(5);
  ZelkLog::setLogWriteType(WRITE_FILE);
  ZelkLog::setLogDestPath(paths[0].c_str());

  std::atomic<bool> stop{false};
  std::thread setter([&] {
    for (unsigned n = 0; !stop.load(); ++n) {
      ZelkLog::setLogDestPath(paths[n % 2].c_str());
      ZelkLog::setLogLevel(n % 3 == 0 ? 2 : 5);          // 2 drops the info lines
      ZelkLog::setLogWriteType(n % 5 == 0 ? static_cast<WRITETYPE>(7) : WRITE_FILE);  // 7 writes nothing
    }
  });
  std::vector<std::thread> loggers;
  for (int t = 0; t < LOGGERS; ++t) {
    loggers.emplace_back([] {
      for (int n = 0; n < MESSAGES; ++n) ZelkLog::log(3, "race", "%s", MESSAGE);
    });
  }
  for (auto& t : loggers) t.join();
  stop.store(true);
  setter.join();

  // Once the setter has stopped, a change is seen by the next message of any thread.
  ZelkLog::setLogLevel(5);
  ZelkLog::setLogWriteType(WRITE_FILE);
  ZelkLog::setLogDestPath(paths[1].c_str());
  std::thread last([] { ZelkLog::log(3, "race", "%s", MESSAGE); });
  last.join();

  int lines = 0;
  int bad = check_file(paths[0], &lines) + check_file(paths[1], &lines);
  int failed = 0;
  if (bad != 0) {
    printf("FAIL %d broken lines\n", bad);
    ++failed;
  }
  if (lines < 1 || lines > LOGGERS * MESSAGES + 1) {
    printf("FAIL %d lines, expected 1 to %d\n", lines, LOGGERS * MESSAGES + 1);
    ++failed;
  }
  printf("%d lines; %d passed, %d failed\n", lines, 2 - failed, failed);
  return failed == 0 ? 0 : 1;
}
