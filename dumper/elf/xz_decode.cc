// XZ decoding with liblzma, driven in passes that each fill the free room of a doubling buffer.
#include "elf/xz_decode.h"

#include <lzma.h>
#include <stdlib.h>

// The dictionary the decoder may allocate; xz -9 needs 64 MiB, so this admits every preset.
static constexpr uint64_t XZ_MEMORY_LIMIT = 96ull << 20;

StatusCode xz_decode(const uint8_t* input, uint64_t size, uint64_t limit, uint8_t** output,
                     uint64_t* output_size, uint64_t* decoded) {
  *output = nullptr;
  *output_size = 0;
  if (decoded != nullptr) *decoded = 0;
  if (input == nullptr || size == 0 || limit == 0) return STATUS_INVALID_ARG;

  lzma_stream stream = LZMA_STREAM_INIT;
  // Concatenated mode accepts several streams and the zero padding between them, and rejects anything
  // else after the last footer.
  if (lzma_stream_decoder(&stream, XZ_MEMORY_LIMIT, LZMA_CONCATENATED) != LZMA_OK) {
    return STATUS_NO_MEMORY;
  }
  stream.next_in = input;
  stream.avail_in = size;

  // One byte of room past the limit tells a stream that ends exactly at the limit from one that
  // would go on.
  const uint64_t ceiling = limit == UINT64_MAX ? limit : limit + 1;
  uint8_t* buffer = nullptr;
  uint64_t capacity = size > ceiling / 2 ? ceiling : size * 2;
  StatusCode status = STATUS_OK;
  for (;;) {
    if (stream.avail_out == 0) {
      if (buffer != nullptr && capacity >= ceiling) {
        status = STATUS_RANGE;
        break;
      }
      capacity = capacity > ceiling / 2 ? ceiling : capacity * 2;
      uint8_t* grown = static_cast<uint8_t*>(realloc(buffer, capacity));
      if (grown == nullptr) {
        status = STATUS_NO_MEMORY;
        break;
      }
      buffer = grown;
      stream.next_out = buffer + stream.total_out;
      stream.avail_out = capacity - stream.total_out;
    }
    lzma_ret ret = lzma_code(&stream, LZMA_FINISH);
    if (ret == LZMA_STREAM_END) break;
    if (ret == LZMA_OK) continue;
    // LZMA_BUF_ERROR here means the input ended inside a stream.
    status = ret == LZMA_MEM_ERROR ? STATUS_NO_MEMORY : STATUS_BAD_FORMAT;
    break;
  }
  const uint64_t produced = stream.total_out;
  lzma_end(&stream);
  if (decoded != nullptr) *decoded = produced;
  if (status == STATUS_OK && produced > limit) status = STATUS_RANGE;
  if (status == STATUS_OK && produced == 0) status = STATUS_NO_DATA;
  if (status != STATUS_OK) {
    free(buffer);
    return status;
  }
  uint8_t* trimmed = static_cast<uint8_t*>(realloc(buffer, produced));
  *output = trimmed != nullptr ? trimmed : buffer;
  *output_size = produced;
  return STATUS_OK;
}
