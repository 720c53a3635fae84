// An ELF image read from the crashed process's memory as its loader mapped it (spare_option bit 6,
// for a file that cannot be opened). No segment maps the section headers, so the symbols come from
// the dynamic section's table and the build id from the note segment. Offset 0 of the source is
// the ELF header in the process; every other place is found by its virtual address.
#include <stdlib.h>
#include <string.h>

#include "elf/elf.h"
#include "elf/elf_format.h"

namespace {

constexpr uint32_t NT_GNU_BUILD_ID = 3;
constexpr char GNU_NOTE_NAME[4] = {'G', 'N', 'U', '\0'};
// Real images have one to four note segments of a few notes each, and about forty dynamic entries.
constexpr int MAX_NOTE_SEGMENTS = 4;
constexpr uint64_t NOTE_SEGMENT_READ = 4096;
constexpr uint64_t MAX_DYNAMIC_ENTRIES = 512;
// A hash table with more buckets, or a chain longer, than a lookup may read symbols is no real one.
constexpr uint64_t MAX_HASH_WORDS = ELF_SYMBOL_PROCESS_IMAGE_BUDGET;
constexpr uint64_t WORD_CHUNK = 1024;

struct Place {
  uint64_t vaddr;
  uint64_t size;
};

struct MappedLayout {
  uint64_t start;  // where offset 0 of the source lies in the process
  // The load segments; their base is the virtual address of offset 0.
  ElfLoadSegments loads;
  ElfLoadedSpan loaded;  // where the process has them
  Place dynamic;
  Place eh_frame_hdr;
  Place notes[MAX_NOTE_SEGMENTS];
  int note_count;
};

bool offset_of_vaddr(const MappedLayout& m, uint64_t vaddr, uint64_t* offset) {
  if (vaddr < m.loads.base) return false;
  *offset = vaddr - m.loads.base;
  return true;
}

// The place a dynamic entry names, relocated by the loader or not.
bool offset_of_dynamic_value(const MappedLayout& m, uint64_t value, uint64_t* offset) {
  uint64_t address;
  if (!elf_dynamic_address(m.loaded, value, &address) || address < m.start) return false;
  *offset = address - m.start;
  return true;
}

// Bytes of the image copied by one read (a read of the process each), then walked through a
// cursor.
ByteCursor fetch(const MemorySource* image, uint64_t offset, uint8_t* buffer, uint64_t length,
                 HeldBytes* out) {
  ByteCursor from = cursor_from(image, offset);
  return cursor_over_held(buffer, cursor_read_some(&from, buffer, length), out);
}

void read_dynamic(const ElfImage* image, ElfDynamicTables* t) {
  uint8_t entries[MAX_DYNAMIC_ENTRIES * ELF_DYN_SIZE];
  const uint64_t size = image->dynamic_size < sizeof entries ? image->dynamic_size : sizeof entries;
  HeldBytes fetched;
  elf_read_dynamic_tables(fetch(image->source, image->dynamic_offset, entries, size, &fetched), t);
}

// The largest of count 32-bit words from offset; false when they cannot all be read.
bool largest_word(const MemorySource* source, uint64_t offset, uint64_t count, uint32_t* largest) {
  *largest = 0;
  uint8_t chunk[WORD_CHUNK * 4];
  for (uint64_t done = 0; done < count;) {
    const uint64_t n = count - done < WORD_CHUNK ? count - done : WORD_CHUNK;
    HeldBytes fetched;
    ByteCursor c = fetch(source, offset + done * 4, chunk, n * 4, &fetched);
    for (uint64_t i = 0; i < n; ++i) {
      uint32_t word;
      if (cursor_u32(&c, &word) != STATUS_OK) return false;
      if (word > *largest) *largest = word;
    }
    done += n;
  }
  return true;
}

// The number of dynamic symbols: SysV's chain count, or one past the last symbol of GNU's last
// chain (the one of the highest bucket; its last entry has bit 0 set).
bool count_symbols(const MemorySource* source, const MappedLayout& m, const ElfDynamicTables& t,
                   uint64_t* count) {
  uint64_t offset;
  if (t.have_sysv_hash && offset_of_dynamic_value(m, t.sysv_hash, &offset)) {
    ByteCursor c = cursor_over(source, offset, 8);
    uint32_t buckets = 0, chains = 0;
    if (cursor_u32(&c, &buckets) == STATUS_OK && cursor_u32(&c, &chains) == STATUS_OK) {
      *count = chains;
      return true;
    }
  }
  if (!t.have_gnu_hash || !offset_of_dynamic_value(m, t.gnu_hash, &offset)) return false;
  uint8_t header_bytes[ELF_GNU_HASH_HEADER_SIZE];
  HeldBytes fetched;
  ByteCursor header = fetch(source, offset, header_bytes, sizeof header_bytes, &fetched);
  uint32_t buckets = 0, first_hashed = 0, bloom_words = 0, shift = 0;
  if (cursor_u32(&header, &buckets) != STATUS_OK || cursor_u32(&header, &first_hashed) != STATUS_OK ||
      cursor_u32(&header, &bloom_words) != STATUS_OK || cursor_u32(&header, &shift) != STATUS_OK ||
      buckets == 0 || buckets > MAX_HASH_WORDS) {
    return false;
  }
  uint64_t buckets_at;
  if (!checked_add(offset, ELF_GNU_HASH_HEADER_SIZE + uint64_t{bloom_words} * 8, &buckets_at)) {
    return false;
  }
  uint32_t last_chain = 0;
  if (!largest_word(source, buckets_at, buckets, &last_chain)) return false;
  if (last_chain < first_hashed) {
    *count = first_hashed;  // no symbol is hashed
    return true;
  }
  uint64_t chain_at;
  if (!checked_add(buckets_at, uint64_t{buckets} * 4 + uint64_t{last_chain - first_hashed} * 4, &chain_at)) {
    return false;
  }
  uint8_t chunk[WORD_CHUNK * 4];
  for (uint64_t walked = 0; walked < MAX_HASH_WORDS;) {
    HeldBytes words;
    ByteCursor c = fetch(source, chain_at + walked * 4, chunk, sizeof chunk, &words);
    uint32_t word;
    while (cursor_u32(&c, &word) == STATUS_OK) {
      if ((word & 1) != 0) {
        *count = uint64_t{last_chain} + walked + 1;
        return true;
      }
      if (++walked == MAX_HASH_WORDS) return false;
    }
    if (words.bytes.size < sizeof chunk) return false;
  }
  return false;
}

// The dynamic symbol table, and its strings as the string table that DT_STRTAB names (for the
// soname).
bool add_dynamic_symbols(ElfImage* image, const MappedLayout& m) {
  ElfDynamicTables t;
  read_dynamic(image, &t);
  uint64_t symbols, strings, count, size;
  if (!t.have_symbols || !t.have_strings || !offset_of_dynamic_value(m, t.symbols, &symbols) ||
      !offset_of_dynamic_value(m, t.strings, &strings) ||
      !count_symbols(image->source, m, t, &count) || !checked_mul(count, t.symbol_size, &size)) {
    return true;
  }
  ElfSectionHeader symbol_table = {};
  symbol_table.offset = symbols;
  symbol_table.size = size;
  symbol_table.entsize = t.symbol_size;
  ElfSectionHeader string_table = {};
  string_table.addr = t.strings;
  string_table.offset = strings;
  string_table.size = t.strings_size;
  return elf_image_add_symbol_table(image, symbol_table, string_table) &&
         elf_image_add_string_section(image, string_table);
}

// The GNU build-id note among the notes of a note segment, as the build-id section would hold it.
void find_build_id_note(ElfImage* image, const MappedLayout& m, const Place& segment) {
  uint64_t offset;
  if (!offset_of_vaddr(m, segment.vaddr, &offset)) return;
  uint8_t bytes[NOTE_SEGMENT_READ];
  const uint64_t size = segment.size < sizeof bytes ? segment.size : sizeof bytes;
  HeldBytes fetched;
  ByteCursor notes = fetch(image->source, offset, bytes, size, &fetched);
  while (cursor_left(&notes) >= ELF_NOTE_HEADER_SIZE) {
    const uint64_t at = notes.position;
    uint32_t name_size = 0, descriptor_size = 0, type = 0;
    if (cursor_u32(&notes, &name_size) != STATUS_OK ||
        cursor_u32(&notes, &descriptor_size) != STATUS_OK || cursor_u32(&notes, &type) != STATUS_OK) {
      return;
    }
    const uint64_t name_space = (uint64_t{name_size} + 3) & ~uint64_t{3};
    const uint64_t descriptor_space = (uint64_t{descriptor_size} + 3) & ~uint64_t{3};
    char name[sizeof GNU_NOTE_NAME] = {};
    const bool gnu = name_size == sizeof GNU_NOTE_NAME && cursor_left(&notes) >= sizeof name &&
                     cursor_read(&notes, name, sizeof name) == STATUS_OK &&
                     memcmp(name, GNU_NOTE_NAME, sizeof name) == 0;
    if (gnu && type == NT_GNU_BUILD_ID) {
      image->build_id_offset = offset + at;
      image->build_id_size = ELF_NOTE_HEADER_SIZE + name_space + descriptor_space;
      return;
    }
    if (cursor_seek(&notes, at) != STATUS_OK ||
        cursor_skip(&notes, ELF_NOTE_HEADER_SIZE + name_space + descriptor_space) != STATUS_OK) {
      return;
    }
  }
}

}  // namespace

