// Log tail rings laid out as zelklog/README.md describes them, every field open to forgery: the
// record's log tail tests and its fuzzer's seeds.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "common/tests/byte_writer.h"

struct RingSlotSpec {
  uint64_t sequence;  // 2t+2 complete, 2t+1 being written, 0 never written
  uint64_t time_ms;
  int32_t pid, tid;
  uint8_t priority;
  std::string tag, message;  // put into their fields as they are, terminated when they fit
};

struct RingSpec {
  uint64_t magic = 0x474e49524b4c455aULL;
  uint32_t version = 1;
  uint32_t header_size = 64, slot_count = 64, slot_size = 512, tag_size = 32, message_size = 448;
  uint64_t next_ticket = 0;
  std::vector<RingSlotSpec> slots;  // slot i; the rest stay never written
  // The field sizes the bytes are laid out with (the claimed ones above may lie): 0 for the claim.
  uint32_t real_slot_count = 0, real_slot_size = 0, real_tag_size = 0;

  std::vector<uint8_t> bytes() const {
    const uint32_t count = real_slot_count != 0 ? real_slot_count : slot_count;
    const uint32_t stride = real_slot_size != 0 ? real_slot_size : slot_size;
    const uint32_t tag_field = real_tag_size != 0 ? real_tag_size : tag_size;
    ByteWriter w;
    w.u64(magic)
        .u32(version)
        .u32(header_size)
        .u32(slot_count)
        .u32(slot_size)
        .u32(tag_size)
        .u32(message_size)
        .u64(next_ticket);
    w.b.resize(64);
    std::vector<uint8_t> out = w.b;
    const size_t header = header_size <= 4096 ? header_size : 64;
    out.resize(header + static_cast<size_t>(count) * stride, 0);
    for (size_t i = 0; i < slots.size() && i < count; ++i) {
      const RingSlotSpec& s = slots[i];
      const size_t at = header + i * stride;
      put_le(out, at, s.sequence, 8);
      put_le(out, at + 8, s.time_ms, 8);
      put_le(out, at + 16, static_cast<uint32_t>(s.pid), 4);
      put_le(out, at + 20, static_cast<uint32_t>(s.tid), 4);
      out[at + 24] = s.priority;
      put_text(out, at + 32, tag_field, s.tag);
      put_text(out, at + 32 + tag_field, stride - 32 - tag_field, s.message);
    }
    return out;
  }

  static void put_text(std::vector<uint8_t>& out, size_t at, size_t field,
                       const std::string& text) {
    for (size_t i = 0; i < field; ++i) out[at + i] = i < text.size() ? text[i] : 0;
  }
};

// A line complete under ticket t, in the slot the writer would use.
inline RingSlotSpec ring_line(uint64_t ticket, uint64_t time_ms, int32_t pid, int32_t tid,
                              uint8_t priority, const std::string& tag,
                              const std::string& message) {
  return RingSlotSpec{2 * ticket + 2, time_ms, pid, tid, priority, tag, message};
}
