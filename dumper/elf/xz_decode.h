// The one place that knows the XZ decoder library: a whole XZ stream in memory to a heap buffer.
#pragma once

#include <stdint.h>

#include "common/status.h"

// Real mini-debuginfo decodes to a few MiB; anything near this is hostile or broken.
enum : uint64_t { XZ_DECODE_LIMIT = 128ull << 20 };

// Decodes the complete XZ data in [input, input + size): one or more streams, each ending with its
// footer, with only stream padding after them. The output starts at 4 x size and doubles while the
// decoder needs room, never past limit bytes. On success *output is a malloc'd buffer trimmed to
// *output_size bytes (at least 1), owned by the caller.
// STATUS_INVALID_ARG for empty input, STATUS_NO_MEMORY when a buffer cannot grow, STATUS_RANGE when the
// data would decode past limit, STATUS_BAD_FORMAT for corrupt, truncated or trailing bytes.
// decoded (null: not wanted) receives the bytes the decoder produced, on failure too: the work done.
StatusCode xz_decode(const uint8_t* input, uint64_t size, uint64_t limit, uint8_t** output,
                     uint64_t* output_size, uint64_t* decoded = nullptr);
