// A bounded walk over a byte source. Every parser of untrusted bytes (ELF tables, build-id notes,
// call-frame information) reads through one, so that each length and offset is checked in one place.
#pragma once

#include <stdint.h>

#include "common/bytes.h"
#include "common/status.h"
#include "memory/memory.h"

// Reads start at position, move it past what they read, and never reach end. A read that fails
// leaves position where it was and reports why:
//   STATUS_BAD_FORMAT  the bytes would run past end: the record lies about its own size;
//   STATUS_NO_DATA     the source cannot give them (it ends there, or the process memory is gone).
// A cursor made by cursor_from has no end of its own: there only the source, and the top of the
// 64-bit space where no source has bytes, bound the reads (STATUS_NO_DATA).
struct ByteCursor {
  const MemorySource* source;
  uint64_t position;
  uint64_t end;
};

enum : uint64_t { CURSOR_NO_END = UINT64_MAX };

// A cursor over [start, start + size), cut at the top of the 64-bit space.
static inline ByteCursor cursor_over(const MemorySource* source, uint64_t start, uint64_t size) {
  uint64_t end;
  if (!checked_add(start, size, &end)) end = CURSOR_NO_END;
  return ByteCursor{source, start, end};
}
// From start to wherever the source ends.
static inline ByteCursor cursor_from(const MemorySource* source, uint64_t start) {
  return ByteCursor{source, start, CURSOR_NO_END};
}
static inline uint64_t cursor_left(const ByteCursor* cursor) {
  return cursor->position < cursor->end ? cursor->end - cursor->position : 0;
}

// Bytes in hand (copied out of the crashed process by one read, say) as the source of a cursor,
// so that they are walked like any other untrusted bytes. The caller keeps it, and the bytes,
// while the cursor is in use.
struct HeldBytes {
  BufferMemory bytes;
  MemorySource source;
};
// A cursor over the size bytes at data, through held.
static inline ByteCursor cursor_over_held(uint8_t* data, uint64_t size, HeldBytes* held) {
  held->bytes = BufferMemory{data, size};
  held->source = MemorySource{&held->bytes, &BUFFER_MEMORY_OPS};
  return cursor_over(&held->source, 0, size);
}

// Moves to an absolute position at or before end.
StatusCode cursor_seek(ByteCursor* cursor, uint64_t position);
StatusCode cursor_skip(ByteCursor* cursor, uint64_t count);
// Narrows the cursor to the next length bytes (its end moves in, never out).
StatusCode cursor_limit(ByteCursor* cursor, uint64_t length);

// Exactly count bytes.
StatusCode cursor_read(ByteCursor* cursor, void* destination, uint64_t count);
// Up to count bytes, as many as the source and end allow; returns how many were read.
uint64_t cursor_read_some(ByteCursor* cursor, void* destination, uint64_t count);

// Little-endian unsigned values of size bytes (1 to 8).
StatusCode cursor_le(ByteCursor* cursor, uint64_t size, uint64_t* value);
StatusCode cursor_u8(ByteCursor* cursor, uint8_t* value);
StatusCode cursor_u16(ByteCursor* cursor, uint16_t* value);
StatusCode cursor_u32(ByteCursor* cursor, uint32_t* value);
StatusCode cursor_u64(ByteCursor* cursor, uint64_t* value);

// LEB128 numbers of any length: byte i adds its low seven bits shifted by 7 i (modulo 64).
StatusCode cursor_uleb128(ByteCursor* cursor, uint64_t* value);
StatusCode cursor_sleb128(ByteCursor* cursor, int64_t* value);

// A NUL-terminated string into buffer, read no further than end: position moves past the NUL.
// STATUS_NO_SPACE when no NUL comes within the buffer or before end (the buffer then holds no
// terminated text); STATUS_NO_DATA when a byte cannot be read.
StatusCode cursor_string(ByteCursor* cursor, char* buffer, uint64_t buffer_size);
