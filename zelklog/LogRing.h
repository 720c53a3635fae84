// The log tail: the last lines the logger logged, kept in a fixed ring inside the library, so that
// a crash dumper can read them out of a stopped process. The byte layout is an interface
// (documented in README.md, "The log tail ring"): readers in other processes rely on every offset
// below.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Symbol name, magic ("ZELKRING" in memory order) and version of the layout.
#define ZELKLOG_RING_SYMBOL "zelklog_ring"
constexpr uint64_t ZELKLOG_RING_MAGIC = 0x474e49524b4c455aULL;
constexpr uint32_t ZELKLOG_RING_VERSION = 1;

constexpr uint32_t ZELKLOG_RING_SLOTS = 64;  // a power of two: a ticket's slot is ticket % SLOTS
constexpr uint32_t ZELKLOG_RING_SLOT_SIZE = 512;
constexpr uint32_t ZELKLOG_RING_TAG_SIZE = 32;       // 31 bytes of tag and its NUL
constexpr uint32_t ZELKLOG_RING_MESSAGE_SIZE = 448;  // 447 bytes of message and its NUL

// All fields little-endian on every ABI that builds the library; no pointers, so a 32-bit and a
// 64-bit process lay the ring out alike.
struct ZelkLogRingHeader {
  uint64_t magic;         // 0: ZELKLOG_RING_MAGIC once the library is loaded; 0 before
  uint32_t version;       // 8
  uint32_t header_size;   // 12: bytes from the ring's start to slot 0
  uint32_t slot_count;    // 16
  uint32_t slot_size;     // 20
  uint32_t tag_size;      // 24: the tag field, NUL included
  uint32_t message_size;  // 28: the message field, NUL included
  uint64_t next_ticket;   // 32: tickets handed out so far (one per line, from 0)
  uint8_t reserved[24];   // 40
};

struct ZelkLogRingSlot {
  // 0: never written; 2t+1: the line of ticket t is being written; 2t+2: it is complete.
  uint64_t sequence;  // 0
  uint64_t time_ms;   // 8: CLOCK_REALTIME in milliseconds
  int32_t pid;        // 16
  int32_t tid;        // 20
  // Android log priority (2 V .. 6 E); 0 for a level outside the logger's table.
  uint8_t priority;                         // 24
  uint8_t reserved[7];                      // 25
  char tag[ZELKLOG_RING_TAG_SIZE];          // 32: NUL-terminated
  char message[ZELKLOG_RING_MESSAGE_SIZE];  // 64: NUL-terminated
};

struct ZelkLogRing {
  ZelkLogRingHeader header;
  ZelkLogRingSlot slots[ZELKLOG_RING_SLOTS];
};

static_assert(sizeof(ZelkLogRingHeader) == 64, "header layout");
static_assert(offsetof(ZelkLogRingHeader, next_ticket) == 32, "header layout");
static_assert(sizeof(ZelkLogRingSlot) == ZELKLOG_RING_SLOT_SIZE, "slot layout");
static_assert(offsetof(ZelkLogRingSlot, tag) == 32, "slot layout");
static_assert(offsetof(ZelkLogRingSlot, message) == 32 + ZELKLOG_RING_TAG_SIZE, "slot layout");
static_assert(offsetof(ZelkLogRing, slots) == sizeof(ZelkLogRingHeader), "ring layout");
static_assert((ZELKLOG_RING_SLOTS & (ZELKLOG_RING_SLOTS - 1)) == 0, "slot count is a power of two");

// The library's ring. Its own code writes it under the hidden name, which binds to the library's
// own bytes even where an executable has taken a copy of the exported one (a copy relocation);
// the exported name, which a reader looks up in the library's dynamic symbol table, is an alias
// of the same bytes.
extern "C" __attribute__((visibility("hidden"))) ZelkLogRing zelklog_own_ring;
extern "C" __attribute__((visibility("default"))) ZelkLogRing zelklog_ring;

// One line as the ring keeps it; the texts are cut to their fields. message_length bounds the
// bytes read from message (a raw write need not be terminated); it stops at a NUL as well.
struct ZelkLogRingLine {
  uint64_t time_ms;
  int32_t priority;
  const char* tag;
  const char* message;
  size_t message_length;
};

// Fills in the header (the library's constructor does this; again is harmless).
void zelklog_ring_init(ZelkLogRing* ring);
// Adds one line of the calling thread under the next ticket without taking a lock. The line stays
// out of the ring only when its slot is held by a writer that is still at it, or already holds a
// newer line (the ring went round while this writer was stalled).
void zelklog_ring_record(ZelkLogRing* ring, const ZelkLogRingLine& line);
// zelklog_ring_record in two steps: the ticket fixes the line's place in log order (the file
// channel takes it under the file's lock), the put writes the line in the ticket's slot (after the
// lock is let go).
uint64_t zelklog_ring_ticket(ZelkLogRing* ring);
void zelklog_ring_put(ZelkLogRing* ring, uint64_t ticket, const ZelkLogRingLine& line);

// The put's own steps, for the tests that stall a writer half way: claim takes the ticket's slot
// (null: the line stays out), commit marks the line complete; begin is a new ticket and its claim.
ZelkLogRingSlot* zelklog_ring_claim(ZelkLogRing* ring, uint64_t ticket);
void zelklog_ring_commit(ZelkLogRingSlot* slot, uint64_t ticket);
ZelkLogRingSlot* zelklog_ring_begin(ZelkLogRing* ring, uint64_t* ticket);
