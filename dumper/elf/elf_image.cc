// Parsing one ELF64 AArch64 image out of a byte source: header, program headers, section headers,
// unwind-section readers, and the soname from the dynamic segment.
#include <stdlib.h>
#include <string.h>

#include "cfi/cfi.h"
#include "common/dlog.h"
#include "common/list.h"
#include "elf/elf.h"
#include "elf/elf_format.h"

static constexpr uint64_t SECTION_NAME_BUFFER = 128;
static constexpr uint64_t SONAME_BUFFER = 256;

static const char EMPTY_SONAME[] = "";

bool elf_read_header(const MemorySource* source, ElfFileHeader* header) {
  ByteCursor cursor = cursor_over(source, 0, ELF_HEADER_SIZE);
  uint8_t bytes[ELF_HEADER_SIZE];
  if (cursor_read(&cursor, bytes, sizeof bytes) != STATUS_OK) return false;
  elf_decode_header(bytes, header);
  return true;
}

// The section header table (or the program header table) as the file header describes it.
static ByteCursor section_table(const MemorySource* source, const ElfFileHeader& h) {
  return cursor_over(source, h.shoff, (uint64_t)h.shnum * h.shentsize);
}
ByteCursor elf_program_table(const MemorySource* source, const ElfFileHeader& h) {
  return cursor_over(source, h.phoff, (uint64_t)h.phnum * h.phentsize);
}

StatusCode elf_check_header(const ElfFileHeader& h) {
  if (memcmp(h.ident, ELF_MAGIC, 4) != 0 || h.ident[4] != ELFCLASS64 || h.ident[5] != ELFDATA2LSB ||
      h.ident[6] != 1 || (h.type != ET_EXEC && h.type != ET_DYN) || h.machine != EM_AARCH64 ||
      h.version != 1) {
    return STATUS_BAD_FORMAT;
  }
  // Entries smaller than the record would make neighbouring headers overlap and be misread.
  if (h.phnum != 0 && h.phentsize < ELF_PHDR_SIZE) return STATUS_BAD_FORMAT;
  return STATUS_OK;
}

void elf_image_free_lists(ElfImage* image) {
  for (ElfSymbolTable* t = image->symbol_tables; t != nullptr;) {
    ElfSymbolTable* next = t->next;
    free(t);
    t = next;
  }
  for (ElfStringSection* s = image->string_sections; s != nullptr;) {
    ElfStringSection* next = s->next;
    free(s);
    s = next;
  }
  image->symbol_tables = image->symbol_tables_last = nullptr;
  image->symbol_table_count = 0;
  image->string_sections = image->string_sections_last = nullptr;
}

void elf_image_free(ElfImage* image, bool owns_source) {
  if (image == nullptr) return;
  elf_image_free_lists(image);
  if (image->soname != nullptr && image->soname != EMPTY_SONAME) free(const_cast<char*>(image->soname));
  cfi_reader_free(image->eh_frame_reader);
  cfi_reader_free(image->debug_frame_reader);
  if (owns_source) memory_source_release(image->source);
  free(image);
}

static bool read_section_header(const MemorySource* source, const ElfFileHeader& h, uint64_t index,
                                ElfSectionHeader* out) {
  uint8_t bytes[ELF_SHDR_SIZE];
  if (elf_read_record(section_table(source, h), index, h.shentsize, bytes, sizeof bytes) != STATUS_OK) {
    return false;
  }
  elf_decode_shdr(bytes, out);
  return true;
}

// A section name, which must end inside the name table and fit the buffer.
static bool read_section_name(const MemorySource* source, const ElfSectionHeader& names,
                              uint32_t sh_name, char* buffer) {
  ByteCursor table = cursor_over(source, names.offset, names.size);
  return sh_name < names.size && cursor_skip(&table, sh_name) == STATUS_OK &&
         cursor_string(&table, buffer, SECTION_NAME_BUFFER) == STATUS_OK;
}

static bool same_table(const ElfSymbolTable& a, const ElfSymbolTable& b) {
  return a.symbols_start == b.symbols_start && a.symbols_end == b.symbols_end &&
         a.symbol_size == b.symbol_size && a.strings_start == b.strings_start &&
         a.strings_end == b.strings_end;
}

