// The ELF symbol table of a module, sorted once, so that naming an address costs a binary search
// instead of libdwfl's walk over every symbol. It picks exactly the symbol dwfl_module_addrinfo
// (elfutils 0.188) picks: the table is walked in its order, global symbols first, then the local
// ones when no global sized symbol holds the address; a sizeless label is the last resort. Only
// the sized symbols that hold an address can decide in the usual case, and those are found in the
// sorted table; the rare rest (an address no sized symbol holds) replays the walk itself.
#pragma once

#include <elfutils/libdwfl.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace symbolizer {

class SymbolTable {
 public:
  struct Hit {
    const char* name;  // owned by the module's ELF data
    uint64_t offset;   // address - symbol start
  };

  explicit SymbolTable(Dwfl_Module* module);
  std::optional<Hit> lookup(uint64_t address) const;

 private:
  struct Symbol {
    uint64_t value, size;
    const char* name;
    int index;    // in the module's table: the walk's order
    int binding;  // as elfutils ranks them: global 3, weak 2, local 1, others 0
    GElf_Word shndx;
  };
  // The sized symbols of one part of the walk, sorted by value, with the largest end of every
  // prefix: the symbols below an address that may still hold it are found walking back.
  struct Sized {
    std::vector<Symbol> symbols;
    std::vector<uint64_t> reach;
    void finish();
    const Symbol* closest_holding(uint64_t address) const;
  };
  // One step of the walk: the sized symbol it would keep after meeting symbol.
  static const Symbol* better(const Symbol* closest, const Symbol& symbol);
  bool same_section(uint64_t address, const Symbol& label) const;
  std::optional<Hit> replay(uint64_t address) const;

  Dwfl_Module* module_;
  int first_global_ = 0;
  std::vector<Symbol> walk_;  // every candidate in the walk's order (globals, then locals)
  size_t global_count_ = 0;   // walk_[0..global_count_) are the global part
  Sized global_, local_;
  std::vector<uint64_t> global_labels_;  // values of the global sizeless symbols, sorted
};

}  // namespace symbolizer
