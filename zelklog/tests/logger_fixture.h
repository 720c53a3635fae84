// The native tests' fixture: the logger at level 5 writing only to a file of the test's own, and
// afterwards the settings the library starts with.
#pragma once

#include <android/log.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "ZelkLog.h"

class LoggerFileTest : public ::testing::Test {
 protected:
  // liblog's minimum priority for the test: what reaches standard error of the Android log.
  explicit LoggerFileTest(int minimum_priority) : minimum_priority_(minimum_priority) {}

  void SetUp() override {
    __android_log_set_minimum_priority(minimum_priority_);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    base_ = ::testing::TempDir() + "zelklog_" + info->test_suite_name() + "_" + info->name() + "_" +
            std::to_string(getpid());
    path_ = base_ + ".log";
    unlink(path_.c_str());
    ZelkLog::setLogDestPath(path_.c_str());
    ZelkLog::setLogLevel(5);
    ZelkLog::setLogWriteType(WRITE_FILE);
  }
  void TearDown() override {
    unlink(path_.c_str());
    ZelkLog::setLogDestPath(nullptr);
    ZelkLog::setLogLevel(3);
    ZelkLog::setLogWriteType(WRITE_MEMORY);
  }

  std::string base_;
  std::string path_;

 private:
  int minimum_priority_;
};
