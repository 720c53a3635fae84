// Diagnostics of the dumper: only the Android log, tag "sovrek_dumper".
#pragma once

#include <android/log.h>

#define SOVREK_LOG_TAG "sovrek_dumper"
#define DLOG_ERROR(...) __android_log_print(ANDROID_LOG_ERROR, SOVREK_LOG_TAG, __VA_ARGS__)
#define DLOG_WARN(...) __android_log_print(ANDROID_LOG_WARN, SOVREK_LOG_TAG, __VA_ARGS__)
