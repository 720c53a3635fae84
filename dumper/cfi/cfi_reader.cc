// Reading DWARF call-frame information: primitives, CIE cache, FDE parsing and lookup.
//
// Every byte comes from an untrusted image (a file or the crashed process's memory), so every
// length and offset is checked before it moves the cursor, and a section that lies about its sizes
// ends the lookup with nothing found.
#include <stdlib.h>
#include <string.h>

#include "common/bytes.h"
#include "cfi/cfi.h"

static constexpr uint64_t NO_BASE = ~0ull;
static constexpr uint8_t ENC_OMIT = 0xff;
static constexpr uint8_t ENC_ALIGNED = 0x50;
static constexpr uint8_t ENC_ABSPTR = 0x00;
static constexpr uint8_t ENC_UDATA4 = 0x03;
static constexpr int32_t RED = 1;
static constexpr int32_t BLACK = 0;

// Entries of .eh_frame_hdr live in .eh_frame, whose bounds that reader does not know; the source
// bounds them. The linear kinds keep every entry inside their section.
static uint64_t entry_limit(const CfiReader* reader) {
  return reader->kind == CFI_EH_FRAME_HDR ? ~0ull : reader->section_end;
}

static StatusCode read_u8(CfiReader* reader, uint8_t* out) { return cfi_read_bytes(reader, out, 1); }

static StatusCode read_u32(CfiReader* reader, uint32_t* out) {
  uint8_t b[4];
  StatusCode status = cfi_read_bytes(reader, b, 4);
  if (status == STATUS_OK) *out = load_le32(b);
  return status;
}

static StatusCode read_u64(CfiReader* reader, uint64_t* out) {
  uint8_t b[8];
  StatusCode status = cfi_read_bytes(reader, b, 8);
  if (status == STATUS_OK) *out = load_le64(b);
  return status;
}

static StatusCode read_leb128(CfiReader* reader, uint64_t* out, bool is_signed) {
  uint64_t value = 0;
  uint64_t pos = reader->cursor;
  uint64_t count = 0;
  uint8_t byte = 0;
  for (;;) {
    if (memory_read(reader->source, pos, &byte, 1) != 1) return STATUS_NO_DATA;
    value |= (uint64_t)(byte & 0x7f) << ((7 * count) % 64);
    ++count;
    if (!checked_add(pos, 1, &pos)) return STATUS_NO_DATA;
    if ((byte & 0x80) == 0) break;
  }
  // Sign bits only where the number left room for them: the tenth byte of a 64-bit value already
  // carries bit 63, and filling from (70 mod 64) upward would corrupt it.
  if (is_signed && (byte & 0x40) != 0 && 7 * count < 64) value |= ~0ull << (7 * count);
  reader->cursor = pos;
  *out = value;
  return STATUS_OK;
}

// ---- the ordered CIE cache: a red-black tree threaded through the CieInfo records ----

static CieInfo* cache_find(CieInfo* node, uint64_t offset) {
  while (node != nullptr && node->offset != offset) {
    node = offset < node->offset ? node->left : node->right;
  }
  return node;
}

static void replace_child(CfiReader* reader, CieInfo* parent, CieInfo* old_child, CieInfo* new_child) {
  if (parent == nullptr) {
    reader->cie_cache = new_child;
  } else if (parent->left == old_child) {
    parent->left = new_child;
  } else {
    parent->right = new_child;
  }
  new_child->parent = parent;
}

static void rotate_left(CfiReader* reader, CieInfo* x) {
  CieInfo* y = x->right;
  x->right = y->left;
  if (y->left != nullptr) y->left->parent = x;
  replace_child(reader, x->parent, x, y);
  y->left = x;
  x->parent = y;
}

static void rotate_right(CfiReader* reader, CieInfo* x) {
  CieInfo* y = x->left;
  x->left = y->right;
  if (y->right != nullptr) y->right->parent = x;
  replace_child(reader, x->parent, x, y);
  y->right = x;
  x->parent = y;
}

