// Reading DWARF call-frame information: encoded values, CIE cache, FDE parsing and lookup.
//
// Every byte comes from an untrusted image (a file or the crashed process's memory), so every read
// goes through a cursor bounded by the entry or table it belongs to, and a section that lies about
// its sizes ends the lookup with nothing found.
#include <stdlib.h>
#include <string.h>

#include "cfi/cfi.h"
#include "cfi/cfi_work.h"
#include "cfi/dwarf.h"
#include "common/bytes.h"

static constexpr int32_t RED = 1;
static constexpr int32_t BLACK = 0;
static constexpr uint32_t WIDE_LENGTH = 0xffffffffu;  // a 64-bit length follows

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

// The byte extent of one CIE or FDE: the cursor covers it after its length field.
struct CfiEntry {
  ByteCursor body;
  uint64_t length;
  bool wide;  // a 64-bit length
};

// Entries of .eh_frame_hdr live in .eh_frame, whose bounds that reader does not know; the source
// bounds them. The linear kinds keep every entry inside their section.
static ByteCursor entry_cursor(const CfiReader* reader, uint64_t offset) {
  if (reader->kind == CFI_EH_FRAME_HDR) return cursor_from(reader->source, offset);
  const uint64_t end = offset <= reader->section_end ? reader->section_end : offset;
  return ByteCursor{reader->source, offset, end};
}

// The length field at offset. A 64-bit length that runs past 64 bits, or an entry that overruns its
// section, is refused.
static StatusCode read_entry_length(const CfiReader* reader, uint64_t offset, CfiEntry* entry) {
  entry->body = entry_cursor(reader, offset);
  uint32_t length32 = 0;
  RETURN_IF_FAILED(cursor_u32(&entry->body, &length32));
  entry->wide = length32 == WIDE_LENGTH;
  entry->length = length32;
  if (entry->wide) RETURN_IF_FAILED(cursor_u64(&entry->body, &entry->length));
  if (cursor_limit(&entry->body, entry->length) != STATUS_OK) return STATUS_RANGE;
  return STATUS_OK;
}

// The CIE id / CIE pointer field. Only .debug_frame widens it after a 64-bit length; .eh_frame keeps
// 4 bytes in both formats.
static StatusCode read_cie_pointer(const CfiReader* reader, CfiEntry* entry, uint64_t* pointer,
                                   bool* is_cie) {
  if (reader->kind == CFI_DEBUG_FRAME && entry->wide) {
    RETURN_IF_FAILED(cursor_u64(&entry->body, pointer));
    *is_cie = *pointer == ~0ull;
    return STATUS_OK;
  }
  uint32_t p32 = 0;
  RETURN_IF_FAILED(cursor_u32(&entry->body, &p32));
  *pointer = p32;
  *is_cie = reader->kind == CFI_DEBUG_FRAME ? p32 == 0xffffffffu : p32 == 0;
  return STATUS_OK;
}

// The augmentation letters after 'z', inside the augmentation data they describe.
static StatusCode read_augmentation_data(const CfiReader* reader, CieInfo* cie, ByteCursor data) {
  const EncodedBases personality_bases = {reader->section_start, reader->section_start};
  for (size_t i = 1; i < sizeof(cie->augmentation); ++i) {
    uint8_t encoding = 0;
    switch (cie->augmentation[i]) {
      case 'R':
        RETURN_IF_FAILED(cursor_u8(&data, &cie->fde_encoding));
        break;
      case 'P': {
        // Only read past: the personality routine plays no part in unwinding.
        uint64_t personality = 0;
        RETURN_IF_FAILED(cursor_u8(&data, &encoding));
        RETURN_IF_FAILED(cfi_read_encoded(&data, encoding, &personality_bases, &personality));
        break;
      }
      case 'L':
        RETURN_IF_FAILED(cursor_u8(&data, &encoding));
        break;
      default:
        break;  // 'S' and the bytes after the NUL read nothing
    }
  }
  return STATUS_OK;
}