bool elf_image_add_symbol_table(ElfImage* image, const ElfSectionHeader& symbols,
                                const ElfSectionHeader& strings) {
  uint64_t symbols_end, strings_end;
  // A table whose range wraps cannot be walked; it is left out like one without strings.
  if (!checked_add(symbols.offset, symbols.size, &symbols_end) ||
      !checked_add(strings.offset, strings.size, &strings_end)) {
    return true;
  }
  const ElfSymbolTable table = {symbols.offset, symbols_end, symbols.entsize, strings.offset,
                                strings_end, nullptr, nullptr};
  // Every lookup reads every table: one that repeats another would be read again for nothing.
  for (const ElfSymbolTable* t = image->symbol_tables; t != nullptr; t = t->next) {
    if (same_table(*t, table)) return true;
  }
  if (image->symbol_table_count == ELF_MAX_SYMBOL_TABLES) {
    if (!image->symbol_tables_dropped) {
      DLOG_WARN("ELF: more than %d symbol tables, the others are not read", (int)ELF_MAX_SYMBOL_TABLES);
    }
    image->symbol_tables_dropped = 1;
    return true;
  }
  ElfSymbolTable* t = static_cast<ElfSymbolTable*>(calloc(1, sizeof(ElfSymbolTable)));
  if (t == nullptr) return false;
  *t = table;
  list_append(&image->symbol_tables, &image->symbol_tables_last, t);
  ++image->symbol_table_count;
  return true;
}

bool elf_image_add_string_section(ElfImage* image, const ElfSectionHeader& s) {
  ElfStringSection* node = static_cast<ElfStringSection*>(calloc(1, sizeof(ElfStringSection)));
  if (node == nullptr) return false;
  *node = ElfStringSection{s.addr, s.offset, nullptr, nullptr};
  list_append(&image->string_sections, &image->string_sections_last, node);
  return true;
}

enum class SectionWalk { DONE, STOP, DISCARD };

// One pass over the section headers. STOP keeps what was found; DISCARD also drops both lists.
static SectionWalk walk_sections(ElfImage* image, const ElfFileHeader& h) {
  const MemorySource* source = image->source;
  if (h.shnum == 0) return SectionWalk::DONE;
  if (h.shentsize < ELF_SHDR_SIZE) return SectionWalk::STOP;
  ElfSectionHeader names = {};
  if (h.shstrndx < h.shnum && !read_section_header(source, h, h.shstrndx, &names)) {
    return SectionWalk::STOP;
  }
  char name[SECTION_NAME_BUFFER];
  for (uint64_t index = 1; index < h.shnum; ++index) {
    ElfSectionHeader s;
    if (!read_section_header(source, h, index, &s)) return SectionWalk::DISCARD;
    switch (s.type) {
      case ELF_SHT_PROGBITS:
        if (!read_section_name(source, names, s.name, name)) return SectionWalk::DISCARD;
        if (strcmp(name, ".debug_frame") == 0) {
          image->debug_frame_offset = s.offset;
          image->debug_frame_size = s.size;
        } else if (strcmp(name, ".eh_frame") == 0) {
          image->eh_frame_offset = s.offset;
          image->eh_frame_size = s.size;
          image->eh_frame_bias = s.addr - s.offset;
        } else if (strcmp(name, ".eh_frame_hdr") == 0) {
          if (image->eh_frame_hdr_offset == 0) {
            image->eh_frame_hdr_offset = s.offset;
            image->eh_frame_hdr_size = s.size;
            image->eh_frame_hdr_bias = s.addr - s.offset;
          }
        } else if (strcmp(name, ".gnu_debugdata") == 0) {
          image->gnu_debugdata_offset = s.offset;
          image->gnu_debugdata_size = s.size;
        }
        break;
      case ELF_SHT_NOTE:
        if (read_section_name(source, names, s.name, name) && strcmp(name, ".note.gnu.build-id") == 0) {
          image->build_id_offset = s.offset;
          image->build_id_size = s.size;
        }
        break;
      case ELF_SHT_SYMTAB:
      case ELF_SHT_DYNSYM:
        if (s.link < h.shnum) {
          ElfSectionHeader link;
          if (!read_section_header(source, h, s.link, &link)) return SectionWalk::DISCARD;
          if (link.type == ELF_SHT_STRTAB && !elf_image_add_symbol_table(image, s, link)) {
            return SectionWalk::DISCARD;
          }
        }
        break;
      case ELF_SHT_STRTAB:
        if (!elf_image_add_string_section(image, s)) return SectionWalk::DISCARD;
        break;
      default:
        break;
    }
  }
  return SectionWalk::DONE;
}