static void cache_insert(CfiReader* reader, CieInfo* node) {
  CieInfo* parent = nullptr;
  CieInfo** link = &reader->cie_cache;
  while (*link != nullptr) {
    parent = *link;
    link = node->offset < parent->offset ? &parent->left : &parent->right;
  }
  node->parent = parent;
  node->left = node->right = nullptr;
  node->colour = RED;
  *link = node;

  while (node->parent != nullptr && node->parent->colour == RED) {
    CieInfo* p = node->parent;
    CieInfo* g = p->parent;  // a red node is never the root
    bool left_side = p == g->left;
    CieInfo* uncle = left_side ? g->right : g->left;
    if (uncle != nullptr && uncle->colour == RED) {
      p->colour = BLACK;
      uncle->colour = BLACK;
      g->colour = RED;
      node = g;
      continue;
    }
    if (left_side && node == p->right) {
      rotate_left(reader, p);
      node = p;
      p = node->parent;
    } else if (!left_side && node == p->left) {
      rotate_right(reader, p);
      node = p;
      p = node->parent;
    }
    p->colour = BLACK;
    g->colour = RED;
    if (left_side) {
      rotate_right(reader, g);
    } else {
      rotate_left(reader, g);
    }
  }
  reader->cie_cache->colour = BLACK;
}

// Length field of a CIE or FDE at cursor: *end receives the offset after the entry. A 64-bit length
// that runs the offset past 64 bits, or an entry that overruns its section, is refused.
static StatusCode read_entry_length(CfiReader* reader, uint64_t* length, uint64_t* end, bool* wide) {
  uint32_t length32 = 0;
  StatusCode status = read_u32(reader, &length32);
  if (status != STATUS_OK) return status;
  *wide = length32 == 0xffffffffu;
  *length = length32;
  if (*wide) {
    status = read_u64(reader, length);
    if (status != STATUS_OK) return status;
  }
  if (!checked_add(reader->cursor, *length, end) || *end > entry_limit(reader)) return STATUS_RANGE;
  return STATUS_OK;
}

// The CIE id / CIE pointer field. Only .debug_frame widens it after a 64-bit length; .eh_frame keeps
// 4 bytes in both formats.
static StatusCode read_cie_pointer(CfiReader* reader, bool wide, uint64_t* pointer, bool* is_cie) {
  StatusCode status;
  if (reader->kind == CFI_DEBUG_FRAME && wide) {
    status = read_u64(reader, pointer);
    *is_cie = *pointer == ~0ull;
  } else {
    uint32_t p32 = 0;
    status = read_u32(reader, &p32);
    *pointer = p32;
    *is_cie = reader->kind == CFI_DEBUG_FRAME ? p32 == 0xffffffffu : p32 == 0;
  }
  return status;
}

static bool parse_cie(CfiReader* reader, CieInfo* cie) {
  reader->cursor = cie->offset;
  uint64_t length = 0;
  bool wide = false;
  if (read_entry_length(reader, &length, &cie->instructions_end, &wide) != STATUS_OK) return false;
  uint64_t id = 0;
  bool is_cie = false;
  if (read_cie_pointer(reader, wide, &id, &is_cie) != STATUS_OK || !is_cie) return false;

  uint8_t version = 0;
  if (read_u8(reader, &version) != STATUS_OK) return false;
  if (version != 1 && version != 3 && version != 4 && version != 5) return false;

  size_t aug_len = 0;
  for (;;) {
    if (aug_len == sizeof(cie->augmentation)) return false;
    uint8_t c = 0;
    if (read_u8(reader, &c) != STATUS_OK) return false;
    cie->augmentation[aug_len++] = (char)c;
    if (c == 0) break;
  }

  cie->address_size = 8;
  if (version >= 4) {
    if (read_u8(reader, &cie->address_size) != STATUS_OK) return false;
    if (read_u8(reader, &cie->segment_size) != STATUS_OK) return false;
  }
  // Without an R augmentation, addresses are absolute and target-sized (LSB .eh_frame: absptr;
  // .debug_frame: address_size bytes), whatever the length format.
  if (cie->address_size == 8) {
    cie->fde_encoding = ENC_ABSPTR;
  } else if (cie->address_size == 4) {
    cie->fde_encoding = ENC_UDATA4;
  } else {
    return false;
  }

  if (cfi_read_uleb128(reader, &cie->code_align) != STATUS_OK) return false;
  if (cfi_read_sleb128(reader, &cie->data_align) != STATUS_OK) return false;
  if (version == 1) {
    uint8_t ra = 0;
    if (read_u8(reader, &ra) != STATUS_OK) return false;
    cie->return_address_register = ra;
  } else if (cfi_read_uleb128(reader, &cie->return_address_register) != STATUS_OK) {
    return false;
  }
  if (cie->return_address_register > 32) return false;

  if (cie->augmentation[0] == 'z') {
    uint64_t data_length = 0;
    if (cfi_read_uleb128(reader, &data_length) != STATUS_OK) return false;
    if (!checked_add(reader->cursor, data_length, &cie->instructions_start)) return false;
    for (size_t i = 1; i < sizeof(cie->augmentation); ++i) {
      char c = cie->augmentation[i];
      if (c == 'R') {
        if (read_u8(reader, &cie->fde_encoding) != STATUS_OK) return false;
      } else if (c == 'P') {
        uint8_t encoding = 0;
        if (read_u8(reader, &encoding) != STATUS_OK) return false;
        reader->pcrel_base = reader->section_start;
        uint64_t personality = 0;
        if (cfi_read_encoded(reader, &personality, encoding) != STATUS_OK) return false;
      } else if (c == 'L') {
        uint8_t encoding = 0;
        if (read_u8(reader, &encoding) != STATUS_OK) return false;
      }
    }
    // The letters must not read past the augmentation data they describe.
    if (reader->cursor > cie->instructions_start) return false;
  } else {
    cie->instructions_start = reader->cursor;
  }
  return cie->instructions_start <= cie->instructions_end;
}

