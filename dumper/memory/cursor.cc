// The bounded byte cursor that the parsers of untrusted bytes share.
#include "memory/cursor.h"

#include <string.h>

namespace {

// Whether count more bytes fit before end; the status to report when they do not.
StatusCode check_room(const ByteCursor* cursor, uint64_t count) {
  // Comparing count with the bytes left avoids forming position + count, which could wrap for a
  // huge count taken from the input.
  if (count <= cursor_left(cursor)) return STATUS_OK;
  return cursor->end == CURSOR_NO_END ? STATUS_NO_DATA : STATUS_BAD_FORMAT;
}

// Counts bytes from an unmoved position, so a failure midway leaves the cursor at the start of the
// number. The bytes E5 8E 26 give 0x65 + (0x0e << 7) + (0x26 << 14) = 624485.
StatusCode read_leb128(ByteCursor* cursor, bool is_signed, uint64_t* out) {
  uint64_t value = 0;
  uint64_t count = 0;
  uint8_t byte = 0;
  do {
    // The room is measured from the unmoved position, so it must cover the bytes already taken
    // plus this one.
    RETURN_IF_FAILED(check_room(cursor, count + 1));
    if (memory_read(cursor->source, cursor->position + count, &byte, 1) != 1) return STATUS_NO_DATA;
    // The modulo keeps the shift below 64, as a larger one is undefined: the eleventh byte shifts
    // by 70 % 64 = 6.
    value |= static_cast<uint64_t>(byte & 0x7f) << ((7 * count) % 64);
    ++count;
  } while ((byte & 0x80) != 0);
  // Sign bits only where the number left room for them: the tenth byte of a 64-bit value already
  // carries bit 63, and filling from (70 mod 64) upward would corrupt it.
  if (is_signed && (byte & 0x40) != 0 && 7 * count < 64) value |= ~0ull << (7 * count);
  cursor->position += count;
  *out = value;
  return STATUS_OK;
}

}  // namespace

// Moving backwards is allowed, and so is landing exactly on end, where nothing is left to read.
StatusCode cursor_seek(ByteCursor* cursor, uint64_t position) {
  if (position > cursor->end) return STATUS_BAD_FORMAT;
  cursor->position = position;
  return STATUS_OK;
}

StatusCode cursor_skip(ByteCursor* cursor, uint64_t count) {
  RETURN_IF_FAILED(check_room(cursor, count));
  cursor->position += count;
  return STATUS_OK;
}

StatusCode cursor_limit(ByteCursor* cursor, uint64_t length) {
  RETURN_IF_FAILED(check_room(cursor, length));
  // Cannot overflow, since length was just found to fit before end. A cursor without an end gains
  // one here, so later overruns report STATUS_BAD_FORMAT.
  cursor->end = cursor->position + length;
  return STATUS_OK;
}

StatusCode cursor_read(ByteCursor* cursor, void* destination, uint64_t count) {
  RETURN_IF_FAILED(check_room(cursor, count));
  if (!memory_read_exact(cursor->source, cursor->position, destination, count)) return STATUS_NO_DATA;
  cursor->position += count;
  return STATUS_OK;
}

uint64_t cursor_read_some(ByteCursor* cursor, void* destination, uint64_t count) {
  const uint64_t left = cursor_left(cursor);
  const uint64_t got =
      memory_read(cursor->source, cursor->position, destination, count < left ? count : left);
  cursor->position += got;
  return got;
}

StatusCode cursor_le(ByteCursor* cursor, uint64_t size, uint64_t* value) {
  if (size < 1 || size > 8) return STATUS_INVALID_ARG;
  // Zeroed so that the bytes not read count as high zeros: 34 12 with size 2 loads as 0x1234.
  uint8_t bytes[8] = {};
  RETURN_IF_FAILED(cursor_read(cursor, bytes, size));
  *value = load_le64(bytes);
  return STATUS_OK;
}

StatusCode cursor_u8(ByteCursor* cursor, uint8_t* value) { return cursor_read(cursor, value, 1); }

StatusCode cursor_u16(ByteCursor* cursor, uint16_t* value) {
  uint64_t v;
  RETURN_IF_FAILED(cursor_le(cursor, 2, &v));
  *value = static_cast<uint16_t>(v);
  return STATUS_OK;
}

StatusCode cursor_u32(ByteCursor* cursor, uint32_t* value) {
  uint64_t v;
  RETURN_IF_FAILED(cursor_le(cursor, 4, &v));
  *value = static_cast<uint32_t>(v);
  return STATUS_OK;
}

StatusCode cursor_u64(ByteCursor* cursor, uint64_t* value) { return cursor_le(cursor, 8, value); }

StatusCode cursor_uleb128(ByteCursor* cursor, uint64_t* value) {
  return read_leb128(cursor, false, value);
}

StatusCode cursor_sleb128(ByteCursor* cursor, int64_t* value) {
  uint64_t v;
  // The single byte 0x7f has its sign bit 0x40 set, so bits 7 and up are filled and the result is
  // -1.
  RETURN_IF_FAILED(read_leb128(cursor, true, &v));
  *value = static_cast<int64_t>(v);
  return STATUS_OK;
}

StatusCode cursor_string(ByteCursor* cursor, char* buffer, uint64_t buffer_size) {
  RETURN_IF_FAILED(
      memory_read_string(cursor->source, cursor->position, buffer, buffer_size, cursor_left(cursor)));
  // STATUS_OK means the NUL was stored, so strlen stops inside buffer; "abc" moves the position by
  // 4.
  cursor->position += strlen(buffer) + 1;
  return STATUS_OK;
}
