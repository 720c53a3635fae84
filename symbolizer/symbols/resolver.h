// Addresses of one symbol file turned into source frames with libdw: the line table for the
// innermost location, the DWARF scopes for the functions inlined there, the ELF symbol table when
// there is no DWARF.
#pragma once

#include <cstdint>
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
  const Resolution& resolve(const std::string& path, bool expects_dwarf, uint64_t pc);

 private:
  struct Module;
  Module* module(const std::string& path, bool expects_dwarf);
  Resolution compute(Module* module, uint64_t pc);

  Diagnostics* diagnostics_;
  std::map<std::string, std::unique_ptr<Module>> modules_;
  std::map<std::string, std::unordered_map<uint64_t, Resolution>> cache_;
};

}  // namespace symbolizer
