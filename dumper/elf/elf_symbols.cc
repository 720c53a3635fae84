// Symbols of an image: the function that holds an ELF virtual address (a linear scan of the image's
// symbol tables, then of the image decoded from .gnu_debugdata), and a symbol found by its name.
#include <stdlib.h>
#include <string.h>

#include "common/dlog.h"
#include "elf/elf.h"
#include "elf/elf_format.h"

// Entries are fetched in chunks so that an image read from the crashed process costs one remote read
// per chunk rather than one per symbol; the matching rules are those of an entry-by-entry walk.
static constexpr uint64_t SYMBOL_CHUNK = 4096;
static constexpr uint64_t NAME_BUFFER = 512;

enum class SymbolMatch { NO, FOUND, END_TABLE };
enum class ScanEnd { NOT_FOUND, FOUND, OUT_OF_BUDGET };

// A lookup that lost its name to a failed allocation is not an answer to remember.
static bool g_name_copy_failed = false;

// The stack section asks for the same few addresses again and again (every frame of a recursion
// returns to one place, and a stack holds many copies of a pointer), the threads of one process
// sleep in the same few functions, and each answer is a scan of whole symbol tables: the last
// answers are kept, by the binding's lookup key and the address.
static constexpr int REMEMBERED_LOOKUPS = 64;
struct RememberedLookup {
  uint64_t key;  // 0: an empty slot
  uint64_t address;
  uint64_t offset;
  bool found;
  bool from_debugdata;  // the name came from the debug-data image
  char name[NAME_BUFFER];
};
static RememberedLookup g_lookups[REMEMBERED_LOOKUPS];
static int g_next_lookup = 0;

// The symbol's name, which must end inside the table's strings and fit the buffer.
static bool read_symbol_name(const ElfImage* image, const ElfSymbolTable* table,
                             const ElfSymbol& symbol, char* buffer, uint64_t size) {
  ByteCursor strings =
      cursor_over(image->source, table->strings_start, table->strings_end - table->strings_start);
  return symbol.name < table->strings_end - table->strings_start &&
         cursor_skip(&strings, symbol.name) == STATUS_OK &&
         cursor_string(&strings, buffer, size) == STATUS_OK;
}

// Offers the symbols of the table to match(table, symbol), which decides about each (SymbolMatch),
// while *budget entries are left; each entry offered takes one. A template so that the matcher's
// quick rejections stay in the loop.
template <typename Matcher>
static ScanEnd scan_table(const ElfImage* image, const ElfSymbolTable* table, uint64_t* budget,
                          Matcher& match) {
  const uint64_t stride = table->symbol_size;
  // An entry size below the record would re-read overlapping bytes (and 0 would never advance).
  if (stride < ELF_SYM_SIZE) return ScanEnd::NOT_FOUND;
  const uint64_t chunk_entries = stride <= SYMBOL_CHUNK ? (SYMBOL_CHUNK - ELF_SYM_SIZE) / stride + 1 : 1;
  uint8_t chunk[SYMBOL_CHUNK];
  // Entries are taken while they start inside the table; the source alone bounds their bytes.
  ByteCursor entries = cursor_from(image->source, table->symbols_start);
  while (entries.position < table->symbols_end) {
    if (*budget == 0) return ScanEnd::OUT_OF_BUDGET;
    const uint64_t left = (table->symbols_end - entries.position - 1) / stride + 1;
    uint64_t count = left < chunk_entries ? left : chunk_entries;
    if (count > *budget) count = *budget;
    ByteCursor fetch = entries;
    const uint64_t got = cursor_read_some(&fetch, chunk, (count - 1) * stride + ELF_SYM_SIZE);
    uint64_t complete = got >= ELF_SYM_SIZE ? (got - ELF_SYM_SIZE) / stride + 1 : 0;
    if (complete > count) complete = count;
    *budget -= complete;
    for (uint64_t i = 0; i < complete; ++i) {
      ElfSymbol symbol;
      elf_decode_sym(chunk + i * stride, &symbol);
      const SymbolMatch m = match(table, symbol);
      if (m == SymbolMatch::FOUND) return ScanEnd::FOUND;
      if (m == SymbolMatch::END_TABLE) return ScanEnd::NOT_FOUND;
    }
    if (complete < count) return ScanEnd::NOT_FOUND;  // the table's bytes end here
    if (cursor_skip(&entries, count * stride) != STATUS_OK) return ScanEnd::NOT_FOUND;
  }
  return ScanEnd::NOT_FOUND;
}

static uint64_t image_budget(const ElfImage* image) {
  return image->source->ops == &REMOTE_MEMORY_OPS ? ELF_SYMBOL_PROCESS_IMAGE_BUDGET : ELF_SYMBOL_IMAGE_BUDGET;
}

