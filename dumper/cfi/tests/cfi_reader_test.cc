// The CFI reader over hand-made sections: primitives, CIE parsing and cache, FDE lookup, and
// sections that lie about their sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "cfi_test_util.h"

namespace {

// Byte strings are built, then moved into place: assigning an initializer list to a vector
// instantiates a copy that GCC 12 takes for a memmove to null (-Wnonnull) in optimised builds.
using Bytes = std::vector<uint8_t>;

TEST(CfiPrimitives, EncodedPointers) {
  struct Case {
    uint8_t encoding;
    std::vector<uint8_t> bytes;
    uint64_t pcrel_base;
    uint64_t datarel_base;
    StatusCode status;
    uint64_t value;
    uint64_t advance;
  };
  const uint64_t none = ~0ull;
  const Case cases[] = {
      {DW_EH_PE_absptr, {1, 2, 3, 4, 5, 6, 7, 8}, none, none, 0, 0x0807060504030201, 8},
      {DW_EH_PE_uleb128, {0x80, 0x01}, none, none, 0, 128, 2},
      {DW_EH_PE_udata2, {0xff, 0xff}, none, none, 0, 0xffff, 2},
      {DW_EH_PE_udata4, {0xfe, 0xff, 0xff, 0xff}, none, none, 0, 0xfffffffe, 4},
      {DW_EH_PE_udata8, {0, 0, 0, 0, 0, 0, 0, 0x80}, none, none, 0, 1ull << 63, 8},
      {DW_EH_PE_sleb128, {0x7e}, none, none, 0, (uint64_t)-2, 1},
      {DW_EH_PE_sdata2, {0xfe, 0xff}, none, none, 0, (uint64_t)-2, 2},
      {DW_EH_PE_sdata4, {0xfc, 0xff, 0xff, 0xff}, none, none, 0, (uint64_t)-4, 4},
      {DW_EH_PE_sdata8, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, none, none, 0, ~0ull, 8},
      {DW_EH_PE_udata1, {0x90}, none, none, 0, 0x90, 1},
      {DW_EH_PE_sdata1, {0x90}, none, none, 0, (uint64_t)-112, 1},
      {kPcrelSdata4, {0xf0, 0xff, 0xff, 0xff}, 0x1000, none, 0, 0x1000 - 16, 4},
      // indirect is ignored
      {DW_EH_PE_indirect | kPcrelSdata4, {0xf0, 0xff, 0xff, 0xff}, 0x1000, none, 0, 0x1000 - 16, 4},
      {DW_EH_PE_datarel | DW_EH_PE_sdata4, {0x10, 0, 0, 0}, none, 0x200, 0, 0x210, 4},
      // sums wrap
      {DW_EH_PE_pcrel | DW_EH_PE_sdata8, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 1, none, 0,
       0, 8},
      {DW_EH_PE_omit, {9, 9}, none, none, 0, 0, 0},
      {kPcrelSdata4, {0, 0, 0, 0}, none, none, STATUS_NO_BASE, 0, 0},
      {DW_EH_PE_datarel | DW_EH_PE_sdata4, {0, 0, 0, 0}, none, none, STATUS_NO_BASE, 0, 0},
      {DW_EH_PE_textrel | DW_EH_PE_sdata4, {0, 0, 0, 0}, 0, 0, STATUS_NO_BASE, 0, 0},  // textrel
      {DW_EH_PE_funcrel | DW_EH_PE_sdata4, {0, 0, 0, 0}, 0, 0, STATUS_NO_BASE, 0, 0},  // funcrel
      {0x05, {0, 0, 0, 0}, none, none, STATUS_BAD_FORMAT, 0, 0},
      {0x08, {0, 0, 0, 0}, none, none, STATUS_BAD_FORMAT, 0, 0},
      {0x0f, {0, 0, 0, 0}, none, none, STATUS_BAD_FORMAT, 0, 0},
      {0x60, {0, 0, 0, 0}, none, none, STATUS_BAD_FORMAT, 0, 0},
      {0x5b, {0, 0, 0, 0}, none, none, STATUS_BAD_FORMAT, 0, 0},
      {DW_EH_PE_sdata4, {1, 2, 3}, none, none, STATUS_NO_DATA, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "encoding 0x" << std::hex << (int)c.encoding);
    MemorySource* source = make_source(c.bytes, 0x10);
    ByteCursor cursor = cursor_from(source, 0x10);
    const EncodedBases bases = {c.pcrel_base, c.datarel_base};
    uint64_t value = 77;
    EXPECT_EQ(cfi_read_encoded(&cursor, c.encoding, &bases, &value), c.status);
    EXPECT_EQ(value, c.status == 0 ? c.value : 0);
    if (c.status == 0) {
      EXPECT_EQ(cursor.position, 0x10 + c.advance);
    }
    memory_source_release(source);
  }
}

TEST(CfiPrimitives, AlignedRoundsTheCursorUp) {
  std::vector<uint8_t> bytes(24, 0);
  bytes[8] = 0x42;  // offset 0x18 of the source
  MemorySource* source = make_source(bytes, 0x10);
  ByteCursor cursor = cursor_from(source, 0x11);
  uint64_t value = 0;
  EXPECT_EQ(cfi_read_encoded(&cursor, DW_EH_PE_aligned, nullptr, &value), 0);
  EXPECT_EQ(value, 0x42u);
  EXPECT_EQ(cursor.position, 0x20u);
  cursor.position = ~0ull - 3;
  EXPECT_EQ(cfi_read_encoded(&cursor, DW_EH_PE_aligned, nullptr, &value), STATUS_RANGE);
  EXPECT_EQ(cursor.position, ~0ull - 3);
  memory_source_release(source);
}

TEST(CfiPrimitives, EncodedValuesStayInsideTheCursor) {
  // The section ends two bytes into an sdata4 value whose bytes the source still holds.
  MemorySource* source = make_source({0x10, 0, 0, 0}, 0x10);
  ByteCursor cursor = cursor_over(source, 0x10, 2);
  uint64_t value = 77;
  EXPECT_EQ(cfi_read_encoded(&cursor, DW_EH_PE_sdata4, nullptr, &value), STATUS_BAD_FORMAT);
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(cursor.position, 0x10u);
  memory_source_release(source);
}

// ---- CIEs ----

struct CieCase {
  const char* name;
  CfiSectionKind kind;
  CieShape shape;
  bool parses;
  uint8_t fde_encoding;
};

CieShape cie(std::function<void(CieShape&)> edit) {
  CieShape c;
  edit(c);
  return c;
}

TEST(CfiCie, ParseTable) {
  const CieCase cases[] = {
      {"zR", CFI_EH_FRAME, CieShape(), true, kPcrelSdata4},
      {"version 3", CFI_EH_FRAME, cie([](CieShape& c) { c.version = 3; }), true, kPcrelSdata4},
      {"version 2", CFI_EH_FRAME, cie([](CieShape& c) { c.version = 2; }), false, 0},
      {"version 6", CFI_EH_FRAME, cie([](CieShape& c) { c.version = 6; }), false, 0},
      {"ra 32", CFI_EH_FRAME, cie([](CieShape& c) { c.ra = 32; }), true, kPcrelSdata4},
      {"ra 33", CFI_EH_FRAME, cie([](CieShape& c) { c.ra = 33; }), false, 0},
      {"ra 33 uleb", CFI_EH_FRAME, cie([](CieShape& c) { c.version = 3, c.ra = 33; }), false, 0},
      {"7 letters", CFI_EH_FRAME,
       cie([](CieShape& c) { c.augmentation = "zRSSSSS"; }), true, kPcrelSdata4},
      {"8 letters", CFI_EH_FRAME,
       cie([](CieShape& c) { c.augmentation = "zRSSSSSS"; }), false, 0},
      {"zPLR", CFI_EH_FRAME, cie([](CieShape& c) {
         c.augmentation = "zPLR";
         // personality (encoding, 4 bytes), LSDA encoding, FDE encoding
         c.aug_data = Bytes{DW_EH_PE_indirect | kPcrelSdata4, 0x10, 0, 0, 0, kPcrelSdata4,
                            DW_EH_PE_udata4};
       }), true, DW_EH_PE_udata4},
      {"zRS", CFI_EH_FRAME, cie([](CieShape& c) {
         c.augmentation = "zRS";
         c.aug_data = Bytes{DW_EH_PE_sdata4};
       }), true, DW_EH_PE_sdata4},
      {"letters read past the data", CFI_EH_FRAME, cie([](CieShape& c) {
         c.augmentation = "zPR";
         c.aug_data = Bytes{DW_EH_PE_udata4, 1, 2, 3, 4};  // the R byte would be outside
       }), false, 0},
      // without R: absolute, address-sized, whatever the length format
      {"no R, 32-bit length", CFI_EH_FRAME, cie([](CieShape& c) { c.augmentation = ""; }), true,
       DW_EH_PE_absptr},
      {"no R, 64-bit length", CFI_EH_FRAME,
       cie([](CieShape& c) { c.augmentation = "", c.wide = true; }), true, DW_EH_PE_absptr},
      {"64-bit length zR", CFI_EH_FRAME, cie([](CieShape& c) { c.wide = true; }), true,
       kPcrelSdata4},
      {"debug_frame v1", CFI_DEBUG_FRAME, cie([](CieShape& c) { c.augmentation = ""; }), true,
       DW_EH_PE_absptr},
      {"debug_frame v3 wide", CFI_DEBUG_FRAME,
       cie([](CieShape& c) { c.augmentation = "", c.version = 3, c.wide = true; }), true,
       DW_EH_PE_absptr},
      {"debug_frame v4 address_size 4", CFI_DEBUG_FRAME, cie([](CieShape& c) {
         c.augmentation = "", c.version = 4, c.address_size = 4;
       }), true, DW_EH_PE_udata4},
      {"debug_frame v4 address_size 2", CFI_DEBUG_FRAME, cie([](CieShape& c) {
         c.augmentation = "", c.version = 4, c.address_size = 2;
       }), false, 0},
  };
  for (const CieCase& c : cases) {
    SCOPED_TRACE(c.name);
    CfiSection s;
    s.kind = c.kind;
    uint64_t at = s.add_cie(c.shape);
    TestReader t(s);
    ASSERT_NE(t.reader, nullptr);
    CieInfo* info = nullptr;
    ASSERT_EQ(cfi_get_cie(t.reader, s.base + at, &info) == STATUS_OK, c.parses);
    if (!c.parses) {
      EXPECT_EQ(t.reader->cie_cache, nullptr);  // refusals are not cached
      continue;
    }
    EXPECT_EQ(info->fde_encoding, c.fde_encoding);
    EXPECT_EQ(info->code_align, c.shape.code_align);
    EXPECT_EQ(info->data_align, c.shape.data_align);
    EXPECT_EQ(info->return_address_register, c.shape.ra);
    EXPECT_STREQ(info->augmentation, c.shape.augmentation.c_str());
    EXPECT_EQ(info->instructions_end, s.base + s.w.size());
    // the initial instructions are where the builder put them
    uint8_t first = 0;
    ByteCursor instructions = cursor_over(t.source, info->instructions_start,
                                          info->instructions_end - info->instructions_start);
    if (!c.shape.instructions.empty()) {
      ASSERT_EQ(cursor_u8(&instructions, &first), 0);
      EXPECT_EQ(first, c.shape.instructions[0]);
    }
  }
}

TEST(CfiCie, IdMustMatchTheSectionKind) {
  CfiSection eh;  // CIE id 0
  uint64_t at = eh.add_cie(CieShape());
  CfiSection debug = eh;
  debug.kind = CFI_DEBUG_FRAME;  // the same bytes read as .debug_frame: id 0 is no CIE
  TestReader te(eh), td(debug);
  CieInfo* info = nullptr;
  EXPECT_EQ(cfi_get_cie(te.reader, eh.base + at, &info), STATUS_OK);
  EXPECT_NE(cfi_get_cie(td.reader, debug.base + at, &info), STATUS_OK);
}

// Red-black invariants: ordered keys, no red node with a red child, equal black height; returns the
// black height, or -1.
int check_rb(const CieInfo* node, const CieInfo* parent, uint64_t lo, uint64_t hi) {
  if (node == nullptr) return 1;
  if (node->parent != parent || node->offset < lo || node->offset > hi) return -1;
  if (node->colour == 1 && parent != nullptr && parent->colour == 1) return -1;
  int l = check_rb(node->left, node, lo, node->offset - 1);
  int r = check_rb(node->right, node, node->offset + 1, hi);
  if (l < 0 || r < 0 || l != r) return -1;
  return l + (node->colour == 0 ? 1 : 0);
}

TEST(CfiCie, CacheStaysBalancedAndParsesOnce) {
  for (int order = 0; order < 3; ++order) {
    SCOPED_TRACE(order);
    CfiSection s;
    std::vector<uint64_t> offsets;
    for (int i = 0; i < 300; ++i) offsets.push_back(s.base + s.add_cie(CieShape()));
    TestReader t(s);
    std::vector<uint64_t> insert = offsets;
    if (order == 1) std::reverse(insert.begin(), insert.end());
    if (order == 2) {
      for (size_t i = 0; i < insert.size(); ++i) std::swap(insert[i], insert[(i * 7919) % insert.size()]);
    }
    std::vector<CieInfo*> first;
    for (uint64_t off : insert) {
      CieInfo* info = nullptr;
      ASSERT_EQ(cfi_get_cie(t.reader, off, &info), STATUS_OK);
      first.push_back(info);
    }
    ASSERT_EQ(t.reader->cie_cache->colour, 0);
    int black_height = check_rb(t.reader->cie_cache, nullptr, 0, ~0ull);
    ASSERT_GT(black_height, 0);
    EXPECT_LE(black_height, 10);  // 300 nodes: height at most 2 log2(301)
    // Overwrite the bytes: cached records come back without another parse.
    BufferMemory* memory = (BufferMemory*)t.source->state;
    memset(memory->data, 0, memory->size);
    for (size_t i = 0; i < insert.size(); ++i) {
      CieInfo* again = nullptr;
      ASSERT_EQ(cfi_get_cie(t.reader, insert[i], &again), STATUS_OK);
      ASSERT_EQ(again, first[i]);
      ASSERT_EQ(first[i]->offset, insert[i]);
    }
  }
}

// ---- FDEs and lookup ----

struct Layout {
  CfiSection s;
  uint64_t cie = 0;
  std::vector<uint64_t> fdes;  // offsets in the section
  std::vector<uint64_t> begins;
};

const uint64_t kRanges[][2] = {{0x2000, 0x40}, {0x2040, 0x10}, {0x2100, 0x80}};

FdeSpec fde_for(const Layout& l, uint8_t encoding, uint64_t begin, uint64_t range, bool z, bool wide) {
  FdeSpec f;
  f.cie = l.cie;
  f.encoding = encoding;
  f.pc_begin = begin;
  f.range = range;
  f.z = z;
  f.instructions = Bytes{DW_CFA_nop, DW_CFA_nop, DW_CFA_nop, DW_CFA_nop};
  f.wide = wide;
  return f;
}

// Three functions with a gap between the second and the third.
Layout three_functions(CfiSectionKind kind, uint8_t encoding, bool wide = false,
                       uint64_t base = 0x40) {
  Layout l;
  l.s.kind = kind;
  l.s.base = base;
  CieShape c;
  if (kind == CFI_DEBUG_FRAME || encoding == DW_EH_PE_absptr) {
    c.augmentation = "";
    c.aug_data.clear();
  } else {
    c.aug_data = Bytes{encoding};
  }
  c.wide = wide;
  l.cie = l.s.add_cie(c);
  for (auto& r : kRanges) {
    l.fdes.push_back(l.s.add_fde(fde_for(l, encoding, r[0], r[1], !c.augmentation.empty(), wide)));
    l.begins.push_back(r[0]);
  }
  if (kind != CFI_DEBUG_FRAME) l.s.terminator();
  return l;
}

struct Lookup {
  uint64_t pc;
  bool found;
  uint64_t begin;
  uint64_t end;
};

const Lookup kLookups[] = {
    {0x2000, true, 0x2000, 0x2040}, {0x203f, true, 0x2000, 0x2040}, {0x2040, true, 0x2040, 0x2050},
    {0x204f, true, 0x2040, 0x2050}, {0x2050, false, 0, 0},          {0x20ff, false, 0, 0},
    {0x2100, true, 0x2100, 0x2180}, {0x217f, true, 0x2100, 0x2180}, {0x2180, false, 0, 0},
    {0x1fff, false, 0, 0},          {0, false, 0, 0},                {~0ull, false, 0, 0},
};

void check_lookups(CfiReader* reader) {
  for (const Lookup& l : kLookups) {
    SCOPED_TRACE(::testing::Message() << "pc 0x" << std::hex << l.pc);
    FdeInfo fde;
    const StatusCode status = cfi_find_fde(reader, l.pc, &fde);
    ASSERT_EQ(status == STATUS_OK, l.found) << status;
    if (!l.found) {
      EXPECT_EQ(status, STATUS_NOT_FOUND);  // a gap or outside the functions, not a broken section
      continue;
    }
    EXPECT_EQ(fde.pc_begin, l.begin);
    EXPECT_EQ(fde.pc_end, l.end);
    EXPECT_EQ(fde.instructions_end - fde.instructions_start, 4u);
  }
}

TEST(CfiFde, LinearWalkPerEncoding) {
  struct Case {
    const char* name;
    CfiSectionKind kind;
    uint8_t encoding;
    bool wide;
  };
  const Case cases[] = {
      {"eh pcrel sdata4", CFI_EH_FRAME, kPcrelSdata4, false},
      {"eh pcrel sdata8", CFI_EH_FRAME, DW_EH_PE_pcrel | DW_EH_PE_sdata8, false},
      {"eh pcrel udata2", CFI_EH_FRAME, DW_EH_PE_pcrel | DW_EH_PE_udata2, false},
      {"eh udata4 absolute", CFI_EH_FRAME, DW_EH_PE_udata4, false},
      {"eh no R: absptr", CFI_EH_FRAME, DW_EH_PE_absptr, false},
      {"eh 64-bit lengths, 4-byte CIE pointers", CFI_EH_FRAME, kPcrelSdata4, true},
      {"debug_frame", CFI_DEBUG_FRAME, DW_EH_PE_absptr, false},
      {"debug_frame 64-bit lengths", CFI_DEBUG_FRAME, DW_EH_PE_absptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Layout l = three_functions(c.kind, c.encoding, c.wide);
    TestReader t(l.s);
    ASSERT_NE(t.reader, nullptr);
    check_lookups(t.reader);
    EXPECT_NE(t.reader->cie_cache, nullptr);
  }
}

// .eh_frame_hdr at 0x40 of the source and .eh_frame at 0x200.
struct HdrImage {
  std::vector<uint8_t> bytes;
  uint64_t hdr_size = 0;
};

HdrImage hdr_image(const Layout& l, std::function<void(ByteWriter&)> header,
                   std::function<void(ByteWriter&)> table) {
  ByteWriter h;
  header(h);
  table(h);
  HdrImage image;
  image.hdr_size = h.size();
  image.bytes.assign(l.s.base + l.s.w.size(), 0xcc);
  std::copy(h.b.begin(), h.b.end(), image.bytes.begin() + 0x40);
  std::copy(l.s.w.b.begin(), l.s.w.b.end(), image.bytes.begin() + l.s.base);
  return image;
}

struct HdrReader {
  MemorySource* source;
  CfiReader* reader = nullptr;
  HdrReader(const HdrImage& image, uint64_t bias) {
    source = make_source(image.bytes);
    cfi_reader_create(&reader, source, 0, bias, bias, 0x40, image.hdr_size, CFI_EH_FRAME_HDR);
  }
  ~HdrReader() {
    cfi_reader_free(reader);
    memory_source_release(source);
  }
};

Layout hdr_layout() {
  return three_functions(CFI_EH_FRAME, kPcrelSdata4, false, 0x200);
}

// The usual header: pcrel sdata4 .eh_frame pointer, udata4 count, datarel sdata4 table.
std::function<void(ByteWriter&)> usual_header(const Layout& l, uint64_t count) {
  return [&l, count](ByteWriter& h) {
    h.u8(1).u8(kPcrelSdata4).u8(DW_EH_PE_udata4).u8(DW_EH_PE_datarel | DW_EH_PE_sdata4);
    h.u32(l.s.base - (0x40 + 4));
    h.u32(count);
  };
}

std::function<void(ByteWriter&)> usual_table(const Layout& l) {
  return [&l](ByteWriter& h) {
    const uint64_t hdr_vaddr = 0x40 + l.s.pc_bias;
    for (size_t i = 0; i < l.fdes.size(); ++i) {
      h.u32(l.begins[i] - hdr_vaddr);
      h.u32(l.s.base + l.fdes[i] - 0x40);
    }
  };
}

TEST(CfiFde, HeaderTableSearch) {
  Layout l = hdr_layout();
  HdrImage image = hdr_image(l, usual_header(l, 3), usual_table(l));
  HdrReader r(image, l.s.pc_bias);
  ASSERT_NE(r.reader, nullptr);
  EXPECT_EQ(r.reader->fde_count, 3u);
  EXPECT_EQ(r.reader->table_entry_size, 4u);
  EXPECT_EQ(r.reader->entries_start, 0x40u + 12);
  check_lookups(r.reader);
}

TEST(CfiFde, HeaderTableOfOtherEncodings) {
  // An absolute udata8 table: values are used as they are, without the header bias.
  Layout l = hdr_layout();
  HdrImage image = hdr_image(
      l,
      [&](ByteWriter& h) {
        h.u8(1).u8(DW_EH_PE_omit).u8(DW_EH_PE_udata1).u8(DW_EH_PE_udata8).u8(3);
      },
      [&](ByteWriter& h) {
        for (size_t i = 0; i < l.fdes.size(); ++i) h.u64(l.begins[i]).u64(l.s.base + l.fdes[i]);
      });
  HdrReader r(image, l.s.pc_bias);
  ASSERT_NE(r.reader, nullptr);
  EXPECT_EQ(r.reader->table_entry_size, 8u);
  check_lookups(r.reader);
}

TEST(CfiFde, HeaderTableEntryPointingAtACie) {
  Layout l = hdr_layout();
  l.fdes[0] = l.cie;
  HdrImage image = hdr_image(l, usual_header(l, 3), usual_table(l));
  HdrReader r(image, l.s.pc_bias);
  ASSERT_NE(r.reader, nullptr);
  FdeInfo fde;
  EXPECT_EQ(cfi_find_fde(r.reader, 0x2010, &fde), STATUS_NOT_FOUND);
  EXPECT_EQ(cfi_find_fde(r.reader, 0x2100, &fde), STATUS_OK);
}

TEST(CfiFde, UnusableHeadersMakeNoReader) {
  Layout l = hdr_layout();
  struct Case {
    const char* name;
    std::function<void(ByteWriter&)> header;
  };
  auto with = [&](uint8_t version, uint8_t count_enc, uint8_t table_enc, uint64_t count) {
    return [=, &l](ByteWriter& h) {
      h.u8(version).u8(kPcrelSdata4).u8(count_enc).u8(table_enc);
      h.u32(l.s.base - (0x40 + 4));
      h.u32(count);
    };
  };
  const uint8_t udata4 = DW_EH_PE_udata4;
  const uint8_t datarel = DW_EH_PE_datarel | DW_EH_PE_sdata4;
  const Case cases[] = {
      {"version 2", with(2, udata4, datarel, 3)},
      {"uleb table", with(1, udata4, DW_EH_PE_datarel | DW_EH_PE_uleb128, 3)},
      {"sleb table", with(1, udata4, DW_EH_PE_datarel | DW_EH_PE_sleb128, 3)},
      {"omitted table", with(1, udata4, DW_EH_PE_omit, 3)},
      {"count 0", with(1, udata4, datarel, 0)},
      {"count omitted", with(1, DW_EH_PE_omit, datarel, 3)},
      {"count larger than the section", with(1, udata4, datarel, 4)},
      {"count far larger than the section", with(1, udata4, datarel, 0xffffffff)},
      {"count that wraps the table size", [&](ByteWriter& h) {
         h.u8(1).u8(kPcrelSdata4).u8(DW_EH_PE_udata8).u8(datarel);
         h.u32(l.s.base - (0x40 + 4));
         h.u64(1ull << 61);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HdrImage image = hdr_image(l, c.header, usual_table(l));
    HdrReader r(image, l.s.pc_bias);
    EXPECT_EQ(r.reader, nullptr);
  }
  // A header cut short of its own fields.
  HdrImage image = hdr_image(l, usual_header(l, 3), usual_table(l));
  image.hdr_size = 6;
  HdrReader r(image, l.s.pc_bias);
  EXPECT_EQ(r.reader, nullptr);
}

// Entries that lie about their sizes end the walk cleanly, with the reason; entries after a broken
// CIE or FDE are still found when the walk can go on, and a walk that reaches the end without one
// reports nothing found.
TEST(CfiFde, MalformedEntries) {
  struct Case {
    const char* name;
    std::function<void(Layout&)> build;
    uint64_t pc;
    StatusCode status;
  };
  const Case cases[] = {
      {"64-bit length wrapping the offset",
       [](Layout& l) {
         l.s.w.u32(0xffffffff).u64(0xfffffffffffffff0ull);
         l.s.add_fde(fde_for(l, kPcrelSdata4, 0x3000, 0x10, true, false));
       },
       0x3000, STATUS_RANGE},
      {"64-bit length just short of wrapping",
       [](Layout& l) {
         l.s.w.u32(0xffffffff).u64(~0ull - 0x100);
         l.s.add_fde(fde_for(l, kPcrelSdata4, 0x3000, 0x10, true, false));
       },
       0x3000, STATUS_RANGE},
      {"32-bit length past the section",
       [](Layout& l) {
         l.s.w.u32(0x1000).u32(0);
         l.s.add_fde(fde_for(l, kPcrelSdata4, 0x3000, 0x10, true, false));
       },
       0x3000, STATUS_RANGE},
      {"CIE pointer outside the section",
       [](Layout& l) {
         FdeSpec f = fde_for(l, kPcrelSdata4, 0x3000, 0x10, true, false);
         f.cie = l.s.w.size() + 0x10000;  // pointer beyond the section start
         l.s.add_fde(f);
         l.s.add_fde(fde_for(l, kPcrelSdata4, 0x3000, 0x10, true, false));
       },
       0x3000, STATUS_OK},
      {"CIE pointer at an FDE",
       [](Layout& l) {
         uint64_t fde = l.s.add_fde(fde_for(l, kPcrelSdata4, 0x3000, 0x10, true, false));
         FdeSpec f = fde_for(l, kPcrelSdata4, 0x3100, 0x10, true, false);
         f.cie = fde;
         l.s.add_fde(f);
       },
       0x3100, STATUS_NOT_FOUND},
      {"refused CIE, then a good one",
       [](Layout& l) {
         CieShape bad;
         bad.version = 2;
         uint64_t bad_at = l.s.add_cie(bad);
         FdeSpec f = fde_for(l, kPcrelSdata4, 0x3000, 0x10, true, false);
         f.cie = bad_at;
         l.s.add_fde(f);
         l.s.add_fde(fde_for(l, kPcrelSdata4, 0x3000, 0x10, true, false));
       },
       0x3000, STATUS_OK},
      {"augmentation data past the entry",
       [](Layout& l) {
         FdeSpec f = fde_for(l, kPcrelSdata4, 0x3000, 0x10, true, false);
         f.aug_data.clear();
         f.instructions.clear();
         f.z = false;
         size_t at = l.s.add_fde(f);
         l.s.w.put(at, l.s.w.size() - at - 4 + 1, 4);  // one byte more: the ULEB below
         l.s.w.uleb(0x40);
       },
       0x3000, STATUS_NOT_FOUND},
      {"range that wraps",
       [](Layout& l) {
         const uint8_t sdata8 = DW_EH_PE_pcrel | DW_EH_PE_sdata8;
         FdeSpec f = fde_for(l, sdata8, 0x3000, ~0ull - 0x10, true, false);
         CieShape c;
         c.aug_data = Bytes{sdata8};
         f.cie = l.s.add_cie(c);
         l.s.add_fde(f);
       },
       0x3008, STATUS_NOT_FOUND},
      {"entry cut by the section end",
       [](Layout& l) {
         l.s.add_fde(fde_for(l, kPcrelSdata4, 0x3000, 0x10, true, false));
         l.s.w.b.resize(l.s.w.size() - 2);
       },
       0x3000, STATUS_RANGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Layout l = three_functions(CFI_EH_FRAME, kPcrelSdata4);
    l.s.w.b.resize(l.s.w.size() - 4);  // no terminator
    c.build(l);
    // trailing bytes of the source repeat the whole section: nothing past the end may be used
    std::vector<uint8_t> trail = l.s.w.b;
    MemorySource* source = make_source(l.s.w.b, l.s.base, trail.size());
    memcpy((uint8_t*)((BufferMemory*)source->state)->data + l.s.base + l.s.w.size(), trail.data(),
           trail.size());
    CfiReader* reader = nullptr;
    cfi_reader_create(&reader, source, 0, l.s.pc_bias, 0, l.s.base, l.s.w.size(), CFI_EH_FRAME);
    ASSERT_NE(reader, nullptr);
    FdeInfo fde;
    const StatusCode status = cfi_find_fde(reader, c.pc, &fde);
    EXPECT_EQ(status, c.status);
    if (status == STATUS_OK) {
      EXPECT_LE(fde.instructions_end, l.s.base + l.s.w.size());
    }
    // the good entries before the damage are still found
    EXPECT_EQ(cfi_find_fde(reader, 0x2000, &fde), STATUS_OK);
    cfi_reader_free(reader);
    memory_source_release(source);
  }
}

TEST(CfiFde, ParseEntryReportsTheNextOffset) {
  Layout l = three_functions(CFI_EH_FRAME, kPcrelSdata4);
  TestReader t(l.s);
  uint64_t offset = l.s.base + l.cie;
  FdeInfo fde;
  EXPECT_EQ(cfi_parse_entry(t.reader, &offset, 0x2000, &fde), STATUS_NOT_FOUND);  // a CIE
  EXPECT_EQ(offset, l.s.base + l.fdes[0]);
  ASSERT_EQ(cfi_parse_entry(t.reader, &offset, 0x2000, &fde), STATUS_OK);
  EXPECT_EQ(offset, l.s.base + l.fdes[1]);
  EXPECT_EQ(fde.instructions_end, offset);
  // not even the length can be read: the next offset is the section end
  offset = l.s.base + l.s.w.size() + 0x10000;
  EXPECT_NE(cfi_parse_entry(t.reader, &offset, 0x2000, &fde), STATUS_OK);
  EXPECT_EQ(offset, l.s.base + l.s.w.size());
}

TEST(CfiFde, PcRelativeBaseOnlyForPcRelativeEncodings) {
  // With an absolute encoding the stored value is the address; the field's offset and the bias
  // are not added.
  CfiSection s;
  s.pc_bias = 0x7000;
  CieShape c;
  c.aug_data = Bytes{DW_EH_PE_udata8};  // absolute
  Layout l;
  l.s = s;
  l.cie = l.s.add_cie(c);
  l.s.add_fde(fde_for(l, DW_EH_PE_udata8, 0x5000, 0x20, true, false));
  TestReader t(l.s);
  FdeInfo fde;
  ASSERT_EQ(cfi_find_fde(t.reader, 0x5010, &fde), STATUS_OK);
  EXPECT_EQ(fde.pc_begin, 0x5000u);
  EXPECT_EQ(fde.pc_end, 0x5020u);
}

TEST(CfiReaderCreate, RefusesBadArguments) {
  MemorySource* source = make_source({1, 2, 3, 4});
  CfiReader* reader = (CfiReader*)1;
  cfi_reader_create(&reader, source, 0, 0, 0, ~0ull - 1, 4, CFI_EH_FRAME);  // start + size wraps
  EXPECT_EQ(reader, nullptr);
  reader = (CfiReader*)1;
  cfi_reader_create(&reader, nullptr, 0, 0, 0, 0, 4, CFI_EH_FRAME);
  EXPECT_EQ(reader, nullptr);
  reader = (CfiReader*)1;
  cfi_reader_create(&reader, source, 0, 0, 0, 0, 4, (CfiSectionKind)7);
  EXPECT_EQ(reader, nullptr);
  cfi_reader_create(&reader, source, 5, 1, 2, 0, 4, CFI_DEBUG_FRAME);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->section_end, 4u);
  EXPECT_EQ(reader->pid, 5);
  free(reader);
  memory_source_release(source);
}

}  // namespace
