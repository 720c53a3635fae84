// Native-side tests of libzelklog: the entry points that Java cannot reach (log, raw writeLog),
// the buffer cuts under the sanitizers, and JNI_OnLoad/printfLog against a scripted JNI.
#include <android/log.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <jni.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Log.h"
#include "ZelkLog.h"
#include "main_wrap.h"
#include "tests/logger_fixture.h"

namespace {

// Sends fd 2, where Debian's liblog prints, to a file for the lifetime of the object.
class StderrCapture {
 public:
  explicit StderrCapture(const std::string& path) : path_(path) {
    fflush(stderr);
    saved_ = dup(2);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    close(fd);
  }
  ~StderrCapture() { restore(); }
  // Restores fd 2 and returns the messages of the captured entries ("TAG P text").
  std::vector<std::string> end() {
    restore();
    std::ifstream in(path_);
    std::vector<std::string> entries;
    static const std::regex head(R"(^(\S*) ([VDIWEF]) \d\d-\d\d \d\d:\d\d:\d\d +\d+ +\d+ (.*)$)");
    std::string line;
    while (std::getline(in, line)) {
      std::smatch m;
      if (std::regex_match(line, m, head)) {
        entries.push_back(m[1].str() + " " + m[2].str() + " " + m[3].str());
      } else if (!entries.empty()) {
        entries.back() += "\n" + line;
      }
    }
    return entries;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  std::string path_;
  int saved_ = -1;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const std::regex STAMP(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] )");
constexpr size_t STAMP_LENGTH = 26;

std::string digits(size_t n) {
  std::string s(n, '0');
  for (size_t k = 0; k < n; ++k) s[k] = static_cast<char>('0' + k % 10);
  return s;
}

class ZelkLogCore : public LoggerFileTest {
 protected:
  ZelkLogCore() : LoggerFileTest(ANDROID_LOG_VERBOSE) {}
  void TearDown() override {
    unlink(capture_path().c_str());
    LoggerFileTest::TearDown();
  }
  std::string capture_path() const { return base_ + ".stderr"; }
};

// log() formats into a 10240-byte buffer, so the message is cut to 10239 characters; the file line
// around it stays whole.
TEST_F(ZelkLogCore, LogCutsFormattedMessageToItsBuffer) {
  struct Case {
    size_t length;
    size_t kept;
  };
  const Case cases[] = {{10238, 10238}, {10239, 10239}, {10240, 10239}, {20000, 10239}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    unlink(path_.c_str());
    std::string message = digits(c.length);
    ZelkLog::log(1, "tag", "%s", message.c_str());
    std::string line = read_file(path_);
    ASSERT_TRUE(std::regex_search(line, STAMP)) << line.substr(0, 40);
    EXPECT_EQ(line.substr(STAMP_LENGTH), "E/ tag " + message.substr(0, c.kept) + "\n");
  }
}

TEST_F(ZelkLogCore, LogFiltersAndMapsLevels) {
  ZelkLog::setLogWriteType(WRITE_BOTH);
  ZelkLog::setLogLevel(4);
  StderrCapture capture(capture_path());
  ZelkLog::log(5, "t", "verbose %d", 5);  // above the level
  ZelkLog::log(4, "t", "debug %d", 4);
  ZelkLog::log(2, "t", "warn %s", "x");
  ZelkLog::log(0, "t", "zero");  // passes the filter, but no letter: nothing
  ZelkLog::log(6, "t", "six");
  ZelkLog::log(-1, "t", "negative");
  EXPECT_EQ(capture.end(), (std::vector<std::string>{"t D debug 4", "t W warn x"}));
  std::string file = read_file(path_);
  EXPECT_TRUE(std::regex_search(file, std::regex(R"(^\[[^\]]+\] D/ t debug 4\n\[[^\]]+\] W/ t warn x\n$)")))
      << file;
}

// A positive length writes that many raw bytes (at most 10240): no stamp, no newline.
TEST_F(ZelkLogCore, WriteLogRawBytes) {
  struct Case {
    std::string data;
    int length;
    std::string expected;
  };
  std::string big = digits(20000);
  const Case cases[] = {
      {"abcdefgh", 5, "abcde"},
      {std::string("a\0b\nc", 5), 5, std::string("a\0b\nc", 5)},
      {big, 10240, big.substr(0, 10240)},
      {big, 10241, big.substr(0, 10240)},
      {big, 20000, big.substr(0, 10240)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    unlink(path_.c_str());
    ZelkLog::writeLog("I", 3, "t", c.data.data(), c.length);
    EXPECT_EQ(read_file(path_), c.expected);
  }
}

// A negative length has no raw bytes to copy: it is taken as a request for the formatted line
// rather than leaving the line unset.
TEST_F(ZelkLogCore, WriteLogNegativeLengthWritesFormattedLine) {
  ZelkLog::writeLog("I", 3, "t", "msg", -4);
  std::string file = read_file(path_);
  EXPECT_TRUE(std::regex_search(file, std::regex(R"(^\[[^\]]+\] I/ t msg\n$)"))) << file;
}

// With both channels the Android log gets the bare message, whatever the file gets.
TEST_F(ZelkLogCore, WriteLogAndroidLogGetsBareMessage) {
  ZelkLog::setLogWriteType(WRITE_BOTH);
  StderrCapture capture(capture_path());
  ZelkLog::writeLog("W", 2, "raw", "abcdefgh", 5);
  ZelkLog::writeLog("W", 2, "fmt", "text", 0);
  EXPECT_EQ(capture.end(), (std::vector<std::string>{"raw W abcdefgh", "fmt W text"}));
  std::string file = read_file(path_);
  EXPECT_TRUE(std::regex_search(file, std::regex(R"(^abcde\[[^\]]+\] W/ fmt text\n$)"))) << file;
}

// A message longer than the line buffer (it does not pass through log()'s cut) is written up to
// the buffer's end; the newline is lost, nothing beyond the buffer is read.
TEST_F(ZelkLogCore, WriteLogCutsLongLineToBuffer) {
  std::string message = digits(20000);
  ZelkLog::writeLog("V", 5, "long", message.c_str(), 0);
  std::string file = read_file(path_);
  ASSERT_EQ(file.size(), static_cast<size_t>(ZELKLOG_LINE_MAX - 1));
  EXPECT_EQ(file.substr(STAMP_LENGTH), ("V/ long " + message).substr(0, ZELKLOG_LINE_MAX - 1 - STAMP_LENGTH));
}

TEST_F(ZelkLogCore, WriteToMemoryPrintsPercentLiterallyAndIgnoresUnknownLevels) {
  StderrCapture capture(capture_path());
  ZelkLog::writeToMemory(3, "t", "%d %s %n");
  ZelkLog::writeToMemory(0, "t", "zero");
  ZelkLog::writeToMemory(6, "t", "six");
  ZelkLog::writeToMemory(5, "t", "v");
  EXPECT_EQ(capture.end(), (std::vector<std::string>{"t I %d %s %n", "t V v"}));
}

TEST_F(ZelkLogCore, NullNativeArgumentsDoNotCrash) {
  ZelkLog::setLogWriteType(WRITE_BOTH);
  StderrCapture capture(capture_path());
  ZelkLog::writeLog(nullptr, 3, "t", nullptr, 0);
  ZelkLog::writeToFile(nullptr, 10);
  ZelkLog::writeToFile("abc", -1);
  // Raw bytes asked of a null message: none are read, none are appended.
  ZelkLog::writeLog("W", 2, "raw", nullptr, 5);
  auto entries = capture.end();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], "t I (null)");
  EXPECT_EQ(entries[1], "raw W (null)");
  std::string file = read_file(path_);
  EXPECT_TRUE(std::regex_search(file, std::regex(R"(^\[[^\]]+\] \(null\)/ t \(null\)\n$)"))) << file;
}

// --- JNI against a scripted VM -------------------------------------------------------------------

struct FakeJni {
  jint get_env_result = JNI_OK;
  bool class_found = true;
  jint register_result = 0;
  std::vector<std::string> registered;  // "name signature"
  std::vector<void*> functions;
  jclass registered_on = nullptr;
  std::vector<std::string> calls;
  bool utf_fails_for_tag = false;

