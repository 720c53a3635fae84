// Helpers of the ELF tests: the readelf oracle files of the fixtures, file sources, and a builder of
// small hand-made ELF images for the malformed cases.
#pragma once

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/tests/byte_writer.h"
#include "elf/elf.h"
#include "memory/memory.h"

#ifndef SOVREK_ELF_FIXTURES
#error "SOVREK_ELF_FIXTURES must name the fixture directory"
#endif

inline std::string fixture_path(const std::string& name) { return std::string(SOVREK_ELF_FIXTURES) + "/" + name; }

struct OracleFunc {
  uint64_t value, size;
  std::string name;
};
struct OracleTable {
  std::string name;
  std::vector<OracleFunc> funcs;
};
struct OracleSegment {
  std::string type;
  uint64_t offset, vaddr, memsz;
  std::string flags;
};
struct OracleSection {
  std::string name, type;
  uint64_t addr, offset, size, entsize;
};
struct OracleImage {
  std::vector<OracleSegment> segments;
  std::vector<OracleSection> sections;
  std::string soname;
  std::string build_id;
  std::vector<OracleTable> tables;

  const OracleSection* section(const std::string& name) const {
    for (const OracleSection& s : sections)
      if (s.name == name) return &s;
    return nullptr;
  }
  const OracleSegment* segment(const std::string& type) const {
    for (const OracleSegment& s : segments)
      if (s.type == type) return &s;
    return nullptr;
  }
  // What readelf's program headers imply: the first executable PT_LOAD's vaddr - offset, if positive.
  uint64_t load_bias() const {
    for (const OracleSegment& s : segments) {
      if (s.type == "LOAD" && s.flags.find('E') != std::string::npos)
        return s.vaddr > s.offset ? s.vaddr - s.offset : 0;
    }
    return 0;
  }
  // The lookup rule applied to readelf's listing: first table, first covering function.
  const OracleFunc* function_at(uint64_t address) const {
    for (const OracleTable& t : tables)
      for (const OracleFunc& f : t.funcs)
        if (f.value <= address && address - f.value < f.size) return &f;
    return nullptr;
  }
};
struct Oracle {
  OracleImage main;
  bool has_debugdata = false;
  OracleImage debugdata;
};

inline bool read_oracle(const std::string& fixture, Oracle* out) {
  FILE* f = fopen((fixture_path(fixture) + ".oracle").c_str(), "r");
  if (f == nullptr) return false;
  OracleImage* image = &out->main;
  char line[1024];
  while (fgets(line, sizeof line, f) != nullptr) {
    char a[512] = {}, b[512] = {}, c[512] = {};
    unsigned long long x = 0, y = 0, z = 0, w = 0;
    if (sscanf(line, "segment %511s %llx %llx %llx %511s", a, &x, &y, &z, b) == 5) {
      image->segments.push_back({a, x, y, z, b});
    } else if (sscanf(line, "section %511s %511s %llx %llx %llx %llx", a, b, &x, &y, &z, &w) == 6) {
      image->sections.push_back({a, b, x, y, z, w});
    } else if (sscanf(line, "soname %511s", a) == 1) {
      image->soname = a;
    } else if (sscanf(line, "buildid %511s", a) == 1) {
      image->build_id = a;
    } else if (sscanf(line, "table %511s", a) == 1) {
      image->tables.push_back({a, {}});
    } else if (sscanf(line, "func %llx %llx %511s", &x, &y, c) == 3 && !image->tables.empty()) {
      image->tables.back().funcs.push_back({x, y, c});
    } else if (strncmp(line, "debugdata", 9) == 0) {
      out->has_debugdata = true;
      image = &out->debugdata;
    }
  }
  fclose(f);
  return true;
}

// A mapped-file source over the whole file, or null.
inline MemorySource* open_file_source(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  MemorySource* source = file_memory_create();
  if (source == nullptr || fstat(fd, &st) != 0) {
    close(fd);
    memory_source_release(source);
    return nullptr;
  }
  file_memory_state(source)->fd = fd;
  if (file_memory_map(file_memory_state(source), UINT64_MAX, 0, (uint64_t)st.st_size) != STATUS_OK) {
    memory_source_release(source);
    return nullptr;
  }
  return source;
}

// A buffer source over a copy of bytes.
inline MemorySource* bytes_source(const std::vector<uint8_t>& bytes) {
  uint8_t* copy = static_cast<uint8_t*>(malloc(bytes.empty() ? 1 : bytes.size()));
  if (!bytes.empty()) memcpy(copy, bytes.data(), bytes.size());
  return buffer_memory_create(copy, bytes.size());
}

// A small, valid ELF64 AArch64 shared object laid out by hand. Fields left public so that each
// malformed case changes one thing after build() (offsets of every table are recorded).
struct TinySymbol {
  std::string name;
  uint8_t type;  // STT_*
  uint16_t shndx;
  uint64_t value, size;
};
struct TinySection {
  std::string name;
  uint32_t type;
  uint64_t addr;
  std::vector<uint8_t> data;
  uint32_t link = 0;
  uint64_t entsize = 0;
};