static StatusCode parse_cie(const CfiReader* reader, CieInfo* cie) {
  CfiEntry entry;
  RETURN_IF_FAILED(read_entry_length(reader, cie->offset, &entry));
  ByteCursor* c = &entry.body;
  cie->instructions_end = c->end;
  uint64_t id = 0;
  bool is_cie = false;
  RETURN_IF_FAILED(read_cie_pointer(reader, &entry, &id, &is_cie));
  if (!is_cie) return STATUS_BAD_FORMAT;

  uint8_t version = 0;
  RETURN_IF_FAILED(cursor_u8(c, &version));
  if (version != 1 && version != 3 && version != 4 && version != 5) return STATUS_UNSUPPORTED;

  size_t aug_len = 0;
  for (;;) {
    if (aug_len == sizeof(cie->augmentation)) return STATUS_UNSUPPORTED;
    uint8_t ch = 0;
    RETURN_IF_FAILED(cursor_u8(c, &ch));
    cie->augmentation[aug_len++] = (char)ch;
    if (ch == 0) break;
  }

  cie->address_size = 8;
  if (version >= 4) {
    RETURN_IF_FAILED(cursor_u8(c, &cie->address_size));
    RETURN_IF_FAILED(cursor_u8(c, &cie->segment_size));
  }
  // Without an R augmentation, addresses are absolute and target-sized (LSB .eh_frame: absptr;
  // .debug_frame: address_size bytes), whatever the length format.
  if (cie->address_size == 8) {
    cie->fde_encoding = DW_EH_PE_absptr;
  } else if (cie->address_size == 4) {
    cie->fde_encoding = DW_EH_PE_udata4;
  } else {
    return STATUS_UNSUPPORTED;
  }

  RETURN_IF_FAILED(cursor_uleb128(c, &cie->code_align));
  RETURN_IF_FAILED(cursor_sleb128(c, &cie->data_align));
  if (version == 1) {
    uint8_t ra = 0;
    RETURN_IF_FAILED(cursor_u8(c, &ra));
    cie->return_address_register = ra;
  } else {
    RETURN_IF_FAILED(cursor_uleb128(c, &cie->return_address_register));
  }
  if (cie->return_address_register > REG_PC) return STATUS_RANGE;

  if (cie->augmentation[0] == 'z') {
    uint64_t data_length = 0;
    RETURN_IF_FAILED(cursor_uleb128(c, &data_length));
    // The letters must not read past the augmentation data they describe.
    ByteCursor data = *c;
    RETURN_IF_FAILED(cursor_limit(&data, data_length));
    RETURN_IF_FAILED(read_augmentation_data(reader, cie, data));
    cie->instructions_start = data.end;
  } else {
    cie->instructions_start = c->position;
  }
  return STATUS_OK;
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
  reader->section_start = reader->entries_start = start;
  reader->section_end = end;
  static uint64_t last_rows_key = 0;
  reader->rows_key = ++last_rows_key;

  if (kind == CFI_EH_FRAME_HDR) {
    // version, encoding of the .eh_frame pointer, of the entry count, of the table
    ByteCursor c = cursor_over(source, start, size);
    uint8_t header[4] = {};
    bool ok = cursor_read(&c, header, 4) == STATUS_OK && header[0] == 1;
    const uint8_t table_encoding = header[3];
    // Only values of a fixed size can be searched by position.
    const uint64_t entry_size = dwarf_encoded_size(table_encoding);
    ok = ok && entry_size != 0;
    uint64_t value = 0;
    if (ok) {
      const EncodedBases bases = {c.position, start};
      ok = cfi_read_encoded(&c, header[1], &bases, &value) == STATUS_OK;
    }
    uint64_t count = 0;
    if (ok) {
      const EncodedBases bases = {c.position, start};
      ok = cfi_read_encoded(&c, header[2], &bases, &count) == STATUS_OK && count != 0;
    }
    // The table has to fit the section: a lying count would send the search far outside it.
    uint64_t table_size = 0;
    ok = ok && checked_mul(count, 2 * entry_size, &table_size) && table_size <= cursor_left(&c);
    if (!ok) {
      free(reader);
      return;
    }
    reader->table_encoding = table_encoding;
    reader->table_entry_size = entry_size;
    reader->fde_count = count;
    reader->entries_start = c.position;
  }
  *out = reader;
}

static void free_cie_cache(CieInfo* node) {
  while (node != nullptr) {
    free_cie_cache(node->left);
    CieInfo* right = node->right;
    free(node);
    node = right;
  }
}

void cfi_reader_free(CfiReader* reader) {
  if (reader == nullptr) return;
  free_cie_cache(reader->cie_cache);
  free(reader);
}

static uint64_t sign_extend(uint64_t value, uint64_t size) {
  switch (size) {
    case 1: return (uint64_t)(int64_t)(int8_t)value;
    case 2: return (uint64_t)(int64_t)(int16_t)value;
    case 4: return (uint64_t)(int64_t)(int32_t)value;
    default: return value;
  }
}