void cfi_reader_create(CfiReader** out, const MemorySource* source, int32_t pid, uint64_t pc_bias,
                       uint64_t hdr_bias, uint64_t start, uint64_t size, CfiSectionKind kind) {
  if (out == nullptr) return;
  *out = nullptr;
  uint64_t end = 0;
  if (source == nullptr || !checked_add(start, size, &end)) return;
  if (kind != CFI_DEBUG_FRAME && kind != CFI_EH_FRAME && kind != CFI_EH_FRAME_HDR) return;
  CfiReader* reader = (CfiReader*)calloc(1, sizeof(CfiReader));
  if (reader == nullptr) return;
  reader->kind = kind;
  reader->pid = pid;
  reader->pc_bias = pc_bias;
  reader->hdr_bias = hdr_bias;
  reader->source = source;
  reader->cursor = reader->datarel_base = reader->section_start = reader->entries_start = start;
  reader->pcrel_base = NO_BASE;
  reader->section_end = end;

  if (kind == CFI_EH_FRAME_HDR) {
    uint8_t header[4];
    bool ok = cfi_read_bytes(reader, header, 4) == STATUS_OK && header[0] == 1;
    uint8_t table_encoding = header[3];
    uint64_t entry_size = 0;
    if (ok) {
      switch (table_encoding & 0x0f) {
        case 0x00: case 0x04: case 0x0c: entry_size = 8; break;
        case 0x03: case 0x0b: entry_size = 4; break;
        case 0x02: case 0x0a: entry_size = 2; break;
        case 0x0d: case 0x0e: entry_size = 1; break;
        default: ok = false; break;  // LEB128 formats, omitted or invalid
      }
    }
    uint64_t value = 0;
    if (ok) {
      reader->pcrel_base = reader->cursor;
      ok = cfi_read_encoded(reader, &value, header[1]) == STATUS_OK;
    }
    uint64_t count = 0;
    if (ok) {
      reader->pcrel_base = reader->cursor;
      ok = cfi_read_encoded(reader, &count, header[2]) == STATUS_OK && count != 0;
    }
    // The table has to fit the section: a lying count would send the search far outside it.
    uint64_t table_size = 0;
    ok = ok && checked_mul(count, 2 * entry_size, &table_size) &&
         range_fits(reader->cursor - start, table_size, size);
    if (!ok) {
      free(reader);
      return;
    }
    reader->table_encoding = table_encoding;
    reader->table_entry_size = entry_size;
    reader->fde_count = count;
    reader->entries_start = reader->cursor;
  }
  *out = reader;
}

