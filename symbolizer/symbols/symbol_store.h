// Picks the symbol file for a tombstone frame: by the build id the tombstone gives (the symbol
// directories, then a debuginfod server), else by file name; a file of another build is used only
// when the caller allows it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "symbols/debuginfod.h"
#include "symbols/diagnostics.h"
#include "symbols/symbol_index.h"

namespace symbolizer {

enum class Match {
  kBuildId,          // the file's build id is the tombstone's
  kName,             // found by name; the tombstone gives no build id to check it against
  kMismatchAllowed,  // found by name, its build id differs, used on request
  kMismatchRefused,  // found by name, its build id differs: not used
  kNotFound,         // no symbol file for this frame: every source answered "none"
  kSourceUnavailable,  // no symbol file, and a source that might hold one could not be reached
  kWrongMachine,     // the only file found is for another machine than the tombstone's: not used
  kNoSource,         // the run has no symbol source at all (no --sym, no server)
  kNoFile,           // the frame names no file (anonymous memory, unknown location)
};

const char* match_name(Match match);

struct Choice {
  Match match = Match::kNotFound;
  const SymbolFile* file = nullptr;  // the file used (or refused); null for kNotFound and kNoFile
  bool from_server = false;          // fetched from debuginfod
  // A source that might have given a better file (or any file) could not be reached: a later
  // try may give more.
  bool incomplete = false;
  unsigned machine = 0;  // the tombstone's, for kWrongMachine's message
};

struct FrameKey {
  std::string file;      // path as the tombstone names it
  std::string soname;    // library inside an archive, else empty
  std::string build_id;  // empty when unknown
  bool build_id_ambiguous = false;
  unsigned machine = 0;  // the tombstone's (EM_AARCH64, ...); 0 when its ABI is not known
};

// The ELF machine of a tombstone's "ABI: '...'" line (arm64 without one: the dumper's only
// machine); 0 for an ABI that is not known.
unsigned machine_of_abi(const std::string* abi);

class SymbolStore {
 public:
  // client (may be null): the servers asked for build ids that no --sym directory holds with
  // DWARF. has_directories: some --sym directory was given (an empty one still answers "none").
  SymbolStore(SymbolIndex* index, Diagnostics* diagnostics, bool allow_mismatch,
              DebuginfodClient* client, bool has_directories = true);
  SymbolStore(const SymbolStore&) = delete;
  SymbolStore& operator=(const SymbolStore&) = delete;

  // Fetches, all at once, what the servers may add for these frames (one tombstone's); choose()
  // then answers from it.
  void prepare(const std::vector<FrameKey>& keys);
  Choice choose(const FrameKey& key);

 private:
  struct Fetched {
    const SymbolFile* file = nullptr;
    bool unavailable = false;  // the servers could not be asked (failed, timed out)
  };
  Fetched by_build_id(const std::string& build_id);
  Fetched fetch(const std::string& build_id);

  SymbolIndex* index_;
  Diagnostics* diagnostics_;
  bool allow_mismatch_;
  DebuginfodClient* client_;
  bool has_sources_;
  std::map<std::string, DebuginfodClient::Answer> answers_;  // of the tombstone prepared last
  std::map<std::string, const SymbolFile*> fetched_;          // by path in the cache
};

// The name a file is looked up by: the archive member, else the path's last part (a deleted
// file's " (deleted)" removed).
std::string lookup_name(const FrameKey& key);

}  // namespace symbolizer
