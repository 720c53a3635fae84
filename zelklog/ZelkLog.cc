#include "ZelkLog.h"

#include <android/log.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include "LogRing.h"

namespace {

constexpr const char* TAG = "ZelkLog";

struct LevelInfo {
  const char* letter;
  int priority;
};

// Indexed by level number; entry 0 is unused.
constexpr LevelInfo LEVELS[] = {
    {nullptr, 0},
    {"E", ANDROID_LOG_ERROR},
    {"W", ANDROID_LOG_WARN},
    {"I", ANDROID_LOG_INFO},
    {"D", ANDROID_LOG_DEBUG},
    {"V", ANDROID_LOG_VERBOSE},
};
constexpr int LEVEL_MIN = 1;
constexpr int LEVEL_MAX = 5;

bool level_known(int level) { return level >= LEVEL_MIN && level <= LEVEL_MAX; }

// ANDROID_LOG_UNKNOWN (0) for a level outside the table: the file still gets such a line.
int priority_of(int level) { return level_known(level) ? LEVELS[level].priority : 0; }

// Bionic prints a null %s argument as "(null)"; glibc does too, but only by convention.
const char* or_null_text(const char* s) { return s != nullptr ? s : "(null)"; }

// The formatted text length that fits in a buffer of `size` bytes: snprintf reports the length it
// wanted, or a negative value on an encoding error.
int fitted_length(int wanted, int size) {
  if (wanted < 0) return 0;
  return wanted < size ? wanted : size - 1;
}

}  // namespace

std::atomic<int> ZelkLog::_level{3};
std::atomic<int> ZelkLog::_logType{WRITE_MEMORY};
std::atomic<const char*> ZelkLog::_destPath{nullptr};
pthread_mutex_t ZelkLog::_lock = PTHREAD_MUTEX_INITIALIZER;

int ZelkLog::setLogLevel(int level) {
  _level.store(level, std::memory_order_relaxed);
  return level;
}

int ZelkLog::setLogWriteType(WRITETYPE type) {
  _logType.store(type, std::memory_order_relaxed);
  return type;
}

const char* ZelkLog::setLogDestPath(const char* path) {
  _destPath.store(path, std::memory_order_release);
  return path;
}

void ZelkLog::log(int level, const char* tag, const char* format, ...) {
  if (level > _level.load(std::memory_order_relaxed)) return;
  char buffer[ZELKLOG_MESSAGE_MAX];
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  if (!level_known(level)) return;
  writeLog(LEVELS[level].letter, level, tag, buffer, 0);
}

void ZelkLog::writeLog(const char* letter, int level, const char* tag, const char* message, int length) {
  if (level > _level.load(std::memory_order_relaxed)) return;

  struct timeval now;
  gettimeofday(&now, nullptr);
  struct tm local;
  time_t seconds = now.tv_sec;
  localtime_r(&seconds, &local);

  char line[ZELKLOG_LINE_MAX];
  int line_length;
  if (length > 0) {
    // Raw bytes for the file; they may hold NULs, so they are copied by count. A null message
    // has no bytes to give, whatever length came with it.
    line_length = message == nullptr ? 0 : length < ZELKLOG_MESSAGE_MAX ? length : ZELKLOG_MESSAGE_MAX;
    if (line_length > 0) memcpy(line, message, static_cast<size_t>(line_length));
    line[line_length] = '\0';
  } else {
    // snprintf returns the length it wanted, not the length it wrote: a long message is cut to
    // the buffer, and only the bytes that are in the buffer are written.
    int wanted = snprintf(line, sizeof(line), "[%04d-%02d-%02d %02d:%02d:%02d.%03d] %s/ %s %s\n",
                          local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                          local.tm_min, local.tm_sec, static_cast<int>(now.tv_usec / 1000),
                          or_null_text(letter), or_null_text(tag), or_null_text(message));
    line_length = fitted_length(wanted, static_cast<int>(sizeof(line)));
  }

  // Every line that passed the level filter goes into the log tail ring, whatever the channels:
  // the tail of a crash report is not where the app sends its log. A raw write gives its bytes up
  // to the first NUL.
  const ZelkLogRingLine tail = {
      static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_usec / 1000),
      priority_of(level),
      or_null_text(tag),
      length > 0 ? message : or_null_text(message),
      length > 0 ? static_cast<size_t>(length) : SIZE_MAX,
  };
  switch (_logType.load(std::memory_order_relaxed)) {
    case WRITE_MEMORY:
      writeToMemory(level, tag, message);
      zelklog_ring_record(&zelklog_own_ring, tail);
      break;
    case WRITE_FILE:
      appendToFile(line, line_length, &tail);
      break;
    case WRITE_BOTH:
      writeToMemory(level, tag, message);
      appendToFile(line, line_length, &tail);
      break;
    default:
      zelklog_ring_record(&zelklog_own_ring, tail);
      break;
  }
}

void ZelkLog::writeToMemory(int level, const char* tag, const char* message) {
  if (!level_known(level)) return;
  // The message is an argument, never a format: '%' in it is printed as it is.
  __android_log_print(LEVELS[level].priority, tag, "%s", or_null_text(message));
}

void ZelkLog::writeToFile(const char* data, int length) { appendToFile(data, length, nullptr); }

void ZelkLog::appendToFile(const char* data, int length, const ZelkLogRingLine* line) {
  // One load: the path that is checked is the path that is opened, even if another thread
  // changes it meanwhile.
  const char* path = _destPath.load(std::memory_order_acquire);
  if (path == nullptr) {
    __android_log_print(ANDROID_LOG_ERROR, TAG, "Write file but destPath is not set.");
    if (line != nullptr) zelklog_ring_record(&zelklog_own_ring, *line);
    return;
  }
  pthread_mutex_lock(&_lock);
  FILE* file = fopen(path, "a");
  if (file == nullptr) {
    __android_log_print(ANDROID_LOG_ERROR, TAG, "File %s open failed.", path);
  } else {
    if (data != nullptr && length > 0) fwrite(data, 1, static_cast<size_t>(length), file);
    fclose(file);
  }
  // The ticket under the lock, the copy after it: the lock is held no longer than an increment.
  const uint64_t ticket = line != nullptr ? zelklog_ring_ticket(&zelklog_own_ring) : 0;
  pthread_mutex_unlock(&_lock);
  if (line != nullptr) zelklog_ring_put(&zelklog_own_ring, ticket, *line);
}
