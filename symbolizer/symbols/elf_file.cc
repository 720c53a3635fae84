/*
 * Opens one file through libelf and extracts the facts it is indexed by. open() goes from cheap
 * checks to costly ones: file type, magic, libelf's own acceptance, then the bounds of the header
 * tables and sections. Descriptor and handle stay in the object even when a check fails, until the
 * destructor releases them. facts() reads through that handle and leans on those checks, so it is
 * for use after open() returned kOk.
 */
#include "symbols/elf_file.h"

#include <elfutils/libdwelf.h>
#include <fcntl.h>
#include <gelf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace symbolizer {
namespace {

// Subtracting instead of adding keeps a huge offset from wrapping round: offset 2^64-16 with size
// 32 would sum to 16 and seem to fit. In a file of 100 bytes, offset 90 allows size 10 but not 11.
bool fits(uint64_t offset, uint64_t size, uint64_t file_size) {
  return offset <= file_size && size <= file_size - offset;
}

// libelf trusts the headers; a truncated or damaged file would only fail later, file by file and
// frame by frame, so every section must lie inside the file before it is indexed.
bool check_bounds(Elf* elf, uint64_t file_size, std::string* error) {
  GElf_Ehdr ehdr;
  if (gelf_getehdr(elf, &ehdr) == nullptr) {
    *error = std::string("corrupt ELF header: ") + elf_errmsg(-1);
    return false;
  }
  // Both fields are 16 bits wide and would multiply as int, which 65535 * 65535 overflows; hence
  // the widening first.
  const uint64_t header_size = uint64_t{ehdr.e_shnum} * ehdr.e_shentsize;
  if (ehdr.e_shoff != 0 && !fits(ehdr.e_shoff, header_size, file_size)) {
    *error = "truncated or corrupt ELF file: section headers lie past its end";
    return false;
  }
  if (ehdr.e_phoff != 0 &&
      !fits(ehdr.e_phoff, uint64_t{ehdr.e_phnum} * ehdr.e_phentsize, file_size)) {
    *error = "truncated or corrupt ELF file: program headers lie past its end";
    return false;
  }
  // Segments themselves are not checked: a split debug file keeps the program headers of the code
  // it no longer holds.
  size_t count = 0;
  size_t string_index = 0;
  // The values themselves go unused: the calls are made for their failure, as facts() later takes
  // the string index without checking the result.
  if (elf_getshdrnum(elf, &count) != 0 || elf_getshdrstrndx(elf, &string_index) != 0) {
    *error = std::string("corrupt section headers: ") + elf_errmsg(-1);
    return false;
  }
  for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
    GElf_Shdr shdr;
    // SHT_NOBITS sections, such as .bss, occupy no bytes in the file, so their offset and size may
    // rightly point past its end.
    if (gelf_getshdr(scn, &shdr) == nullptr ||
        (shdr.sh_type != SHT_NOBITS && !fits(shdr.sh_offset, shdr.sh_size, file_size))) {
      *error = "truncated or corrupt ELF file: section " + std::to_string(elf_ndxscn(scn)) +
               " lies past its end";
      return false;
    }
  }
  return true;
}

}  // namespace