StatusCode cfi_read_encoded(ByteCursor* cursor, uint8_t encoding, const EncodedBases* bases,
                            uint64_t* out) {
  *out = 0;
  if (encoding == DW_EH_PE_omit) return STATUS_OK;
  if (encoding == DW_EH_PE_aligned) {
    uint64_t aligned = 0;
    if (!checked_add(cursor->position, 7, &aligned)) return STATUS_RANGE;
    ByteCursor at = *cursor;
    RETURN_IF_FAILED(cursor_seek(&at, aligned & ~7ull));
    RETURN_IF_FAILED(cursor_u64(&at, out));
    *cursor = at;
    return STATUS_OK;
  }

  const uint8_t format = encoding & DW_EH_PE_FORMAT_MASK;
  const uint8_t application = encoding & DW_EH_PE_APPLICATION_MASK;  // indirect is ignored
  const uint64_t size = dwarf_encoded_size(format);
  if (application > DW_EH_PE_funcrel ||
      (size == 0 && format != DW_EH_PE_uleb128 && format != DW_EH_PE_sleb128)) {
    return STATUS_BAD_FORMAT;
  }
  uint64_t base = 0;
  switch (application) {
    case DW_EH_PE_absptr: break;
    case DW_EH_PE_pcrel: base = bases != nullptr ? bases->pcrel : CFI_NO_BASE; break;
    case DW_EH_PE_datarel: base = bases != nullptr ? bases->datarel : CFI_NO_BASE; break;
    default: return STATUS_NO_BASE;  // text- and function-relative
  }
  if (base == CFI_NO_BASE) return STATUS_NO_BASE;

  uint64_t value = 0;
  if (format == DW_EH_PE_uleb128) {
    RETURN_IF_FAILED(cursor_uleb128(cursor, &value));
  } else if (format == DW_EH_PE_sleb128) {
    int64_t signed_value = 0;
    RETURN_IF_FAILED(cursor_sleb128(cursor, &signed_value));
    value = (uint64_t)signed_value;
  } else {
    RETURN_IF_FAILED(cursor_le(cursor, size, &value));
    if (dwarf_encoded_signed(format)) value = sign_extend(value, size);
  }
  *out = value + base;
  return STATUS_OK;
}

StatusCode cfi_get_cie(CfiReader* reader, uint64_t offset, CieInfo** out) {
  *out = cache_find(reader->cie_cache, offset);
  if (*out != nullptr) return STATUS_OK;
  CieInfo* cie = (CieInfo*)calloc(1, sizeof(CieInfo));
  if (cie == nullptr) return STATUS_NO_MEMORY;
  cie->offset = offset;
  const StatusCode status = parse_cie(reader, cie);
  if (status != STATUS_OK) {
    free(cie);
    return status;
  }
  cache_insert(reader, cie);
  *out = cie;
  return STATUS_OK;
}

// Everything of an FDE after its length field.
static StatusCode parse_fde(CfiReader* reader, CfiEntry* entry, uint64_t pc, FdeInfo* out) {
  if (entry->length == 0) return STATUS_NOT_FOUND;  // the .eh_frame terminator
  ByteCursor* c = &entry->body;
  const uint64_t id_pos = c->position;
  uint64_t pointer = 0;
  bool is_cie = false;
  RETURN_IF_FAILED(read_cie_pointer(reader, entry, &pointer, &is_cie));
  if (is_cie) return STATUS_NOT_FOUND;
  const uint64_t cie_offset =
      reader->kind == CFI_DEBUG_FRAME ? reader->entries_start + pointer : id_pos - pointer;
  if (reader->kind != CFI_EH_FRAME_HDR &&
      (cie_offset < reader->section_start || cie_offset >= reader->section_end)) {
    return STATUS_RANGE;
  }
  CieInfo* cie = nullptr;
  RETURN_IF_FAILED(cfi_get_cie(reader, cie_offset, &cie));

  RETURN_IF_FAILED(cursor_skip(c, cie->segment_size));
  if (cie->fde_encoding == DW_EH_PE_omit) return STATUS_BAD_FORMAT;
  // Only a pc-relative encoding is relative to the field's own virtual address; absolute ones are
  // already addresses. The range is a length: the value format alone, no base.
  const uint64_t field_base =
      reader->kind == CFI_DEBUG_FRAME ? reader->pc_bias : reader->pc_bias + c->position;
  const EncodedBases bases = {field_base, reader->section_start};
  uint64_t pc_begin = 0;
  RETURN_IF_FAILED(cfi_read_encoded(c, cie->fde_encoding, &bases, &pc_begin));
  const uint8_t range_format = cie->fde_encoding == DW_EH_PE_aligned
                                   ? DW_EH_PE_absptr
                                   : cie->fde_encoding & DW_EH_PE_FORMAT_MASK;
  uint64_t range = 0;
  RETURN_IF_FAILED(cfi_read_encoded(c, range_format, nullptr, &range));
  uint64_t pc_end = 0;
  if (!checked_add(pc_begin, range, &pc_end)) return STATUS_RANGE;
  if (pc < pc_begin || pc >= pc_end) return STATUS_NOT_FOUND;

  if (cie->augmentation[0] == 'z') {
    uint64_t data_length = 0;
    RETURN_IF_FAILED(cursor_uleb128(c, &data_length));
    RETURN_IF_FAILED(cursor_skip(c, data_length));
  }
  *out = FdeInfo{c->position, c->end, pc_begin, pc_end, cie};
  return STATUS_OK;
}