// One lookup: the image's tables in order, within the budget of a lookup and what is left of the
// image's. True when match found what it looks for.
template <typename Matcher>
static bool scan_image(ElfImage* image, Matcher match) {
  if (image->symbols_exhausted) return false;
  const uint64_t image_left = image_budget(image) - image->symbol_entries_read;
  const uint64_t allowed = image_left < ELF_SYMBOL_LOOKUP_BUDGET ? image_left : ELF_SYMBOL_LOOKUP_BUDGET;
  uint64_t budget = allowed;
  ScanEnd end = ScanEnd::NOT_FOUND;
  for (const ElfSymbolTable* t = image->symbol_tables; t != nullptr && end == ScanEnd::NOT_FOUND;
       t = t->next) {
    end = scan_table(image, t, &budget, match);
  }
  image->symbol_entries_read += allowed - budget;
  if (end != ScanEnd::OUT_OF_BUDGET) return end == ScanEnd::FOUND;
  image->symbols_exhausted = 1;
  DLOG_WARN("ELF: symbol lookup stopped after %llu entries (at most %llu per lookup and %llu per "
            "image), no more names from this image",
            (unsigned long long)(allowed - budget), (unsigned long long)ELF_SYMBOL_LOOKUP_BUDGET,
            (unsigned long long)image_budget(image));
  return false;
}

StatusCode elf_image_find_function(ElfImage* image, uint64_t address, char** name, uint64_t* offset) {
  *name = nullptr;
  *offset = 0;
  auto match = [&](const ElfSymbolTable* t, const ElfSymbol& sym) {
    if (sym.shndx == 0 || (sym.info & 0xf) != ELF_STT_FUNC) return SymbolMatch::NO;
    // Written as a difference so that a value + size that wraps cannot widen the match.
    if (address < sym.value || address - sym.value >= sym.size) return SymbolMatch::NO;
    *offset = address - sym.value;
    char buffer[NAME_BUFFER];
    if (!read_symbol_name(image, t, sym, buffer, sizeof buffer)) return SymbolMatch::NO;
    char* copy = strdup(buffer);
    if (copy == nullptr) {
      g_name_copy_failed = true;
      return SymbolMatch::END_TABLE;
    }
    *name = copy;
    return SymbolMatch::FOUND;
  };
  if (scan_image(image, match)) return STATUS_OK;
  *name = nullptr;
  *offset = 0;
  return STATUS_NOT_FOUND;
}

StatusCode elf_image_find_symbol(ElfImage* image, const char* name, uint64_t* value) {
  uint64_t found = 0;
  auto match = [&](const ElfSymbolTable* t, const ElfSymbol& sym) {
    if (sym.shndx == 0) return SymbolMatch::NO;
    char buffer[NAME_BUFFER];
    if (!read_symbol_name(image, t, sym, buffer, sizeof buffer) || strcmp(buffer, name) != 0) {
      return SymbolMatch::NO;
    }
    found = sym.value;
    return SymbolMatch::FOUND;
  };
  if (!scan_image(image, match)) return STATUS_NOT_FOUND;
  *value = found;
  return STATUS_OK;
}

// True when the name came from the debug-data image.
static bool find_function_uncached(ElfBinding* binding, uint64_t address, char** name,
                                   uint64_t* offset) {
  if (elf_image_find_function(binding->image, address, name, offset) == STATUS_OK) return false;
  ElfImage* debugdata = elf_binding_debugdata(binding);
  return debugdata != nullptr && elf_image_find_function(debugdata, address, name, offset) == STATUS_OK;
}

// Whether the image that gave a remembered name has run out of its symbol budget since: it gives no
// more names, remembered ones included.
static bool answer_withdrawn(const ElfBinding* binding, const RememberedLookup& r) {
  if (!r.from_debugdata) return binding->image->symbols_exhausted != 0;
  return binding->debugdata != nullptr ? binding->debugdata->symbols_exhausted != 0
                                       : binding->debugdata_exhausted != 0;
}

void elf_binding_find_function(ElfBinding* binding, uint64_t address, char** name, uint64_t* offset) {
  const uint64_t key = binding->lookup_key;
  if (key == 0) {
    find_function_uncached(binding, address, name, offset);
    return;
  }
  for (RememberedLookup& r : g_lookups) {
    if (r.key != key || r.address != address) continue;
    if (r.found && answer_withdrawn(binding, r)) {
      r.key = 0;
      break;
    }
    if (!r.found) {
      *name = nullptr;
      *offset = 0;
      return;
    }
    *name = strdup(r.name);
    if (*name == nullptr) break;  // asked again below, as if never remembered
    *offset = r.offset;
    return;
  }
  g_name_copy_failed = false;
  const bool from_debugdata = find_function_uncached(binding, address, name, offset);
  if (g_name_copy_failed) return;
  RememberedLookup& slot = g_lookups[g_next_lookup];
  g_next_lookup = (g_next_lookup + 1) % REMEMBERED_LOOKUPS;
  slot.key = key;
  slot.address = address;
  slot.found = *name != nullptr;
  slot.from_debugdata = from_debugdata;
  slot.offset = slot.found ? *offset : 0;
  slot.name[0] = '\0';
  if (slot.found) {
    const size_t length = strlen(*name);
    if (length >= sizeof slot.name) {
      slot.key = 0;  // longer than any name a table gives; never the case
    } else {
      memcpy(slot.name, *name, length + 1);
    }
  }
}
