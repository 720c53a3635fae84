// ELF64 records as the file lays them out, decoded from raw little-endian bytes, and the read of one
// record of a table that every table walk of this folder goes through.
#pragma once

#include <stdint.h>
#include <string.h>

#include "common/bytes.h"
#include "memory/cursor.h"

enum : uint64_t {
  ELF_HEADER_SIZE = 64,
  ELF_PHDR_SIZE = 56,
  ELF_SHDR_SIZE = 64,
  ELF_DYN_SIZE = 16,
  ELF_SYM_SIZE = 24,
  ELF_NOTE_HEADER_SIZE = 12,      // name size, descriptor size, type
  ELF_GNU_HASH_HEADER_SIZE = 16,  // bucket count, first hashed symbol, bloom words, bloom shift
};

// The identification and header values the readers accept.
constexpr uint8_t ELF_MAGIC[4] = {0x7f, 'E', 'L', 'F'};
constexpr uint8_t ELFCLASS64 = 2;
constexpr uint8_t ELFDATA2LSB = 1;
constexpr uint16_t ET_EXEC = 2;
constexpr uint16_t ET_DYN = 3;
constexpr uint16_t EM_AARCH64 = 183;
constexpr uint16_t SHN_UNDEF = 0;

enum : uint32_t {
  ELF_PT_LOAD = 1,
  ELF_PT_DYNAMIC = 2,
  ELF_PT_NOTE = 4,
  ELF_PT_GNU_EH_FRAME = 0x6474e550,
  ELF_PF_X = 1,
  ELF_SHT_PROGBITS = 1,
  ELF_SHT_SYMTAB = 2,
  ELF_SHT_STRTAB = 3,
  ELF_SHT_NOTE = 7,
  ELF_SHT_DYNSYM = 11,
  ELF_STT_FUNC = 2,
};

enum : int64_t {
  ELF_DT_NULL = 0,
  ELF_DT_HASH = 4,
  ELF_DT_STRTAB = 5,
  ELF_DT_SYMTAB = 6,
  ELF_DT_STRSZ = 10,
  ELF_DT_SYMENT = 11,
  ELF_DT_SONAME = 14,
  ELF_DT_GNU_HASH = 0x6ffffef5,
};

struct ElfFileHeader {
  uint8_t ident[16];
  uint16_t type;
  uint16_t machine;
  uint32_t version;
  uint64_t phoff;
  uint64_t shoff;
  uint16_t phentsize;
  uint16_t phnum;
  uint16_t shentsize;
  uint16_t shnum;
  uint16_t shstrndx;
};

struct ElfProgramHeader {
  uint32_t type;
  uint32_t flags;
  uint64_t offset;
  uint64_t vaddr;
  uint64_t filesz;
  uint64_t memsz;
};

struct ElfSectionHeader {
  uint32_t name;
  uint32_t type;
  uint64_t addr;
  uint64_t offset;
  uint64_t size;
  uint32_t link;
  uint64_t entsize;
};

struct ElfSymbol {
  uint32_t name;
  uint8_t info;
  uint16_t shndx;
  uint64_t value;
  uint64_t size;
};

struct ElfImage;
// Frees an image's symbol-table and string-section lists and empties them.
void elf_image_free_lists(ElfImage* image);

// The pieces of elf_image_load that an image read as the loader mapped it shares (elf_mapped.cc).
// The 64-byte file header at offset 0; false on a short read.
bool elf_read_header(const MemorySource* source, ElfFileHeader* header);
// STATUS_BAD_FORMAT unless it is a 64-bit little-endian AArch64 executable or shared object whose
// program headers do not overlap.
StatusCode elf_check_header(const ElfFileHeader& h);
ByteCursor elf_program_table(const MemorySource* source, const ElfFileHeader& h);
// Appends the table (the offset and size of symbols, its entry size, the offset and size of
// strings) unless it repeats one or the image has ELF_MAX_SYMBOL_TABLES; false when it cannot be
// allocated.
bool elf_image_add_symbol_table(ElfImage* image, const ElfSectionHeader& symbols,
                                const ElfSectionHeader& strings);
// Appends a string table at s.offset that the dynamic section names by s.addr.
bool elf_image_add_string_section(ElfImage* image, const ElfSectionHeader& s);
// The call-frame readers of the unwind sections found.
void elf_image_create_readers(ElfImage* image);

// Reads length bytes of record index of a table whose records lie stride bytes apart from the
// table cursor's position. The table cursor bounds the read, so a lying count or offset can only
// make a read fail, never land elsewhere.
static inline StatusCode elf_read_record(ByteCursor table, uint64_t index, uint64_t stride,
                                         void* destination, uint64_t length) {
  uint64_t step;
  if (!checked_mul(index, stride, &step)) return STATUS_RANGE;
  RETURN_IF_FAILED(cursor_skip(&table, step));
  return cursor_read(&table, destination, length);
}

static inline void elf_decode_header(const uint8_t* b, ElfFileHeader* h) {
  memcpy(h->ident, b, 16);
  h->type = load_le16(b + 16);
  h->machine = load_le16(b + 18);
  h->version = load_le32(b + 20);
  h->phoff = load_le64(b + 32);
  h->shoff = load_le64(b + 40);
  h->phentsize = load_le16(b + 54);
  h->phnum = load_le16(b + 56);
  h->shentsize = load_le16(b + 58);
  h->shnum = load_le16(b + 60);
  h->shstrndx = load_le16(b + 62);
}

