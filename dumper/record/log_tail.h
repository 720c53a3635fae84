// The app's last log lines (spare_option bit 4): the ring that libzelklog keeps in its own memory,
// found through the dynamic symbol tables of the mapped images and printed as the platform prints
// a log line. Its layout is libzelklog's (zelklog/README.md, "The log tail ring"); every byte of it
// is the crashed process's and is checked before use.
#pragma once

#include <stdint.h>

#include "common/status.h"
#include "record/record.h"
#include "snapshot/snapshot.h"

enum : uint64_t {
  LOG_TAIL_LINES = 50,
  // The largest ring read (libzelklog's is 32832 bytes); a symbol that claims more is read this
  // far.
  LOG_RING_READ_MAX = 128 * 1024,
  // Images probed for the ring's symbol, in map order.
  LOG_RING_MAX_IMAGES = 512,
};

// Where the ring lives: the first image in map order that defines the symbol "zelklog_ring",
// probed at the first readable map of each file. Binds nothing.
bool find_log_ring(const MapList* maps, int32_t pid, uint64_t* address, uint64_t* size);

// write_log_tail (record.h) writes "--------- tail end of log main", then the last LOG_TAIL_LINES
// complete lines of the ring in log order, "MM-DD HH:MM:SS.mmm PPPPP TTTTT P TAG     : MESSAGE"
// with the time at utc_offset_s, and an empty line as the sections around it end; nothing at all
// when no ring is found or it holds no complete line. This is the same from size bytes of a ring
// already read.
StatusCode write_log_ring(const uint8_t* ring, uint64_t size, int64_t utc_offset_s, int fd);