struct TinyElf {
  // Program headers: (type, flags, offset, vaddr, memsz)
  struct Phdr {
    uint32_t type, flags;
    uint64_t offset, vaddr, memsz;
  };
  std::vector<Phdr> phdrs;
  std::vector<TinySection> sections;  // index 0 (null) is added by build()
  std::vector<uint8_t> bytes;
  uint64_t phoff = 0, shoff = 0, shstrndx = 0;
  std::vector<uint64_t> section_offsets;  // by section index (0 = null)

  size_t add_section(TinySection s) {
    sections.push_back(std::move(s));
    return sections.size();  // its index (null section is 0)
  }
  // String table bytes for names, returning each name's offset.
  static std::vector<uint8_t> strtab(const std::vector<std::string>& names, std::vector<uint32_t>* offsets) {
    std::vector<uint8_t> out(1, 0);
    for (const std::string& n : names) {
      offsets->push_back((uint32_t)out.size());
      out.insert(out.end(), n.begin(), n.end());
      out.push_back(0);
    }
    return out;
  }
  // Adds a .symtab with its .strtab; returns the .symtab's index.
  size_t add_symtab(const std::string& name, uint32_t type, const std::vector<TinySymbol>& syms) {
    std::vector<std::string> names;
    for (const TinySymbol& s : syms) names.push_back(s.name);
    std::vector<uint32_t> offs;
    std::vector<uint8_t> str = strtab(names, &offs);
    size_t str_index = add_section({name == ".dynsym" ? ".dynstr" : ".strtab", 3, 0, str});
    std::vector<uint8_t> tab(24, 0);  // symbol 0
    for (size_t i = 0; i < syms.size(); ++i) {
      std::vector<uint8_t> e(24, 0);
      put_le(e, 0, offs[i], 4);
      e[4] = (uint8_t)(0x10 | syms[i].type);  // global
      put_le(e, 6, syms[i].shndx, 2);
      put_le(e, 8, syms[i].value, 8);
      put_le(e, 16, syms[i].size, 8);
      tab.insert(tab.end(), e.begin(), e.end());
    }
    TinySection s{name, type, 0, tab};
    s.link = (uint32_t)str_index;
    s.entsize = 24;
    return add_section(s);
  }

  std::vector<uint8_t>& build() {
    std::vector<std::string> names;
    for (const TinySection& s : sections) names.push_back(s.name);
    names.push_back(".shstrtab");
    std::vector<uint32_t> name_offs;
    std::vector<uint8_t> shstr = strtab(names, &name_offs);
    bytes.assign(64, 0);
    phoff = 64;
    bytes.resize(64 + 56 * phdrs.size());
    section_offsets.assign(1, 0);
    auto align8 = [this] { bytes.resize((bytes.size() + 7) & ~size_t(7)); };
    for (const TinySection& s : sections) {
      align8();
      section_offsets.push_back(bytes.size());
      bytes.insert(bytes.end(), s.data.begin(), s.data.end());
    }
    section_offsets.push_back(bytes.size());
    bytes.insert(bytes.end(), shstr.begin(), shstr.end());
    align8();
    shoff = bytes.size();
    shstrndx = sections.size() + 1;
    bytes.resize(shoff + 64 * (sections.size() + 2));
    for (size_t i = 0; i <= sections.size(); ++i) {
      size_t at = shoff + 64 * (i + 1);
      bool is_shstr = i == sections.size();
      put_le(bytes, at, name_offs[i], 4);
      put_le(bytes, at + 4, is_shstr ? 3 : sections[i].type, 4);
      put_le(bytes, at + 16, is_shstr ? 0 : sections[i].addr, 8);
      put_le(bytes, at + 24, section_offsets[i + 1], 8);
      put_le(bytes, at + 32, is_shstr ? shstr.size() : sections[i].data.size(), 8);
      put_le(bytes, at + 40, is_shstr ? 0 : sections[i].link, 4);
      put_le(bytes, at + 56, is_shstr ? 0 : sections[i].entsize, 8);
    }
    const uint8_t ident[16] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
    memcpy(bytes.data(), ident, 16);
    put_le(bytes, 16, 3, 2);    // ET_DYN
    put_le(bytes, 18, 183, 2);  // EM_AARCH64
    put_le(bytes, 20, 1, 4);
    put_le(bytes, 32, phoff, 8);
    put_le(bytes, 40, shoff, 8);
    put_le(bytes, 52, 64, 2);
    put_le(bytes, 54, 56, 2);
    put_le(bytes, 56, phdrs.size(), 2);
    put_le(bytes, 58, 64, 2);
    put_le(bytes, 60, sections.size() + 2, 2);
    put_le(bytes, 62, shstrndx, 2);
    for (size_t i = 0; i < phdrs.size(); ++i) {
      size_t at = 64 + 56 * i;
      put_le(bytes, at, phdrs[i].type, 4);
      put_le(bytes, at + 4, phdrs[i].flags, 4);
      put_le(bytes, at + 8, phdrs[i].offset, 8);
      put_le(bytes, at + 16, phdrs[i].vaddr, 8);
      put_le(bytes, at + 32, phdrs[i].memsz, 8);
      put_le(bytes, at + 40, phdrs[i].memsz, 8);
    }
    return bytes;
  }
  // File offset of the header of section index i.
  size_t shdr(size_t i) const { return shoff + 64 * i; }
};
