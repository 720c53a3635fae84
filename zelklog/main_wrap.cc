#include "main_wrap.h"

#include <android/log.h>

#include "Log.h"

JavaVM* g_pJvm = nullptr;

namespace {

constexpr const char* TAG = "main_wrap";
constexpr const char* LOG_SIGNATURE = "(Ljava/lang/String;Ljava/lang/String;)V";

// The JDK's jni.h declares the table's strings as char*, the NDK's as const char*; the VM only
// reads them.
constexpr char* jni_text(const char* text) { return const_cast<char*>(text); }

// The order is the order in which they are registered.
const JNINativeMethod NATIVE_METHODS[] = {
    {jni_text("setLogLevel"), jni_text("(I)V"), reinterpret_cast<void*>(setLogLevel)},
    {jni_text("setLogWriteType"), jni_text("(I)V"), reinterpret_cast<void*>(setLogWriteType)},
    {jni_text("setLogDestPath"), jni_text("(Ljava/lang/String;)V"), reinterpret_cast<void*>(setLogDestPath)},
    {jni_text("v"), jni_text(LOG_SIGNATURE), reinterpret_cast<void*>(v)},
    {jni_text("d"), jni_text(LOG_SIGNATURE), reinterpret_cast<void*>(d)},
    {jni_text("i"), jni_text(LOG_SIGNATURE), reinterpret_cast<void*>(i)},
    {jni_text("w"), jni_text(LOG_SIGNATURE), reinterpret_cast<void*>(w)},
    {jni_text("e"), jni_text(LOG_SIGNATURE), reinterpret_cast<void*>(e)},
};
constexpr jint NATIVE_METHOD_COUNT = sizeof(NATIVE_METHODS) / sizeof(NATIVE_METHODS[0]);
static_assert(NATIVE_METHOD_COUNT == 8, "the Java class declares eight natives");

}  // namespace

jint JNI_OnLoad(JavaVM* vm, void*) {
  g_pJvm = vm;
  __android_log_print(ANDROID_LOG_INFO, TAG, "JNI_OnLoad");
  JNIEnv* env = nullptr;
  if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_4) != JNI_OK) {
    __android_log_print(ANDROID_LOG_ERROR, TAG, "ERROR:GetEnv failed\n");
    return -1;
  }
  jclass cls = env->FindClass(ZELKLOG_JAVA_CLASS);
  if (cls == nullptr) {
    // The NoClassDefFoundError stays pending; the VM reports it to whoever loaded the library.
    __android_log_print(ANDROID_LOG_ERROR, TAG, "ERROR:cls is null \n");
    return -1;
  }
  // A failure leaves NoSuchMethodError pending, which the VM raises from the library load; the
  // version is returned either way.
  env->RegisterNatives(cls, NATIVE_METHODS, NATIVE_METHOD_COUNT);
  return JNI_VERSION_1_4;
}

void JNI_OnUnload(JavaVM*, void*) { __android_log_print(ANDROID_LOG_INFO, TAG, "JNI_OnUnload"); }

void setLogLevel(JNIEnv*, jclass, jint level) { ZelkLog::setLogLevel(level); }

void setLogWriteType(JNIEnv*, jclass, jint type) {
  ZelkLog::setLogWriteType(static_cast<WRITETYPE>(type));
}

void setLogDestPath(JNIEnv* env, jclass, jstring path) {
  // A null path clears the setting: later file writes report that no path is set, exactly as
  // before the first path was given. The chars of a path are never released, because the logger
  // keeps the pointer and another thread may still be opening the previous one.
  if (path == nullptr) {
    ZelkLog::setLogDestPath(nullptr);
    return;
  }
  const char* chars = env->GetStringUTFChars(path, nullptr);
  if (chars == nullptr) return;  // out of memory: OutOfMemoryError is pending, keep the old path
  ZelkLog::setLogDestPath(chars);
}