  JNINativeInterface_ env_table{};
  JNIEnv_ env{};
  JNIInvokeInterface_ vm_table{};
  JavaVM_ vm{};
  // Distinct non-null handles; the fake never dereferences them.
  char class_object = 0;
  char tag_object = 0;
  char message_object = 0;

  static FakeJni* self;

  FakeJni() {
    self = this;
    env.functions = &env_table;
    vm.functions = &vm_table;
    vm_table.GetEnv = [](JavaVM*, void** out, jint version) -> jint {
      self->calls.push_back("GetEnv " + std::to_string(version));
      *out = self->get_env_result == JNI_OK ? &self->env : nullptr;
      return self->get_env_result;
    };
    env_table.FindClass = [](JNIEnv*, const char* name) -> jclass {
      self->calls.push_back(std::string("FindClass ") + name);
      return self->class_found ? reinterpret_cast<jclass>(&self->class_object) : nullptr;
    };
    env_table.RegisterNatives = [](JNIEnv*, jclass cls, const JNINativeMethod* methods, jint n) -> jint {
      self->registered_on = cls;
      for (jint k = 0; k < n; ++k) {
        self->registered.push_back(std::string(methods[k].name) + " " + methods[k].signature);
        self->functions.push_back(methods[k].fnPtr);
      }
      return self->register_result;
    };
    env_table.GetStringUTFChars = [](JNIEnv*, jstring s, jboolean*) -> const char* {
      bool is_tag = reinterpret_cast<char*>(s) == &self->tag_object;
      self->calls.push_back(is_tag ? "Get tag" : "Get message");
      if (is_tag) return self->utf_fails_for_tag ? nullptr : "jtag";
      return "jmessage";
    };
    env_table.ReleaseStringUTFChars = [](JNIEnv*, jstring s, const char* chars) {
      bool is_tag = reinterpret_cast<char*>(s) == &self->tag_object;
      self->calls.push_back(std::string(is_tag ? "Release tag " : "Release message ") + chars);
    };
  }
  jstring tag() { return reinterpret_cast<jstring>(&tag_object); }
  jstring message() { return reinterpret_cast<jstring>(&message_object); }
};
FakeJni* FakeJni::self = nullptr;

TEST_F(ZelkLogCore, OnLoadRegistersTheEightNativesInOrder) {
  FakeJni jni;
  jni.register_result = -1;  // a failed registration still reports the version
  StderrCapture capture(capture_path());
  EXPECT_EQ(JNI_OnLoad(&jni.vm, nullptr), JNI_VERSION_1_4);
  EXPECT_EQ(capture.end(), (std::vector<std::string>{"main_wrap I JNI_OnLoad"}));
  EXPECT_EQ(g_pJvm, &jni.vm);
  EXPECT_EQ(jni.calls, (std::vector<std::string>{"GetEnv 65540", "FindClass com/brovane/logger/ZelkLogger"}));
  EXPECT_EQ(jni.registered_on, reinterpret_cast<jclass>(&jni.class_object));
  const std::string log_sig = "(Ljava/lang/String;Ljava/lang/String;)V";
  EXPECT_EQ(jni.registered, (std::vector<std::string>{"setLogLevel (I)V", "setLogWriteType (I)V",
                                                      "setLogDestPath (Ljava/lang/String;)V", "v " + log_sig,
                                                      "d " + log_sig, "i " + log_sig, "w " + log_sig,
                                                      "e " + log_sig}));
  EXPECT_EQ(jni.functions, (std::vector<void*>{reinterpret_cast<void*>(setLogLevel),
                                               reinterpret_cast<void*>(setLogWriteType),
                                               reinterpret_cast<void*>(setLogDestPath), reinterpret_cast<void*>(v),
                                               reinterpret_cast<void*>(d), reinterpret_cast<void*>(i),
                                               reinterpret_cast<void*>(w), reinterpret_cast<void*>(e)}));
}

TEST_F(ZelkLogCore, OnLoadFailures) {
  struct Case {
    const char* name;
    jint get_env_result;
    bool class_found;
    const char* error;
  };
  const Case cases[] = {
      {"GetEnv", JNI_EVERSION, true, "main_wrap E ERROR:GetEnv failed\n"},
      {"FindClass", JNI_OK, false, "main_wrap E ERROR:cls is null \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeJni jni;
    jni.get_env_result = c.get_env_result;
    jni.class_found = c.class_found;
    StderrCapture capture(capture_path());
    EXPECT_EQ(JNI_OnLoad(&jni.vm, nullptr), -1);
    EXPECT_EQ(capture.end(), (std::vector<std::string>{"main_wrap I JNI_OnLoad", c.error}));
    EXPECT_TRUE(jni.registered.empty());
  }
}

TEST_F(ZelkLogCore, PrintfLogGetsAndReleasesInOrder) {
  FakeJni jni;
  ZelkLog::setLogWriteType(WRITE_MEMORY);
  StderrCapture capture(capture_path());
  printfLog(&jni.env, "W", 2, jni.tag(), jni.message());
  EXPECT_EQ(capture.end(), (std::vector<std::string>{"jtag W jmessage"}));
  EXPECT_EQ(jni.calls, (std::vector<std::string>{"Get message", "Get tag", "Release message jmessage",
                                                 "Release tag jtag"}));
}

// GetStringUTFChars fails only when the VM is out of memory: nothing is logged, and only the chars
// that were obtained are released.
TEST_F(ZelkLogCore, PrintfLogSurvivesFailedStringLookup) {
  FakeJni jni;
  jni.utf_fails_for_tag = true;
  ZelkLog::setLogWriteType(WRITE_MEMORY);
  StderrCapture capture(capture_path());
  printfLog(&jni.env, "E", 1, jni.tag(), jni.message());
  EXPECT_TRUE(capture.end().empty());
  EXPECT_EQ(jni.calls, (std::vector<std::string>{"Get message", "Get tag", "Release message jmessage"}));
}

}  // namespace