bool elf_read_dynamic_tables(ByteCursor entries, ElfDynamicTables* out) {
  *out = ElfDynamicTables{};
  out->symbol_size = ELF_SYM_SIZE;
  uint64_t tag = 0, value = 0;
  while (cursor_u64(&entries, &tag) == STATUS_OK && cursor_u64(&entries, &value) == STATUS_OK) {
    switch (static_cast<int64_t>(tag)) {
      case ELF_DT_NULL: return true;
      case ELF_DT_SYMTAB: out->symbols = value; out->have_symbols = true; break;
      case ELF_DT_STRTAB: out->strings = value; out->have_strings = true; break;
      case ELF_DT_STRSZ: out->strings_size = value; break;
      case ELF_DT_SYMENT: out->symbol_size = value; break;
      case ELF_DT_HASH: out->sysv_hash = value; out->have_sysv_hash = true; break;
      case ELF_DT_GNU_HASH: out->gnu_hash = value; out->have_gnu_hash = true; break;
      default: break;
    }
  }
  return false;
}

void elf_image_create_readers(ElfImage* image) {
  if (image->eh_frame_hdr_offset != 0 && image->eh_frame_hdr_size != 0) {
    cfi_reader_create(&image->eh_frame_reader, image->source, image->pid, image->eh_frame_bias,
                      image->eh_frame_hdr_bias, image->eh_frame_hdr_offset, image->eh_frame_hdr_size,
                      CFI_EH_FRAME_HDR);
  }
  if (image->eh_frame_reader == nullptr && image->eh_frame_offset != 0 && image->eh_frame_size != 0) {
    cfi_reader_create(&image->eh_frame_reader, image->source, image->pid, image->eh_frame_bias, 0,
                      image->eh_frame_offset, image->eh_frame_size, CFI_EH_FRAME);
  }
  if (image->debug_frame_offset != 0 && image->debug_frame_size != 0) {
    cfi_reader_create(&image->debug_frame_reader, image->source, image->pid, image->load_bias, 0,
                      image->debug_frame_offset, image->debug_frame_size, CFI_DEBUG_FRAME);
  }
}

StatusCode elf_image_load(ElfImage** out, int32_t pid, MemorySource* source, uint64_t* load_bias) {
  *out = nullptr;
  ElfFileHeader h;
  if (!elf_read_header(source, &h)) return STATUS_NO_ELF;
  StatusCode status = elf_check_header(h);
  if (status != STATUS_OK) return status;

  ElfImage* image = static_cast<ElfImage*>(calloc(1, sizeof(ElfImage)));
  if (image == nullptr) return STATUS_NO_MEMORY;
  image->pid = pid;
  image->source = source;

  bool have_exec_load = false;
  const bool read = elf_each_program_header(source, h, [&](const ElfProgramHeader& p) {
    elf_take_load_bias(p, &have_exec_load, &image->load_bias);
    if (p.type == ELF_PT_DYNAMIC) {
      image->dynamic_offset = p.offset;
      image->dynamic_size = p.memsz;
    } else if (p.type == ELF_PT_GNU_EH_FRAME) {
      image->eh_frame_hdr_offset = p.offset;
      image->eh_frame_hdr_size = p.memsz;
      image->eh_frame_hdr_bias = p.vaddr - p.offset;
    }
  });
  if (!read) {
    free(image);
    return STATUS_NO_ELF;
  }
  if (load_bias != nullptr && image->load_bias > 0) *load_bias = image->load_bias;

  if (walk_sections(image, h) == SectionWalk::DISCARD) elf_image_free_lists(image);
  elf_image_create_readers(image);
  *out = image;
  return STATUS_OK;
}

