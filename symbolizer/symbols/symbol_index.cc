/*
 * Walks symbol directories, reads the ELF facts of the regular files it meets and keeps them in
 * tables by build id and by name, the better file in front. files_ owns the entries through
 * unique_ptr, so the raw pointers in the tables stay valid while the vector grows. The position in
 * files_ is also the last tie-break, so among files of equal worth the one read earlier wins.
 * Fetched files join files_ too, but none of the lookup tables.
 */
#include "symbols/symbol_index.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace symbolizer {
namespace fs = std::filesystem;

// has_dwarf decides before has_symtab, so a file with DWARF and no symbol table beats one with a
// symbol table alone.
bool better_symbol_file(const SymbolFile& a, const SymbolFile& b) {
  if (a.facts.has_dwarf != b.facts.has_dwarf) return a.facts.has_dwarf;
  if (a.facts.has_symtab != b.facts.has_symtab) return a.facts.has_symtab;
  return a.order < b.order;
}

namespace {

// Keeps the list best first at insertion, so lookups need no sort. With a DWARF file of order 0
// and a symtab-only file of order 1 in the list, a DWARF file of order 2 goes between them.
void insert_sorted(std::vector<const SymbolFile*>* list, const SymbolFile* file) {
  auto at = std::upper_bound(
      list->begin(), list->end(), file,
      [](const SymbolFile* a, const SymbolFile* b) { return better_symbol_file(*a, *b); });
  list->insert(at, file);
}

}  // namespace

std::unique_ptr<SymbolFile> SymbolIndex::read(const std::string& path, bool* unusable) {
  *unusable = false;
  ElfFile elf;
  std::string error;
  switch (elf.open(path, &error)) {
    case ElfFile::Open::kNotElf:
      *unusable = true;
      return nullptr;
    case ElfFile::Open::kError:
      diagnostics_->warn(path, error + " (skipped)");
      *unusable = true;
      return nullptr;
    case ElfFile::Open::kNoResources:
      diagnostics_->resource_error(path, error + " (not indexed)");
      return nullptr;
    case ElfFile::Open::kOk:
      break;
  }
  auto file = std::make_unique<SymbolFile>();
  file->path = path;
  file->facts = elf.facts();
  // Taken before the file joins files_, so the first one gets 0; a file that failed to read uses
  // up no number.
  file->order = files_.size();
  return file;
}

const SymbolFile* SymbolIndex::index(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  const auto key =
      std::make_pair(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
  // A hit may hold null, for a file found unusable before: another link to the same inode then
  // gets that answer without a second read or warning.
  if (const auto it = seen_.find(key); it != seen_.end()) return it->second;

  bool unusable = false;
  std::unique_ptr<SymbolFile> file = read(path, &unusable);
  if (file == nullptr) {
    // A shortage of descriptors or memory is not the file's fault: a later look may read it.
    if (unusable) seen_[key] = nullptr;
    return nullptr;
  }
  const SymbolFile* entry = file.get();
  files_.push_back(std::move(file));
  seen_[key] = entry;
  if (!entry->facts.build_id.empty()) insert_sorted(&by_build_id_[entry->facts.build_id], entry);
  const std::string base = fs::path(path).filename().string();
  insert_sorted(&by_name_[base], entry);
  // Without this test a library whose soname equals its file name would stand twice in the same
  // list.
  if (!entry->facts.soname.empty() && entry->facts.soname != base) {
    insert_sorted(&by_name_[entry->facts.soname], entry);
  }
  return entry;
}

void SymbolIndex::add_directory(const std::string& dir) {
  // Sorted per directory, so that the same tree always gives the same order (and the same choice
  // among files of equal worth), whatever order the file system lists it in.
  std::vector<std::string> pending{dir};
  while (!pending.empty()) {
    const std::string current = pending.back();
    pending.pop_back();
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(current, fs::directory_options::none, ec), end; !ec && it != end;
         it.increment(ec)) {
      entries.push_back(*it);
    }
    // An error halfway through the listing also drops the entries already read: the directory
    // itself gives nothing, rather than a part that depends on the listing order.
    if (ec) {
      diagnostics_->warn(current, ec.message() + " (skipped)");
      continue;
    }
    std::sort(entries.begin(), entries.end(),
              [](const fs::directory_entry& a, const fs::directory_entry& b) {
                return a.path() < b.path();
              });
    std::vector<std::string> subdirectories;
    for (const fs::directory_entry& entry : entries) {
      std::error_code status_ec;
      const fs::file_status own = entry.symlink_status(status_ec);
      if (status_ec) continue;
      if (fs::is_directory(own)) {
        subdirectories.push_back(entry.path().string());
        continue;
      }
      // A link to a regular file falls through to index(), whose stat() follows it and whose inode
      // key keeps the target from being indexed twice.
      if (fs::is_symlink(own)) {
        const fs::file_status target = fs::status(entry.path(), status_ec);
        if (status_ec || fs::is_directory(target)) {
          skipped_link(entry.path().string(), status_ec ? "a symbolic link that leads nowhere"
                                                        : "a symbolic link to a directory");
          continue;
        }
      }
      index(entry.path().string());
    }
    // Depth first, in name order.
    pending.insert(pending.end(), subdirectories.rbegin(), subdirectories.rend());
  }
  // skipped_link() has already named the first one: 4 skipped links give one warning with a path
  // and one that says 3 more.
  if (skipped_links_ > 1) {
    diagnostics_->warn(dir, std::to_string(skipped_links_ - 1) +
                                " more symbolic links not followed");
  }
  skipped_links_ = 0;
}

// Links are not followed into directories (a loop could hold the walk forever): the first is
// said, the rest counted.
void SymbolIndex::skipped_link(const std::string& path, const char* what) {
  if (skipped_links_++ == 0) diagnostics_->warn(path, std::string(what) + ", not followed");
}

const SymbolFile* SymbolIndex::add_fetched_file(const std::string& path) {
  bool unusable = false;
  std::unique_ptr<SymbolFile> file = read(path, &unusable);
  if (file == nullptr) return nullptr;
  file->fetched = true;
  files_.push_back(std::move(file));
  return files_.back().get();
}

const SymbolFile* SymbolIndex::find_build_id(const std::string& build_id) const {
  const auto it = by_build_id_.find(build_id);
  return it == by_build_id_.end() || it->second.empty() ? nullptr : it->second.front();
}

// Gives a copy, so the caller may filter the list without touching the index.
std::vector<const SymbolFile*> SymbolIndex::find_name(const std::string& name) const {
  const auto it = by_name_.find(name);
  return it == by_name_.end() ? std::vector<const SymbolFile*>() : it->second;
}

}  // namespace symbolizer
