// The logger core of libzelklog: process-wide settings, the level filter, the file line format and
// the two output channels (the Android log and an appended text file).
#pragma once

#include <pthread.h>

#include <atomic>

#define ZELKLOG_EXPORT __attribute__((visibility("default")))

struct ZelkLogRingLine;

// Output channels, chosen at run time. Any other value writes nothing.
// Every int is a valid WRITETYPE (fixed underlying type), so a value from Java can be stored as is.
enum WRITETYPE : int {
  WRITE_MEMORY = 1,  // Android log only
  WRITE_FILE = 2,    // file only
  WRITE_BOTH = 3,    // Android log, then file
};

// Stack buffer sizes; text longer than a buffer is cut.
constexpr int ZELKLOG_MESSAGE_MAX = 10240;  // formatted message of log(), raw bytes of writeLog()
constexpr int ZELKLOG_LINE_MAX = 11264;     // one file line

class ZELKLOG_EXPORT ZelkLog {
 public:
  ZelkLog() = delete;

  static int setLogLevel(int level);
  static int setLogWriteType(WRITETYPE type);
  // The string is not copied. The caller keeps it alive for as long as a message may still be
  // using it, which is after it has been replaced too (another thread may be opening it).
  static const char* setLogDestPath(const char* path);

  // printf-style entry for native callers.
  static void log(int level, const char* tag, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  // Filter and dispatch. length 0 (or less) builds a time-stamped line; a positive length appends
  // that many raw bytes of message (at most ZELKLOG_MESSAGE_MAX) to the file instead.
  static void writeLog(const char* letter, int level, const char* tag, const char* message, int length);
  static void writeToMemory(int level, const char* tag, const char* message);
  static void writeToFile(const char* data, int length);

 private:
  // writeToFile that also puts line (when given) into the log tail ring. Its ticket is taken
  // under the file lock once the file is closed: the ring then holds the file's lines in the
  // file's order, and a line that the ring holds complete is in the file.
  static void appendToFile(const char* data, int length, const ZelkLogRingLine* line);

  // Settings are set and read from any thread without a lock; atomics keep that well defined.
  // The path chars are published with release and read with acquire, so a reader that sees the
  // new pointer also sees the string behind it.
  static std::atomic<int> _level;
  static std::atomic<int> _logType;
  static std::atomic<const char*> _destPath;
  static pthread_mutex_t _lock;
};