bool elf_is_elf64(const MemorySource* source) {
  ByteCursor cursor = cursor_over(source, 0, 5);
  uint8_t ident[5];
  return cursor_read(&cursor, ident, sizeof ident) == STATUS_OK && memcmp(ident, ELF_MAGIC, 4) == 0 &&
         ident[4] == ELFCLASS64;
}

uint64_t elf_file_end(const MemorySource* source) {
  ElfFileHeader h;
  if (!elf_read_header(source, &h) || h.shnum == 0) return 0;
  uint64_t end;
  // u16 x u16 cannot wrap; only the addition can.
  if (!checked_add(h.shoff, (uint64_t)h.shentsize * h.shnum, &end)) return 0;
  return end;
}

const char* elf_image_soname(ElfImage* image) {
  if (image->dynamic_offset == 0 || image->dynamic_size == 0) {
    image->soname = EMPTY_SONAME;
    return image->soname;
  }
  if (image->soname != nullptr) return image->soname;
  image->soname = EMPTY_SONAME;

  uint64_t strtab = 0, strsz = 0, soname = 0;
  uint64_t end;
  if (!checked_add(image->dynamic_offset, image->dynamic_size, &end)) end = UINT64_MAX;
  // Entries are taken while they start inside the segment; the source alone bounds their bytes.
  ByteCursor dynamic = cursor_from(image->source, image->dynamic_offset);
  while (dynamic.position < end) {
    uint64_t tag = 0, value = 0;
    if (cursor_u64(&dynamic, &tag) != STATUS_OK || cursor_u64(&dynamic, &value) != STATUS_OK) {
      return image->soname;
    }
    if ((int64_t)tag == ELF_DT_NULL) break;
    if ((int64_t)tag == ELF_DT_STRTAB) strtab = value;
    if ((int64_t)tag == ELF_DT_STRSZ) strsz = value;
    if ((int64_t)tag == ELF_DT_SONAME) soname = value;
  }

  const ElfStringSection* strings = image->string_sections;
  while (strings != nullptr && strings->address != strtab) strings = strings->next;
  if (strings == nullptr || strsz <= soname) return image->soname;
  ByteCursor name = cursor_over(image->source, strings->offset, strsz);
  char buffer[SONAME_BUFFER];
  if (cursor_skip(&name, soname) != STATUS_OK ||
      cursor_string(&name, buffer, sizeof buffer) != STATUS_OK) {
    return image->soname;
  }
  char* copy = strdup(buffer);
  if (copy != nullptr) image->soname = copy;
  return image->soname;
}

StatusCode elf_image_build_id(const ElfImage* image, uint8_t id[ELF_MAX_BUILD_ID], uint32_t* size) {
  *size = 0;
  if (image->source == nullptr || image->build_id_offset == 0 ||
      image->build_id_size < ELF_NOTE_HEADER_SIZE) {
    return STATUS_NOT_FOUND;
  }
  // The name and the descriptor lie inside the section: a note that claims more is malformed, however
  // many bytes the image has after it.
  ByteCursor note = cursor_over(image->source, image->build_id_offset, image->build_id_size);
  uint32_t name_size = 0, descriptor_size = 0, type = 0;
  RETURN_IF_FAILED(cursor_u32(&note, &name_size));
  RETURN_IF_FAILED(cursor_u32(&note, &descriptor_size));
  RETURN_IF_FAILED(cursor_u32(&note, &type));
  if (descriptor_size < 1 || descriptor_size > ELF_MAX_BUILD_ID) return STATUS_RANGE;
  RETURN_IF_FAILED(cursor_skip(&note, ((uint64_t)name_size + 3) & ~uint64_t{3}));
  RETURN_IF_FAILED(cursor_read(&note, id, descriptor_size));
  *size = descriptor_size;
  return STATUS_OK;
}
