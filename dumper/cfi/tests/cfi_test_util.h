// Builders of tiny CFI sections in a buffer source, for the CFI tests and fuzzers' seeds.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "cfi/cfi.h"
#include "cfi/dwarf.h"
#include "common/tests/byte_writer.h"
#include "memory/memory.h"

// The encoding compilers give FDE addresses in .eh_frame.
constexpr uint8_t kPcrelSdata4 = DW_EH_PE_pcrel | DW_EH_PE_sdata4;

struct CieShape {
  uint8_t version = 1;
  std::string augmentation = "zR";
  uint8_t address_size = 8;
  uint8_t segment_size = 0;
  uint64_t code_align = 4;
  int64_t data_align = -8;
  uint64_t ra = 30;
  std::vector<uint8_t> aug_data = {kPcrelSdata4};
  std::vector<uint8_t> instructions = {DW_CFA_def_cfa, 31, 0};  // CFA = sp + 0
  bool wide = false;
};

struct FdeSpec {
  uint64_t cie = 0;         // offset of its CIE in the section
  uint8_t encoding = kPcrelSdata4;  // how pc_begin and range are written (must match the CIE)
  uint64_t pc_begin = 0;
  uint64_t range = 0;
  bool z = true;  // the CIE's augmentation starts with 'z': write the augmentation data
  std::vector<uint8_t> aug_data;
  std::vector<uint8_t> instructions;
  bool wide = false;
};

// One CFI section that will lie at `base` in the source; virtual address = source offset + pc_bias.
struct CfiSection {
  CfiSectionKind kind = CFI_EH_FRAME;
  uint64_t base = 0x40;
  uint64_t pc_bias = 0x1000;
  ByteWriter w;

  bool debug() const { return kind == CFI_DEBUG_FRAME; }

  // Length field, then the id/pointer; returns the offset of the pointer field.
  size_t begin_entry(bool wide, size_t* length_at) {
    *length_at = w.size();
    if (wide) {
      w.u32(0xffffffff).u64(0);
    } else {
      w.u32(0);
    }
    return w.size();
  }
  void end_entry(bool wide, size_t length_at) {
    size_t after_length = length_at + (wide ? 12 : 4);
    uint64_t length = w.size() - after_length;
    if (wide) {
      w.put(length_at + 4, length, 8);
    } else {
      w.put(length_at, length, 4);
    }
  }

  uint64_t add_cie(const CieShape& c) {
    size_t length_at = 0;
    uint64_t offset = w.size();
    begin_entry(c.wide, &length_at);
    if (debug() && c.wide) {
      w.u64(~0ull);
    } else {
      w.u32(debug() ? 0xffffffff : 0);
    }
    w.u8(c.version).str(c.augmentation);
    if (c.version >= 4) w.u8(c.address_size).u8(c.segment_size);
    w.uleb(c.code_align).sleb(c.data_align);
    if (c.version == 1) {
      w.u8(c.ra);
    } else {
      w.uleb(c.ra);
    }
    if (!c.augmentation.empty() && c.augmentation[0] == 'z') w.uleb(c.aug_data.size()).bytes(c.aug_data);
    w.bytes(c.instructions);
    while ((w.size() - offset) % 8 != 0) w.u8(DW_CFA_nop);  // padding
    end_entry(c.wide, length_at);
    return offset;
  }

  void write_value(uint8_t encoding, uint64_t value) {
    switch (encoding & DW_EH_PE_FORMAT_MASK) {
      case DW_EH_PE_uleb128: w.uleb(value); break;
      case DW_EH_PE_sleb128: w.sleb((int64_t)value); break;
      default: w.le(value, dwarf_encoded_size(encoding)); break;
    }
  }

  uint64_t add_fde(const FdeSpec& f) {
    size_t length_at = 0;
    uint64_t offset = w.size();
    size_t id_pos = begin_entry(f.wide, &length_at);
    if (debug()) {
      if (f.wide) {
        w.u64(f.cie);
      } else {
        w.u32(f.cie);
      }
    } else {
      w.u32(id_pos - f.cie);
    }
    uint64_t field_vaddr = base + w.size() + pc_bias;
    const bool pcrel = (f.encoding & DW_EH_PE_APPLICATION_MASK) == DW_EH_PE_pcrel;
    write_value(f.encoding, pcrel ? f.pc_begin - field_vaddr : f.pc_begin);
    write_value(f.encoding & DW_EH_PE_FORMAT_MASK, f.range);
    if (f.z) w.uleb(f.aug_data.size()).bytes(f.aug_data);
    w.bytes(f.instructions);
    end_entry(f.wide, length_at);
    return offset;
  }

  void terminator() { w.u32(0); }
};

// A source of `lead` filler bytes, then the section, then `trail` filler bytes.
inline MemorySource* make_source(const std::vector<uint8_t>& bytes, uint64_t lead = 0,
                                 uint64_t trail = 0) {
  uint64_t size = lead + bytes.size() + trail;
  uint8_t* data = (uint8_t*)malloc(size ? size : 1);
  memset(data, 0xa5, size);
  if (!bytes.empty()) memcpy(data + lead, bytes.data(), bytes.size());
  return buffer_memory_create(data, size);
}

// A reader over a section of its own source; everything is released with it.
struct TestReader {
  MemorySource* source = nullptr;
  CfiReader* reader = nullptr;

  TestReader() = default;
  TestReader(const CfiSection& s, uint64_t trail = 0, int32_t pid = 0) {
    source = make_source(s.w.b, s.base, trail);
    cfi_reader_create(&reader, source, pid, s.pc_bias, 0, s.base, s.w.size(), s.kind);
  }
  TestReader(const TestReader&) = delete;
  TestReader& operator=(const TestReader&) = delete;
  ~TestReader() {
    cfi_reader_free(reader);
    memory_source_release(source);
  }
};