StatusCode cfi_parse_entry(CfiReader* reader, uint64_t* offset, uint64_t pc, FdeInfo* out) {
  CfiEntry entry;
  const StatusCode status = read_entry_length(reader, *offset, &entry);
  // A wrapping or overlong length ends a walk: the next offset stays at the section end.
  *offset = status == STATUS_OK ? entry.body.end : reader->section_end;
  RETURN_IF_FAILED(status);
  return parse_fde(reader, &entry, pc, out);
}

// .debug_frame and .eh_frame without a header: every entry from the start until one covers pc. An
// entry that cannot be used is passed over; one whose length cannot be read ends the walk, and so
// does the run's call-frame budget, which every entry passed takes one unit of.
static StatusCode find_fde_linear(CfiReader* reader, uint64_t pc, FdeInfo* out) {
  const uint64_t allowed = cfi_work_allowed(UINT64_MAX);
  uint64_t passed = 0;
  StatusCode status = STATUS_NOT_FOUND;
  for (uint64_t offset = reader->entries_start; offset < reader->section_end;) {
    if (passed == allowed) {
      cfi_work_spend(passed, true);
      return STATUS_NOT_FOUND;
    }
    ++passed;
    CfiEntry entry;
    status = read_entry_length(reader, offset, &entry);
    if (status != STATUS_OK) break;
    status = parse_fde(reader, &entry, pc, out) == STATUS_OK ? STATUS_OK : STATUS_NOT_FOUND;
    if (status == STATUS_OK || entry.body.end <= offset) break;
    offset = entry.body.end;
  }
  cfi_work_spend(passed, false);
  return status;
}

// Binary search of the .eh_frame_hdr table of (initial location, FDE offset) pairs. The table fits
// the section (checked when the reader was made), so these offsets do not wrap.
static StatusCode find_fde_in_table(CfiReader* reader, uint64_t pc, FdeInfo* out) {
  const uint64_t entry_size = reader->table_entry_size;
  ByteCursor table = cursor_over(reader->source, reader->entries_start,
                                 reader->fde_count * 2 * entry_size);
  const EncodedBases bases = {0, reader->section_start};
  const bool biased = (reader->table_encoding & DW_EH_PE_APPLICATION_MASK) != DW_EH_PE_absptr;
  uint64_t lo = 0;
  uint64_t hi = reader->fde_count;
  uint64_t taken = 0;
  bool exact = false;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    RETURN_IF_FAILED(cursor_seek(&table, reader->entries_start + 2 * entry_size * mid));
    uint64_t location = 0;
    RETURN_IF_FAILED(cfi_read_encoded(&table, reader->table_encoding, &bases, &location));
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
    if (hi == 0) return STATUS_NOT_FOUND;
    taken = hi - 1;
  }
  RETURN_IF_FAILED(cursor_seek(&table, reader->entries_start + 2 * entry_size * taken + entry_size));
  uint64_t fde_offset = 0;
  RETURN_IF_FAILED(cfi_read_encoded(&table, reader->table_encoding, &bases, &fde_offset));
  return cfi_parse_entry(reader, &fde_offset, pc, out);
}

StatusCode cfi_find_fde(CfiReader* reader, uint64_t pc, FdeInfo* out) {
  return reader->kind == CFI_EH_FRAME_HDR ? find_fde_in_table(reader, pc, out)
                                          : find_fde_linear(reader, pc, out);
}
