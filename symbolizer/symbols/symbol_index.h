// Every ELF file under the symbol directories, indexed once by build id and by name.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "symbols/diagnostics.h"
#include "symbols/elf_file.h"

namespace symbolizer {

struct SymbolFile {
  std::string path;
  ElfFacts facts;
  size_t order = 0;  // position in the walk: --sym order first, then the path within a directory
  bool fetched = false;  // from a debuginfod server (its cache)
};

// A better source of names and lines comes first: DWARF, then a symbol table, then the walk order.
bool better_symbol_file(const SymbolFile& a, const SymbolFile& b);

class SymbolIndex {
 public:
  explicit SymbolIndex(Diagnostics* diagnostics) : diagnostics_(diagnostics) {}

  // Walks dir recursively (symbolic links to directories are not followed; linked files are, once
  // per file). ELF files that cannot be read or are damaged are reported and skipped.
  void add_directory(const std::string& dir);
  // Reads one file fetched from a debuginfod server; null when it is not usable. It is not found
  // by build id, by name or by its inode: the server's cache may let it go and another file take
  // its inode, so the client answers for it each time.
  const SymbolFile* add_fetched_file(const std::string& path);

  // The files of the symbol directories by build id and by name (no fetched ones).
  const SymbolFile* find_build_id(const std::string& build_id) const;
  // Files whose name or DT_SONAME is name, best first.
  std::vector<const SymbolFile*> find_name(const std::string& name) const;
  size_t size() const { return files_.size(); }

 private:
  // The file's facts; null, with *unusable set when it is no usable ELF file (a damaged one is
  // said), or unset when descriptors or memory ran short.
  std::unique_ptr<SymbolFile> read(const std::string& path, bool* unusable);
  const SymbolFile* index(const std::string& path);
  void skipped_link(const std::string& path, const char* what);

  Diagnostics* diagnostics_;
  std::vector<std::unique_ptr<SymbolFile>> files_;
  std::map<std::pair<uint64_t, uint64_t>, const SymbolFile*> seen_;  // (device, inode)
  std::map<std::string, std::vector<const SymbolFile*>> by_build_id_, by_name_;
  size_t skipped_links_ = 0;  // in the directory being walked
};

}  // namespace symbolizer
