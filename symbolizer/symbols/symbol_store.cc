/*
 * Decides which symbol file serves a tombstone frame and records how it was matched. prepare() has
 * to run before choose() for a tombstone: it asks the servers for build ids that lack local DWARF
 * and leaves the replies in answers_, which fetch() reads without going back to the client.
 * choose() tries the build id through by_build_id(), which weighs the local file against the
 * fetched one, and then falls back to the name. A file built for another machine is refused on
 * both paths. fetched_ outlives the single tombstone, so a path in the cache is read once.
 */
#include "symbols/symbol_store.h"

#include <elf.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace symbolizer {

const char* match_name(Match match) {
  switch (match) {
    case Match::kBuildId:
      return "build_id";
    case Match::kName:
      return "name";
    case Match::kMismatchAllowed:
      return "mismatch_allowed";
    case Match::kMismatchRefused:
      return "mismatch_refused";
    case Match::kNotFound:
      return "not_found";
    case Match::kSourceUnavailable:
      return "source_unavailable";
    case Match::kWrongMachine:
      return "wrong_machine";
    case Match::kNoSource:
      return "no_source";
    case Match::kNoFile:
      return "no_file";
  }
  return "not_found";
}

// "/system/lib64/libfoo.so (deleted)" gives "libfoo.so". The suffix is cut only when something
// stands before it, and a path without a slash is its own name.
std::string lookup_name(const FrameKey& key) {
  if (!key.soname.empty()) return key.soname;
  std::string path = key.file;
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() &&
      path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    path.resize(path.size() - kDeleted.size());
  }
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The 0 for an unknown ABI equals EM_NONE, so choose() refuses a file built for a real machine
// instead of guessing that it fits.
unsigned machine_of_abi(const std::string* abi) {
  if (abi == nullptr || *abi == "arm64") return EM_AARCH64;
  if (*abi == "arm") return EM_ARM;
  if (*abi == "x86_64") return EM_X86_64;
  if (*abi == "x86") return EM_386;
  if (*abi == "riscv64") return EM_RISCV;
  return 0;
}

// A disabled client is stored as null, which the other methods test for. has_sources_ reads
// client_, so client_ must stay declared before it in the class: members are initialized in order
// of declaration.
SymbolStore::SymbolStore(SymbolIndex* index, Diagnostics* diagnostics, bool allow_mismatch,
                         DebuginfodClient* client, bool has_directories)
    : index_(index),
      diagnostics_(diagnostics),
      allow_mismatch_(allow_mismatch),
      client_(client != nullptr && client->enabled() ? client : nullptr),
      has_sources_(has_directories || client_ != nullptr) {}

void SymbolStore::prepare(const std::vector<FrameKey>& keys) {
  // Cleared even when there is no client to ask, so that replies for an earlier tombstone cannot
  // answer for this one.
  answers_.clear();
  if (client_ == nullptr || !client_->enabled()) return;
  std::vector<std::string> ids;
  for (const FrameKey& key : keys) {
    if (key.build_id.empty() || !is_valid_build_id(key.build_id)) continue;
    // An id that --sym answers with DWARF needs no server.
    const SymbolFile* local = index_->find_build_id(key.build_id);
    if (local != nullptr && local->facts.has_dwarf) continue;
    ids.push_back(key.build_id);
  }
  answers_ = client_->fetch(ids);
}

// A result with no file and unavailable unset covers a server that had nothing, an id that was not
// asked for, and a fetched file that could not be used.
SymbolStore::Fetched SymbolStore::fetch(const std::string& build_id) {
  Fetched result;
  const auto answer = answers_.find(build_id);
  if (answer == answers_.end()) return result;
  if (answer->second.outcome == DebuginfodClient::Outcome::kUnavailable) {
    result.unavailable = true;
    return result;
  }
  if (answer->second.outcome != DebuginfodClient::Outcome::kFound) return result;
  const std::string& path = answer->second.path;
  // A null is remembered as well, so a file refused for its build id is not read and warned about
  // again at the next frame.
  if (const auto it = fetched_.find(path); it != fetched_.end()) {
    result.file = it->second;
    return result;
  }
  result.file = index_->add_fetched_file(path);
  // A server is another party: what it sends must be the build that was asked for.
  if (result.file != nullptr && result.file->facts.build_id != build_id) {
    diagnostics_->warn(path, "debuginfod sent build id " +
                                 (result.file->facts.build_id.empty() ? std::string("none")
                                                                      : result.file->facts.build_id) +
                                 " for " + build_id + " (not used)");
    result.file = nullptr;
  }
  fetched_[path] = result.file;
  return result;
}

