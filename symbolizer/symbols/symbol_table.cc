/*
 * Finds the ELF symbol that covers an address, with the result a walk over the libdwfl symbol
 * table would give: the part from the first global symbol on, then the locals. The constructor
 * copies the usable entries into walk_ in that order and splits the sized ones into two lists
 * sorted by address. lookup() answers from those lists by binary search, and replay() goes through
 * walk_ when they hold no answer, mostly for labels without a size.
 */
#include "symbols/symbol_table.h"

#include <algorithm>

namespace symbolizer {
namespace {

// Only the ranking matters to better(). A binding not listed, such as STB_GNU_UNIQUE, ranks below
// a local one.
int binding_value(const GElf_Sym& sym) {
  switch (GELF_ST_BIND(sym.st_info)) {
    case STB_GLOBAL:
      return 3;
    case STB_WEAK:
      return 2;
    case STB_LOCAL:
      return 1;
    default:
      return 0;
  }
}

}  // namespace

SymbolTable::SymbolTable(Dwfl_Module* module) : module_(module) {
  const int count = dwfl_module_getsymtab(module);
  first_global_ = dwfl_module_getsymtab_first_global(module);
  // -1 marks a table that could not be read or is empty; lookup() tests for it first.
  if (count <= 0 || first_global_ < 0) {
    first_global_ = -1;
    return;
  }
  const auto read = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      GElf_Sym sym;
      GElf_Addr value = 0;
      GElf_Word shndx = 0;
      const char* name =
          dwfl_module_getsym_info(module, i, &sym, &value, &shndx, nullptr, nullptr);
      const int type = GELF_ST_TYPE(sym.st_info);
      // These entries name no code address: the value of a TLS symbol, for one, is an offset into
      // the thread's block.
      if (name == nullptr || name[0] == '\0' || sym.st_shndx == SHN_UNDEF ||
          type == STT_SECTION || type == STT_FILE || type == STT_TLS) {
        continue;
      }
      walk_.push_back({value, sym.st_size, name, i, binding_value(sym), shndx});
    }
  };
  // Entry 0 of an ELF symbol table is the reserved null symbol, so both reads start at 1 or later.
  read(first_global_ == 0 ? 1 : first_global_, count);
  global_count_ = walk_.size();
  if (first_global_ > 1) read(1, first_global_);
  // Local labels without a size go into neither list, so replay() alone can find them.
  for (size_t i = 0; i < walk_.size(); ++i) {
    const Symbol& symbol = walk_[i];
    const bool global = i < global_count_;
    if (symbol.size != 0) {
      (global ? global_ : local_).symbols.push_back(symbol);
    } else if (global) {
      global_labels_.push_back(symbol.value);
    }
  }
  std::sort(global_labels_.begin(), global_labels_.end());
  global_.finish();
  local_.finish();
}

void SymbolTable::Sized::finish() {
  std::stable_sort(symbols.begin(), symbols.end(),
                   [](const Symbol& a, const Symbol& b) { return a.value < b.value; });
  // reach[i] is the furthest end among symbols 0 to i. Sizes 0x80 at 0x100, 0x10 at 0x120 and 0x10
  // at 0x200 give 0x180, 0x180, 0x210.
  reach.resize(symbols.size());
  uint64_t furthest = 0;
  for (size_t i = 0; i < symbols.size(); ++i) {
    furthest = std::max(furthest, symbols[i].value + symbols[i].size);
    reach[i] = furthest;
  }
}

// The result depends on the order of the calls: a later start wins, but so does a stronger binding
// with an earlier start.
const SymbolTable::Symbol* SymbolTable::better(const Symbol* closest, const Symbol& symbol) {
  if (closest == nullptr || closest->value < symbol.value || closest->binding < symbol.binding)
    return &symbol;
  // At the same start the shorter one, or the one that binds more strongly.
  if (closest->value == symbol.value &&
      ((closest->size > symbol.size && closest->binding <= symbol.binding) ||
       (closest->size >= symbol.size && closest->binding < symbol.binding))) {
    return &symbol;
  }
  return closest;
}

