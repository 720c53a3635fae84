// An ELF file opened read-only through libelf, with the facts the symbolizer indexes it by.
#pragma once

#include <libelf.h>

#include <cstdint>
#include <optional>
#include <string>

namespace symbolizer {

struct ElfFacts {
  std::string build_id;  // lower-case hex; empty when the file has no GNU build-id note
  std::string soname;    // DT_SONAME; empty when absent (or the dynamic section was stripped)
  bool has_dwarf = false;
  bool has_symtab = false;
  unsigned machine = 0;  // e_machine (EM_AARCH64, ...)
};

// "AArch64", "x86-64", ...: the machine as messages name it.
std::string machine_name(unsigned machine);

// Owns a descriptor and the libelf handle over it.
class ElfFile {
 public:
  ElfFile() = default;
  ElfFile(const ElfFile&) = delete;
  ElfFile& operator=(const ElfFile&) = delete;
  ~ElfFile();

  enum class Open { kOk, kNotElf, kError, kNoResources };
  // kNotElf: readable, but not an ELF file (no magic) or not a regular file; *error is set for
  // kError (cannot read it, or it carries the magic but libelf or the bounds reject it) and
  // kNoResources (no descriptor or memory left to read it: not the file's fault).
  Open open(const std::string& path, std::string* error);
  ElfFacts facts() const;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  Elf* elf_ = nullptr;
};

std::string hex_bytes(const void* data, size_t size);

}  // namespace symbolizer
