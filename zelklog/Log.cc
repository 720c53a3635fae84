#include "Log.h"

void printfLog(JNIEnv* env, const char* letter, int level, jstring tag, jstring message) {
  if (tag == nullptr) {
    ZelkLog::log(1, "Log", "tag is null");
    return;
  }
  if (message == nullptr) {
    ZelkLog::log(1, "Log", "msg is null");
    return;
  }
  const char* message_chars = env->GetStringUTFChars(message, nullptr);
  const char* tag_chars = env->GetStringUTFChars(tag, nullptr);
  // Either lookup fails only when the VM is out of memory; it then has an OutOfMemoryError
  // pending for the caller, and there is nothing to log.
  if (message_chars != nullptr && tag_chars != nullptr) {
    ZelkLog::writeLog(letter, level, tag_chars, message_chars, 0);
  }
  if (message_chars != nullptr) env->ReleaseStringUTFChars(message, message_chars);
  if (tag_chars != nullptr) env->ReleaseStringUTFChars(tag, tag_chars);
}

void v(JNIEnv* env, jclass, jstring tag, jstring message) { printfLog(env, "V", 5, tag, message); }
void d(JNIEnv* env, jclass, jstring tag, jstring message) { printfLog(env, "D", 4, tag, message); }
void i(JNIEnv* env, jclass, jstring tag, jstring message) { printfLog(env, "I", 3, tag, message); }
void w(JNIEnv* env, jclass, jstring tag, jstring message) { printfLog(env, "W", 2, tag, message); }
void e(JNIEnv* env, jclass, jstring tag, jstring message) { printfLog(env, "E", 1, tag, message); }
