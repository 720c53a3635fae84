// Addresses of one symbol file turned into source frames with libdw: the line table for the
// innermost location, the DWARF scopes for the functions inlined there, the ELF symbol table when
// there is no DWARF.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "symbols/diagnostics.h"

namespace symbolizer {

struct SourceFrame {
  std::string function;  // demangled; empty when unknown
  std::string file;      // empty when unknown
  int line = 0;
  int column = 0;
  bool inlined = false;  // inlined into the next frame of the list
};

struct Resolution {
  // Innermost first, as a debugger lists them; the last one is the function the code belongs to.
  std::vector<SourceFrame> frames;
  bool has_lines = false;      // frames came from DWARF
  // When !has_lines: pc - the start of the symbol (or of the DWARF function where no symbol
  // covers pc); absent when neither is known.
  std::optional<uint64_t> symbol_offset;
  // Set when the file could not be opened for want of descriptors or memory: the frame is not
  // symbolized, and that is an error of the run, not an empty answer.
  std::string resource_error;
};

std::string demangle(const std::string& name);

class Resolver {
 public:
  explicit Resolver(Diagnostics* diagnostics);
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // The source frames at pc, an ELF virtual address of the file (the module is laid out at its
  // own addresses). An empty result: nothing is known there, or the file cannot be read.
  // expects_dwarf: the file has DWARF sections, so failing to read them is worth a warning.
  // At most a few dozen files are open at a time (the least recently used is closed), and the
  // answers kept per file are bounded, so a run of any length stays within flat memory and
  // descriptors; an answer stays valid after its file was closed.
  std::shared_ptr<const Resolution> resolve(const std::string& path, bool expects_dwarf,
                                            uint64_t pc);
  size_t open_files() const { return modules_.size(); }

 private:
  struct Module;
  Module* module(const std::string& path, bool expects_dwarf, int* error);
  std::unique_ptr<Module> open_module(const std::string& path, bool expects_dwarf, int* error);
  void close_least_recent();
  Resolution compute(Module* module, uint64_t pc);

  Diagnostics* diagnostics_;
  size_t max_open_;
  std::map<std::string, std::unique_ptr<Module>> modules_;
  std::list<std::string> recent_;  // paths of modules_, most recently used first
};

}  // namespace symbolizer
