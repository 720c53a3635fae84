// Loading and unloading of libzelklog by the Java virtual machine, and the natives that set the
// logger's configuration. Exported under these plain names, registered by JNI_OnLoad.
#pragma once

#include <jni.h>

#include "ZelkLog.h"

// The Java class whose natives JNI_OnLoad registers.
#define ZELKLOG_JAVA_CLASS "com/brovane/logger/ZelkLogger"

extern "C" {
// Set by JNI_OnLoad for native code of the application; the library itself does not read it.
ZELKLOG_EXPORT extern JavaVM* g_pJvm;

ZELKLOG_EXPORT jint JNI_OnLoad(JavaVM* vm, void* reserved);
ZELKLOG_EXPORT void JNI_OnUnload(JavaVM* vm, void* reserved);

ZELKLOG_EXPORT void setLogLevel(JNIEnv* env, jclass clazz, jint level);
ZELKLOG_EXPORT void setLogWriteType(JNIEnv* env, jclass clazz, jint type);
ZELKLOG_EXPORT void setLogDestPath(JNIEnv* env, jclass clazz, jstring path);
}