StatusCode cfi_read_bytes(CfiReader* reader, void* destination, uint64_t count) {
  uint64_t end = 0;
  if (!checked_add(reader->cursor, count, &end)) return STATUS_NO_DATA;
  if (!memory_read_exact(reader->source, reader->cursor, destination, count)) return STATUS_NO_DATA;
  reader->cursor = end;
  return STATUS_OK;
}

StatusCode cfi_read_uleb128(CfiReader* reader, uint64_t* out) {
  return read_leb128(reader, out, false);
}

StatusCode cfi_read_sleb128(CfiReader* reader, int64_t* out) {
  uint64_t value = 0;
  StatusCode status = read_leb128(reader, &value, true);
  if (status == STATUS_OK) *out = (int64_t)value;
  return status;
}

StatusCode cfi_read_encoded(CfiReader* reader, uint64_t* out, uint8_t encoding) {
  *out = 0;
  if (encoding == ENC_OMIT) return STATUS_OK;
  if (encoding == ENC_ALIGNED) {
    uint64_t aligned = 0;
    if (!checked_add(reader->cursor, 7, &aligned)) return STATUS_RANGE;
    uint64_t saved = reader->cursor;
    reader->cursor = aligned & ~7ull;
    StatusCode status = read_u64(reader, out);
    if (status != STATUS_OK) reader->cursor = saved;
    return status;
  }

  uint8_t format = encoding & 0x0f;
  uint8_t application = encoding & 0x70;  // bit 7 (indirect) is ignored
  if (application > 0x40 || (format >= 0x05 && format <= 0x08) || format == 0x0f) {
    return STATUS_BAD_FORMAT;
  }
  uint64_t base = 0;
  switch (application) {
    case 0x00: break;
    case 0x10: base = reader->pcrel_base; break;
    case 0x30: base = reader->datarel_base; break;
    default: return STATUS_NO_BASE;  // text- and function-relative
  }
  if (base == NO_BASE) return STATUS_NO_BASE;

  uint64_t value = 0;
  StatusCode status = STATUS_OK;
  uint8_t b[8];
  switch (format) {
    case 0x00: case 0x04: case 0x0c: status = read_u64(reader, &value); break;
    case 0x01: status = cfi_read_uleb128(reader, &value); break;
    case 0x09: {
      int64_t signed_value = 0;
      status = cfi_read_sleb128(reader, &signed_value);
      value = (uint64_t)signed_value;
      break;
    }
    case 0x02: case 0x0a:
      status = cfi_read_bytes(reader, b, 2);
      value = load_le16(b);
      if (format == 0x0a) value = (uint64_t)(int64_t)(int16_t)value;
      break;
    case 0x03: case 0x0b:
      status = cfi_read_bytes(reader, b, 4);
      value = load_le32(b);
      if (format == 0x0b) value = (uint64_t)(int64_t)(int32_t)value;
      break;
    case 0x0d: case 0x0e:
      status = cfi_read_bytes(reader, b, 1);
      value = b[0];
      if (format == 0x0e) value = (uint64_t)(int64_t)(int8_t)value;
      break;
  }
  if (status != STATUS_OK) return status;
  *out = value + base;
  return STATUS_OK;
}

CieInfo* cfi_get_cie(CfiReader* reader, uint64_t offset) {
  CieInfo* cie = cache_find(reader->cie_cache, offset);
  if (cie != nullptr) return cie;
  cie = (CieInfo*)calloc(1, sizeof(CieInfo));
  if (cie == nullptr) return nullptr;
  cie->offset = offset;
  if (!parse_cie(reader, cie)) {
    free(cie);
    return nullptr;
  }
  cache_insert(reader, cie);
  return cie;
}