static inline void elf_decode_phdr(const uint8_t* b, ElfProgramHeader* p) {
  p->type = load_le32(b);
  p->flags = load_le32(b + 4);
  p->offset = load_le64(b + 8);
  p->vaddr = load_le64(b + 16);
  p->filesz = load_le64(b + 32);
  p->memsz = load_le64(b + 40);
}

static inline void elf_decode_shdr(const uint8_t* b, ElfSectionHeader* s) {
  s->name = load_le32(b);
  s->type = load_le32(b + 4);
  s->addr = load_le64(b + 16);
  s->offset = load_le64(b + 24);
  s->size = load_le64(b + 32);
  s->link = load_le32(b + 40);
  s->entsize = load_le64(b + 56);
}

static inline void elf_decode_sym(const uint8_t* b, ElfSymbol* s) {
  s->name = load_le32(b);
  s->info = b[4];
  s->shndx = load_le16(b + 6);
  s->value = load_le64(b + 8);
  s->size = load_le64(b + 16);
}

// Offers each program header of the image to visit, in table order; false when one cannot be
// read (the table stops there).
template <typename Visit>
bool elf_each_program_header(const MemorySource* source, const ElfFileHeader& h, Visit visit) {
  const ByteCursor programs = elf_program_table(source, h);
  for (uint64_t i = 0; i < h.phnum; ++i) {
    uint8_t bytes[ELF_PHDR_SIZE];
    if (elf_read_record(programs, i, h.phentsize, bytes, sizeof bytes) != STATUS_OK) return false;
    ElfProgramHeader p;
    elf_decode_phdr(bytes, &p);
    visit(p);
  }
  return true;
}
// The load bias: p_vaddr - p_offset of the first executable load segment, when positive.
// *seen says whether that segment has been met.
inline void elf_take_load_bias(const ElfProgramHeader& p, bool* seen, uint64_t* load_bias) {
  if (p.type != ELF_PT_LOAD || (p.flags & ELF_PF_X) == 0 || *seen) return;
  *seen = true;
  if (p.vaddr > p.offset) *load_bias = p.vaddr - p.offset;
}

// The load segments of an image, taken program header by program header: base, where the file's
// offset 0 lies among its virtual addresses (the first load segment's p_vaddr - p_offset), and
// [low, high), the virtual addresses they span. wraps: a segment runs past the top of the address
// space, so that the span says nothing.
struct ElfLoadSegments {
  bool seen, wraps;
  uint64_t base, low, high;
};
inline void elf_take_load_segment(const ElfProgramHeader& p, ElfLoadSegments* s) {
  if (p.type != ELF_PT_LOAD) return;
  uint64_t end = 0;
  const bool fits = checked_add(p.vaddr, p.memsz, &end);
  if (!s->seen) {
    s->seen = true;
    s->base = p.vaddr - p.offset;
    s->low = p.vaddr;
    s->high = end;
  }
  if (!fits) {
    s->wraps = true;
    return;
  }
  if (p.vaddr < s->low) s->low = p.vaddr;
  if (end > s->high) s->high = end;
}

// An image as a process has it loaded: its load bias, and [low, high), what its load segments span
// there. Wrapping sums, like the addresses they stand for: a lie can only point reads elsewhere.
struct ElfLoadedSpan {
  uint64_t bias, low, high;
};
// The span of segments loaded at bias; empty when they wrap.
inline ElfLoadedSpan elf_loaded_span(const ElfLoadSegments& segments, uint64_t bias) {
  if (segments.wraps) return ElfLoadedSpan{bias, 0, 0};
  return ElfLoadedSpan{bias, bias + segments.low, bias + segments.high};
}

// What a dynamic section says of the dynamic symbols, each value as the section holds it: a
// virtual address of the file, or one that the loader relocated (elf_dynamic_address).
struct ElfDynamicTables {
  uint64_t symbols, strings, strings_size, symbol_size, sysv_hash, gnu_hash;
  bool have_symbols, have_strings, have_sysv_hash, have_gnu_hash;
};
// The entries from the cursor's position up to DT_NULL or the last whole entry before its end; a
// tag that comes twice counts by its last entry. symbol_size is ELF_SYM_SIZE unless DT_SYMENT says
// otherwise. True when DT_NULL ended them.
bool elf_read_dynamic_tables(ByteCursor entries, ElfDynamicTables* out);
// Where the process has what a dynamic entry's value names. Bionic's loader leaves the dynamic
// section as the file has it; glibc's adds the load bias in place to the entries of a writable one.
// The value that falls inside the image as loaded is the one; false when neither does.
inline bool elf_dynamic_address(const ElfLoadedSpan& image, uint64_t value, uint64_t* address) {
  const uint64_t unrelocated = value + image.bias;
  if (unrelocated >= image.low && unrelocated < image.high) {
    *address = unrelocated;
    return true;
  }
  if (value >= image.low && value < image.high) {
    *address = value;
    return true;
  }
  return false;
}
