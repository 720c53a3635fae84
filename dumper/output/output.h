// The signal-safe formatter and the writers that push bytes into the tombstone.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "common/status.h"

// printf-like, no heap, no locale, no floating point. Supports the flags 0 and -, a width, the length
// modifiers hh h l ll t z, and d i o u x X c s p %. Output stops before a conversion that has the flag
// (space) or +, or a precision, and at anything else (floating point, %n, '*', '#'). Returns the full
// length the output would have had; the buffer holds at most size-1 bytes of it plus a NUL.
int64_t safe_format(char* buffer, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int64_t safe_vformat(char* buffer, size_t size, const char* format, va_list args);

StatusCode write_all(int fd, const void* data, size_t length);
StatusCode write_str(int fd, const char* text);
// safe_vformat into a 1024-byte stack buffer, then write_all.
StatusCode write_fmt(int fd, const char* format, ...) __attribute__((format(printf, 2, 3)));
// libc vsnprintf into a 1024-byte stack buffer, then write_all.
StatusCode write_libc_fmt(int fd, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Copies text (null: nothing) into buffer with every control byte (0x01-0x1f, 0x7f) written as a
// backslash and three octal digits, the way the kernel writes a newline in a maps name ("\012"), so
// that text from the crashed process cannot start a tombstone line of its own. Backslashes and bytes
// from 0x80 up stay as they are: text without control bytes comes out unchanged. Stops where the next
// byte or whole escape does not fit; returns the length written, at most size-1 (a NUL follows).
size_t escape_text(char* buffer, size_t size, const char* text);