FdeInfo* cfi_parse_entry(CfiReader* reader, uint64_t* offset, uint64_t pc) {
  uint64_t entry = *offset;
  *offset = reader->section_end;
  reader->cursor = entry;

  uint64_t length = 0;
  uint64_t next = 0;
  bool wide = false;
  // A wrapping or overlong length ends a walk: the next offset stays at the section end.
  if (read_entry_length(reader, &length, &next, &wide) != STATUS_OK) return nullptr;
  *offset = next;
  if (length == 0) return nullptr;  // the .eh_frame terminator

  uint64_t id_pos = reader->cursor;
  uint64_t pointer = 0;
  bool is_cie = false;
  if (read_cie_pointer(reader, wide, &pointer, &is_cie) != STATUS_OK || is_cie) return nullptr;
  uint64_t cie_offset =
      reader->kind == CFI_DEBUG_FRAME ? reader->entries_start + pointer : id_pos - pointer;
  if (reader->kind != CFI_EH_FRAME_HDR &&
      (cie_offset < reader->section_start || cie_offset >= reader->section_end)) {
    return nullptr;
  }

  uint64_t pc_pos = reader->cursor;
  CieInfo* cie = cfi_get_cie(reader, cie_offset);
  reader->cursor = pc_pos;
  if (cie == nullptr) return nullptr;

  uint64_t field = 0;
  if (!checked_add(pc_pos, cie->segment_size, &field)) return nullptr;
  reader->cursor = field;
  // Only a pc-relative encoding is relative to the field's own virtual address; absolute ones are
  // already addresses. The range is a length: the value format alone, no base.
  reader->pcrel_base = reader->kind == CFI_DEBUG_FRAME ? reader->pc_bias : reader->pc_bias + field;
  uint64_t pc_begin = 0;
  if (cie->fde_encoding == ENC_OMIT) return nullptr;
  if (cfi_read_encoded(reader, &pc_begin, cie->fde_encoding) != STATUS_OK) return nullptr;
  reader->pcrel_base = NO_BASE;
  uint8_t range_format = cie->fde_encoding == ENC_ALIGNED ? ENC_ABSPTR : cie->fde_encoding & 0x0f;
  uint64_t range = 0;
  if (cfi_read_encoded(reader, &range, range_format) != STATUS_OK) return nullptr;
  uint64_t pc_end = 0;
  if (!checked_add(pc_begin, range, &pc_end)) return nullptr;
  if (pc < pc_begin || pc >= pc_end) return nullptr;

  if (cie->augmentation[0] == 'z') {
    uint64_t data_length = 0;
    if (cfi_read_uleb128(reader, &data_length) != STATUS_OK) return nullptr;
    if (!checked_add(reader->cursor, data_length, &reader->cursor)) return nullptr;
  }
  if (reader->cursor > next) return nullptr;

  FdeInfo* fde = (FdeInfo*)calloc(1, sizeof(FdeInfo));
  if (fde == nullptr) return nullptr;
  fde->instructions_start = reader->cursor;
  fde->instructions_end = next;
  fde->pc_begin = pc_begin;
  fde->pc_end = pc_end;
  fde->cie = cie;
  return fde;
}

FdeInfo* cfi_find_fde(CfiReader* reader, uint64_t pc) {
  if (reader->kind != CFI_EH_FRAME_HDR) {
    uint64_t offset = reader->entries_start;
    while (offset < reader->section_end) {
      uint64_t next = offset;
      FdeInfo* fde = cfi_parse_entry(reader, &next, pc);
      if (fde != nullptr) return fde;
      if (next <= offset) break;
      offset = next;
    }
    return nullptr;
  }

  // The table fits the section (checked when the reader was made), so these offsets do not wrap.
  const uint64_t entry_size = reader->table_entry_size;
  const bool biased = (reader->table_encoding & 0x70) != 0;
  uint64_t lo = 0;
  uint64_t hi = reader->fde_count;
  uint64_t taken = 0;
  bool exact = false;
  while (lo < hi) {
    uint64_t mid = lo + (hi - lo) / 2;
    reader->cursor = reader->entries_start + 2 * entry_size * mid;
    reader->pcrel_base = 0;
    uint64_t location = 0;
    if (cfi_read_encoded(reader, &location, reader->table_encoding) != STATUS_OK) return nullptr;
    if (biased) location += reader->hdr_bias;
    if (location == pc) {
      taken = mid;
      exact = true;
      break;
    }
    if (location > pc) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  if (!exact) {
    if (hi == 0) return nullptr;
    taken = hi - 1;
  }
  reader->cursor = reader->entries_start + 2 * entry_size * taken + entry_size;
  reader->pcrel_base = 0;
  uint64_t fde_offset = 0;
  if (cfi_read_encoded(reader, &fde_offset, reader->table_encoding) != STATUS_OK) return nullptr;
  return cfi_parse_entry(reader, &fde_offset, pc);
}