SymbolStore::Fetched SymbolStore::by_build_id(const std::string& build_id) {
  Fetched local;
  local.file = index_->find_build_id(build_id);
  // A stripped copy at hand still leaves the server's DWARF worth asking for.
  if ((local.file != nullptr && local.file->facts.has_dwarf) || client_ == nullptr) return local;
  const Fetched fetched = fetch(build_id);
  // Kept beside a local file too: choose() passes it on as incomplete, since the server might have
  // had DWARF for this build.
  local.unavailable = fetched.unavailable;
  // The fetched file must be strictly better. If both have a symbol table and no DWARF, the lower
  // order decides, which is the local file's when the directories were indexed first.
  if (fetched.file == nullptr ||
      (local.file != nullptr && !better_symbol_file(*fetched.file, *local.file))) {
    return local;
  }
  return fetched;
}

Choice SymbolStore::choose(const FrameKey& key) {
  Choice choice;
  // Tested before has_sources_, so a frame such as "[stack]" is kNoFile even in a run without
  // symbol sources.
  if (key.file.empty() || key.file[0] == '<' || key.file[0] == '[') {
    choice.match = Match::kNoFile;
    return choice;
  }
  if (!has_sources_) {
    choice.match = Match::kNoSource;
    diagnostics_->warn_once("no symbol source",
                            "give --sym DIR or --debuginfod URL (frames are not symbolized)");
    return choice;
  }
  const std::string name = lookup_name(key);
  std::string build_id = key.build_id;
  // A file of another machine names other code, whatever its name or build id says.
  const auto refuse_machine = [&](const SymbolFile* file) {
    // The file is recorded although it is not used, so the caller can tell which one was refused.
    choice.match = Match::kWrongMachine;
    choice.file = file;
    choice.machine = key.machine;
    diagnostics_->warn_once(
        file->path, "built for " + machine_name(file->facts.machine) + ", the tombstone is for " +
                        (key.machine != 0 ? machine_name(key.machine)
                                          : std::string("a machine not known")) +
                        " (not used)");
    return choice;
  };
  if (!build_id.empty()) {
    const Fetched found = by_build_id(build_id);
    choice.incomplete = found.unavailable;
    const SymbolFile* file = found.file;
    // An archive's single build-id entry may belong to another of its libraries: the file it
    // finds must be the frame's library, else the frame is treated as having no build id.
    if (file != nullptr && key.build_id_ambiguous && file->facts.soname != name &&
        file->path.substr(file->path.rfind('/') + 1) != name) {
      file = nullptr;
    }
    // A file with the right id but another machine ends the search here; the name is not tried.
    if (file != nullptr && file->facts.machine != key.machine) return refuse_machine(file);
    if (file != nullptr) {
      choice.match = Match::kBuildId;
      choice.file = file;
      choice.from_server = file->fetched;
      return choice;
    }
    // With the id dropped, a file found by name below counts as kName and not as a mismatch.
    if (key.build_id_ambiguous) build_id.clear();
  }
  std::vector<const SymbolFile*> candidates = index_->find_name(name);
  const SymbolFile* other_machine = nullptr;
  // remove_if keeps the order of the files that stay, so the front is still the best one for the
  // tombstone's machine.
  candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                                  [&](const SymbolFile* file) {
                                    if (file->facts.machine == key.machine) return false;
                                    if (other_machine == nullptr) other_machine = file;
                                    return true;
                                  }),
                   candidates.end());
  if (candidates.empty()) {
    if (other_machine != nullptr) return refuse_machine(other_machine);
    // While a server could not be reached, the file cannot be called missing: the frame gets
    // kSourceUnavailable and no warning here.
    if (choice.incomplete) {
      choice.match = Match::kSourceUnavailable;
    } else {
      diagnostics_->warn_once(key.file, build_id.empty() ? "no symbol file found"
                                                         : "no symbol file found for build id " +
                                                               build_id);
    }
    return choice;
  }
  // Set for kMismatchRefused too, so the caller must look at match before using the file.
  choice.file = candidates.front();
  if (build_id.empty()) {
    choice.match = Match::kName;
  } else {
    // Every candidate by this name is of another build (or has no build id to show it is not).
    choice.match = allow_mismatch_ ? Match::kMismatchAllowed : Match::kMismatchRefused;
  }
  return choice;
}

}  // namespace symbolizer