StatusCode elf_image_load_mapped(ElfImage** out, int32_t pid, MemorySource* source, uint64_t start,
                                 uint64_t* load_bias) {
  *out = nullptr;
  ElfFileHeader h;
  if (!elf_read_header(source, &h)) return STATUS_NO_ELF;
  RETURN_IF_FAILED(elf_check_header(h));
  ElfImage* image = static_cast<ElfImage*>(calloc(1, sizeof(ElfImage)));
  if (image == nullptr) return STATUS_NO_MEMORY;
  image->pid = pid;
  image->source = source;

  MappedLayout m = {};
  m.start = start;
  bool have_exec_load = false;
  const bool read = elf_each_program_header(source, h, [&](const ElfProgramHeader& p) {
    elf_take_load_bias(p, &have_exec_load, &image->load_bias);
    elf_take_load_segment(p, &m.loads);
    if (p.type == ELF_PT_DYNAMIC && m.dynamic.size == 0) {
      m.dynamic = Place{p.vaddr, p.memsz};
    } else if (p.type == ELF_PT_GNU_EH_FRAME) {
      m.eh_frame_hdr = Place{p.vaddr, p.memsz};
    } else if (p.type == ELF_PT_NOTE && m.note_count < MAX_NOTE_SEGMENTS) {
      m.notes[m.note_count++] = Place{p.vaddr, p.filesz};
    }
  });
  if (!read || !m.loads.seen) {
    free(image);
    return STATUS_NO_ELF;
  }
  m.loaded = elf_loaded_span(m.loads, start - m.loads.base);

  uint64_t offset;
  if (m.eh_frame_hdr.size != 0 && offset_of_vaddr(m, m.eh_frame_hdr.vaddr, &offset)) {
    // Offsets and virtual addresses differ by one bias throughout.
    image->eh_frame_hdr_offset = offset;
    image->eh_frame_hdr_size = m.eh_frame_hdr.size;
    image->eh_frame_hdr_bias = m.loads.base;
    image->eh_frame_bias = m.loads.base;
  }
  if (m.dynamic.size != 0 && offset_of_vaddr(m, m.dynamic.vaddr, &offset)) {
    image->dynamic_offset = offset;
    image->dynamic_size = m.dynamic.size;
    if (!add_dynamic_symbols(image, m)) elf_image_free_lists(image);
  }
  for (int i = 0; i < m.note_count && image->build_id_offset == 0; ++i) {
    find_build_id_note(image, m, m.notes[i]);
  }
  elf_image_create_readers(image);
  if (load_bias != nullptr && image->load_bias > 0) *load_bias = image->load_bias;
  *out = image;
  return STATUS_OK;
}