const SymbolTable::Symbol* SymbolTable::Sized::closest_holding(uint64_t address) const {
  const auto after = std::upper_bound(
      symbols.begin(), symbols.end(), address,
      [](uint64_t a, const Symbol& symbol) { return a < symbol.value; });
  // Usually one symbol holds an address, a few where objects nest; the walk meets them in table
  // order.
  std::vector<const Symbol*> holding;
  // Goes backwards from the last symbol starting at or below address and stops once no earlier one
  // reaches past it. With the symbols above, 0x150 passes over 0x120 and finds 0x100; 0x190 stops
  // at once.
  for (size_t i = static_cast<size_t>(after - symbols.begin()); i-- > 0 && reach[i] > address;) {
    if (address - symbols[i].value < symbols[i].size) holding.push_back(&symbols[i]);
  }
  // better() needs table order. For a weak symbol at 0x120 and a global one at 0x100, weak first
  // ends with the global, global first with the weak.
  std::sort(holding.begin(), holding.end(),
            [](const Symbol* a, const Symbol* b) { return a->index < b->index; });
  const Symbol* closest = nullptr;
  for (const Symbol* symbol : holding) closest = better(closest, *symbol);
  return closest;
}

bool SymbolTable::same_section(uint64_t address, const Symbol& label) const {
  // Absolute symbols and the like match only exactly.
  if (label.shndx >= SHN_LORESERVE) return label.value == address;
  // The address is taken by value because dwfl_module_address_section rewrites it to an offset in
  // the section.
  const auto section_of = [&](Dwarf_Addr at) -> size_t {
    Dwarf_Addr bias = 0;
    Elf_Scn* scn = dwfl_module_address_section(module_, &at, &bias);
    return scn == nullptr ? SHN_UNDEF : elf_ndxscn(scn);
  };
  return section_of(address) == section_of(label.value);
}

// The walk itself, for an address that no sized symbol of the first part holds and that the
// shortcuts cannot answer.
std::optional<SymbolTable::Hit> SymbolTable::replay(uint64_t address) const {
  const Symbol* closest = nullptr;
  const Symbol* label = nullptr;
  uint64_t min_label = 0;
  const auto walk = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      const Symbol& symbol = walk_[i];
      if (symbol.value > address) continue;
      // Raised before the size test, so that symbols ending below address count too. A symbol of
      // size 0x40 at 0x100 makes it 0x140: a label at 0x120 is then no answer for 0x150, one at
      // 0x140 is, with offset 0x10.
      min_label = std::max(min_label, symbol.value + symbol.size);
      if (symbol.size != 0 && address - symbol.value >= symbol.size) continue;
      if (symbol.size != 0) {
        closest = better(closest, symbol);
      } else if (closest == nullptr && symbol.value >= min_label && same_section(address, symbol)) {
        label = &symbol;
      }
    }
  };
  walk(0, global_count_);
  if (closest == nullptr && first_global_ > 1 && (label == nullptr || label->value != address))
    walk(global_count_, walk_.size());
  // Tested again because a symbol met after the label may have raised min_label beyond it.
  if (closest == nullptr && label != nullptr && label->value >= min_label) closest = label;
  if (closest == nullptr) return std::nullopt;
  return Hit{closest->name, address - closest->value};
}

// A sized global symbol wins over a local one, even a closer one, since the locals are not looked
// at once a global holds the address.
std::optional<SymbolTable::Hit> SymbolTable::lookup(uint64_t address) const {
  if (first_global_ < 0) return std::nullopt;
  if (const Symbol* global = global_.closest_holding(address))
    return Hit{global->name, address - global->value};
  // A global label right at the address may keep the walk from the local symbols.
  if (!std::binary_search(global_labels_.begin(), global_labels_.end(), address) &&
      first_global_ > 1) {
    if (const Symbol* local = local_.closest_holding(address))
      return Hit{local->name, address - local->value};
  }
  return replay(address);
}

}  // namespace symbolizer