std::string hex_bytes(const void* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) {
    // High half first: byte 0xa7 becomes "a7", and a 20-byte id gives 40 digits.
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

ElfFile::~ElfFile() {
  // The handle goes first because it works on the descriptor.
  if (elf_ != nullptr) elf_end(elf_);
  if (fd_ >= 0) close(fd_);
}

ElfFile::Open ElfFile::open(const std::string& path, std::string* error) {
  // libelf requires this call before elf_begin, which fails without it.
  elf_version(EV_CURRENT);
  // O_NONBLOCK: a FIFO among the symbol files must not stall the whole run in open.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd_ < 0) {
    *error = std::strerror(errno);
    return errno == EMFILE || errno == ENFILE || errno == ENOMEM ? Open::kNoResources
                                                                 : Open::kError;
  }
  struct stat st;
  if (fstat(fd_, &st) != 0) {
    *error = std::strerror(errno);
    return Open::kError;
  }
  // Directories and FIFOs can be opened too; they end here, before anything is read from them.
  if (!S_ISREG(st.st_mode)) return Open::kNotElf;
  unsigned char magic[SELFMAG];
  const ssize_t got = pread(fd_, magic, sizeof magic, 0);
  if (got != static_cast<ssize_t>(sizeof magic) || std::memcmp(magic, ELFMAG, SELFMAG) != 0) {
    return Open::kNotElf;
  }
  elf_ = elf_begin(fd_, ELF_C_READ_MMAP, nullptr);
  if (elf_ == nullptr || elf_kind(elf_) != ELF_K_ELF) {
    // elf_errno also clears the error, so the code is kept for the message. It can be 0 when
    // elf_begin succeeded but the kind is not a plain ELF object, an archive for instance.
    const int code = elf_errno();
    *error = code != 0 ? std::string("not a valid ELF file: ") + elf_errmsg(code)
                       : "not a valid ELF file";
    return Open::kError;
  }
  if (!check_bounds(elf_, static_cast<uint64_t>(st.st_size), error)) return Open::kError;
  return Open::kOk;
}

std::string machine_name(unsigned machine) {
  switch (machine) {
    case EM_AARCH64:
      return "AArch64";
    case EM_ARM:
      return "ARM";
    case EM_X86_64:
      return "x86-64";
    case EM_386:
      return "x86";
    case EM_RISCV:
      return "RISC-V";
    default:
      return "machine " + std::to_string(machine);
  }
}

ElfFacts ElfFile::facts() const {
  ElfFacts facts;
  GElf_Ehdr ehdr;
  if (gelf_getehdr(elf_, &ehdr) != nullptr) facts.machine = ehdr.e_machine;
  const void* id = nullptr;
  const ssize_t id_size = dwelf_elf_gnu_build_id(elf_, &id);
  // A missing note gives 0 and an error -1; both leave build_id empty.
  if (id_size > 0 && id != nullptr) facts.build_id = hex_bytes(id, static_cast<size_t>(id_size));

  size_t string_index = 0;
  elf_getshdrstrndx(elf_, &string_index);
  for (Elf_Scn* scn = elf_nextscn(elf_, nullptr); scn != nullptr; scn = elf_nextscn(elf_, scn)) {
    GElf_Shdr shdr;
    if (gelf_getshdr(scn, &shdr) == nullptr) continue;
    const char* name = elf_strptr(elf_, string_index, shdr.sh_name);
    // Only the full symbol table counts: .dynsym has its own type, SHT_DYNSYM.
    if (shdr.sh_type == SHT_SYMTAB && shdr.sh_size > 0) facts.has_symtab = true;
    if (name != nullptr && shdr.sh_type != SHT_NOBITS && shdr.sh_size > 0 &&
        (std::strcmp(name, ".debug_info") == 0 || std::strcmp(name, ".zdebug_info") == 0)) {
      facts.has_dwarf = true;
    }
    // The flags above are set before this point, so later sections still count once a soname is
    // found.
    if (shdr.sh_type != SHT_DYNAMIC || !facts.soname.empty()) continue;
    Elf_Data* data = elf_getdata(scn, nullptr);
    if (data == nullptr || data->d_buf == nullptr || shdr.sh_entsize == 0) continue;
    const size_t entries = data->d_size / shdr.sh_entsize;
    for (size_t i = 0; i < entries; ++i) {
      GElf_Dyn dyn;
      // DT_NULL ends the table even if the section has room for more entries.
      if (gelf_getdyn(data, static_cast<int>(i), &dyn) == nullptr || dyn.d_tag == DT_NULL) break;
      if (dyn.d_tag != DT_SONAME) continue;
      // The value is an offset into the string table that the dynamic section names by sh_link,
      // not the one holding section names.
      const char* soname = elf_strptr(elf_, shdr.sh_link, dyn.d_un.d_val);
      if (soname != nullptr) facts.soname = soname;
      break;
    }
  }
  return facts;
}

}  // namespace symbolizer
