// Function name and offset for an ELF virtual address: a linear scan of the image's symbol tables,
// then of the image decoded from .gnu_debugdata.
#include <stdlib.h>
#include <string.h>

#include "elf/elf.h"
#include "elf/elf_format.h"

// Entries are fetched in chunks so that an image read from the crashed process costs one remote read
// per chunk rather than one per symbol; the matching rules are those of an entry-by-entry walk.
static constexpr uint64_t SYMBOL_CHUNK = 4096;
static constexpr uint64_t NAME_BUFFER = 512;

enum class SymbolMatch { NO, FOUND, END_TABLE };

static SymbolMatch match_symbol(const ElfImage* image, const ElfSymbolTable* table, const uint8_t* entry,
                                uint64_t address, char** name, uint64_t* offset) {
  ElfSymbol sym;
  elf_decode_sym(entry, &sym);
  if (sym.shndx == 0 || (sym.info & 0xf) != ELF_STT_FUNC) return SymbolMatch::NO;
  // Written as a difference so that a value + size that wraps cannot widen the match.
  if (address < sym.value || address - sym.value >= sym.size) return SymbolMatch::NO;
  *offset = address - sym.value;
  uint64_t at;
  if (!checked_add(table->strings_start, sym.name, &at) || at >= table->strings_end) {
    return SymbolMatch::NO;
  }
  char buffer[NAME_BUFFER];
  if (memory_read_string(image->source, at, buffer, sizeof buffer, table->strings_end - at) != STATUS_OK) {
    return SymbolMatch::NO;
  }
  char* copy = strdup(buffer);
  if (copy == nullptr) return SymbolMatch::END_TABLE;
  *name = copy;
  return SymbolMatch::FOUND;
}

// True when a match was stored.
static bool scan_table(const ElfImage* image, const ElfSymbolTable* table, uint64_t address, char** name,
                       uint64_t* offset) {
  const uint64_t stride = table->symbol_size;
  // An entry size below the record would re-read overlapping bytes (and 0 would never advance).
  if (stride < ELF_SYM_SIZE) return false;
  const uint64_t chunk_entries = stride <= SYMBOL_CHUNK ? (SYMBOL_CHUNK - ELF_SYM_SIZE) / stride + 1 : 1;
  uint8_t chunk[SYMBOL_CHUNK];
  uint64_t p = table->symbols_start;
  while (p < table->symbols_end) {
    uint64_t left = (table->symbols_end - p - 1) / stride + 1;
    uint64_t count = left < chunk_entries ? left : chunk_entries;
    uint64_t want = (count - 1) * stride + ELF_SYM_SIZE;
    uint64_t got = memory_read(image->source, p, chunk, want);
    uint64_t complete = got >= ELF_SYM_SIZE ? (got - ELF_SYM_SIZE) / stride + 1 : 0;
    if (complete > count) complete = count;
    for (uint64_t i = 0; i < complete; ++i) {
      SymbolMatch m = match_symbol(image, table, chunk + i * stride, address, name, offset);
      if (m == SymbolMatch::FOUND) return true;
      if (m == SymbolMatch::END_TABLE) return false;
    }
    if (complete < count) return false;  // the table's bytes end here
    if (!checked_add(p, count * stride, &p)) return false;
  }
  return false;
}

StatusCode elf_image_find_function(ElfImage* image, uint64_t address, char** name, uint64_t* offset) {
  *name = nullptr;
  *offset = 0;
  for (const ElfSymbolTable* t = image->symbol_tables; t != nullptr; t = t->next) {
    if (scan_table(image, t, address, name, offset)) return STATUS_OK;
  }
  *name = nullptr;
  *offset = 0;
  return STATUS_NOT_FOUND;
}

void elf_binding_find_function(ElfBinding* binding, uint64_t address, char** name, uint64_t* offset) {
  if (elf_image_find_function(binding->image, address, name, offset) == STATUS_OK) return;
  if (binding->debugdata == nullptr) {
    if (binding->debugdata_tried) return;
    binding->debugdata_tried = 1;
    binding->debugdata = elf_image_load_debugdata(binding->image);
    if (binding->debugdata == nullptr) return;
  }
  elf_image_find_function(binding->debugdata, address, name, offset);
}
