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

// The writers. Text for the bound tombstone descriptor goes into the tombstone output below; any
// other descriptor is written at once.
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

// The tombstone output: one static buffer of OUTPUT_BUFFER_SIZE bytes in front of one descriptor,
// written from file offset 0 on (over what the file holds, as plain writes would). It reaches the
// file when it is full and at each output_flush, so that a dumper killed at any moment leaves a
// prefix of its text that lacks at most what came after the last flush. The first failed write
// ends the output: every later write and flush returns that status. Safe against a signal handler
// that flushes (or unbuffers) in the middle of an append or a flush of the main sequence.
enum : size_t { OUTPUT_BUFFER_SIZE = 64 * 1024 };
// Binds the output to fd (-1: to none), with nothing buffered and no failure.
void output_bind(int fd);
bool output_is_bound(int fd);
// Appends to the bound output (STATUS_INVALID_ARG when none is bound).
StatusCode output_write(const void* data, size_t length);
// Writes what is buffered for fd: STATUS_OK at once for a descriptor that is not the bound one.
StatusCode output_flush(int fd);
// For a signal handler that writes a last word: flushes, and from then on every write to the bound
// descriptor goes straight to the file after what is there.
StatusCode output_unbuffer(void);
