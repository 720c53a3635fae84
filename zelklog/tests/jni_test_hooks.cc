// Test-only natives for the JVM tests of libzelklog: capture of standard error (where Debian's
// liblog prints the Android log), the Android log's minimum priority, and direct calls of the
// library's load and unload entry points.
#include <android/log.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <jni.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace {

int g_saved_stderr = -1;

}  // namespace

extern "C" {

// Sends fd 2 to the file at path (truncated). Returns 0, or -1 if a capture is already running or
// the file cannot be opened.
JNIEXPORT jint JNICALL Java_com_brovane_logger_test_Hooks_beginCapture(JNIEnv* env, jclass, jstring path) {
  if (g_saved_stderr >= 0 || path == nullptr) return -1;
  const char* chars = env->GetStringUTFChars(path, nullptr);
  if (chars == nullptr) return -1;
  int fd = open(chars, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  env->ReleaseStringUTFChars(path, chars);
  if (fd < 0) return -1;
  fflush(stderr);
  g_saved_stderr = dup(2);
  dup2(fd, 2);
  close(fd);
  return 0;
}

JNIEXPORT void JNICALL Java_com_brovane_logger_test_Hooks_endCapture(JNIEnv*, jclass) {
  if (g_saved_stderr < 0) return;
  fflush(stderr);
  dup2(g_saved_stderr, 2);
  close(g_saved_stderr);
  g_saved_stderr = -1;
}

// Debian's liblog drops priorities below INFO unless told otherwise; the tests need to see every
// message the logger sends so that its own filter is what is checked.
JNIEXPORT jint JNICALL Java_com_brovane_logger_test_Hooks_setMinimumPriority(JNIEnv*, jclass, jint priority) {
  return __android_log_set_minimum_priority(priority);
}

// Calls JNI_OnLoad or JNI_OnUnload of the library at libPath as the VM would, from the caller's
// class loader. Returns "<result> <pending exception or none>"; the exception is cleared.
JNIEXPORT jstring JNICALL Java_com_brovane_logger_test_Hooks_callEntry(JNIEnv* env, jclass, jstring libPath,
                                                                       jboolean load) {
  const char* chars = env->GetStringUTFChars(libPath, nullptr);
  if (chars == nullptr) return nullptr;
  void* handle = dlopen(chars, RTLD_NOW);
  env->ReleaseStringUTFChars(libPath, chars);
  if (handle == nullptr) return env->NewStringUTF(dlerror());
  JavaVM* vm = nullptr;
  env->GetJavaVM(&vm);
  char text[512];
  if (load) {
    auto on_load = reinterpret_cast<jint (*)(JavaVM*, void*)>(dlsym(handle, "JNI_OnLoad"));
    if (on_load == nullptr) {
      dlclose(handle);
      return env->NewStringUTF("no JNI_OnLoad");
    }
    jint result = on_load(vm, nullptr);
    snprintf(text, sizeof(text), "%d", result);
  } else {
    auto on_unload = reinterpret_cast<void (*)(JavaVM*, void*)>(dlsym(handle, "JNI_OnUnload"));
    if (on_unload == nullptr) {
      dlclose(handle);
      return env->NewStringUTF("no JNI_OnUnload");
    }
    on_unload(vm, nullptr);
    snprintf(text, sizeof(text), "void");
  }
  dlclose(handle);
  jthrowable pending = env->ExceptionOccurred();
  size_t used = strlen(text);
  if (pending == nullptr) {
    snprintf(text + used, sizeof(text) - used, " none");
  } else {
    env->ExceptionClear();
    jclass throwable = env->FindClass("java/lang/Throwable");
    jmethodID to_string = env->GetMethodID(throwable, "toString", "()Ljava/lang/String;");
    auto description = static_cast<jstring>(env->CallObjectMethod(pending, to_string));
    const char* desc = description != nullptr ? env->GetStringUTFChars(description, nullptr) : nullptr;
    snprintf(text + used, sizeof(text) - used, " %s", desc != nullptr ? desc : "?");
    if (desc != nullptr) env->ReleaseStringUTFChars(description, desc);
  }
  return env->NewStringUTF(text);
}

}  // extern "C"
