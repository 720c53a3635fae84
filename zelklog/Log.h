// The level functions behind the Java natives v, d, i, w, e and their shared helper. They are
// exported under these plain names and registered by JNI_OnLoad, not found by Java_ naming.
#pragma once

#include <jni.h>

#include "ZelkLog.h"

extern "C" {
ZELKLOG_EXPORT void printfLog(JNIEnv* env, const char* letter, int level, jstring tag, jstring message);
ZELKLOG_EXPORT void v(JNIEnv* env, jclass clazz, jstring tag, jstring message);
ZELKLOG_EXPORT void d(JNIEnv* env, jclass clazz, jstring tag, jstring message);
ZELKLOG_EXPORT void i(JNIEnv* env, jclass clazz, jstring tag, jstring message);
ZELKLOG_EXPORT void w(JNIEnv* env, jclass clazz, jstring tag, jstring message);
ZELKLOG_EXPORT void e(JNIEnv* env, jclass clazz, jstring tag, jstring message);
}
