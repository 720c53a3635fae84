// Small hand-made pieces of a "crashed process" for the tests of the folders above elf/: map lists
// and ELF bindings over heap buffers (symbols, build-id note, code bytes).
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "common/list.h"
#include "common/tests/byte_writer.h"
#include "elf/elf.h"
#include "memory/memory.h"
#include "snapshot/snapshot.h"

struct FakeSymbol {
  std::string name;
  uint64_t value;
  uint64_t size;
  uint8_t type = 2;  // STT_FUNC
  uint16_t section = 1;
  uint32_t name_offset_override = 0;  // non-zero: st_name as given (e.g. past the string table)
};

struct FakeImage {
  std::vector<FakeSymbol> symbols;
  uint64_t symbol_size = 24;
  // Non-empty: the symbol table's bytes as they are (the names of `symbols` still fill the strings).
  std::vector<uint8_t> raw_symbols;
  uint64_t load_bias = 0;
  std::vector<uint8_t> note;  // .note.gnu.build-id contents
  uint64_t code_offset = 0;   // where code lands in the image (0: none)
  std::vector<uint8_t> code;
  std::string soname;  // non-empty: what elf_image_soname gives
};

// A build-id note as a linker writes it: name "GNU", type 3.
inline std::vector<uint8_t> build_id_note(const std::vector<uint8_t>& id, uint32_t claimed_size) {
  return ByteWriter().u32(4).u32(claimed_size).u32(3).str("GNU").bytes(id).b;
}

// An ElfBinding as elf_bind_map leaves it, over a heap buffer; leaked like the dumper's own.
inline ElfBinding* make_binding(const FakeImage& layout, int32_t pid) {
  std::vector<uint8_t> bytes(0x40, 0);
  const uint64_t symbols_start = bytes.size();
  std::string strings(1, '\0');
  std::vector<uint8_t> symbols;
  for (const FakeSymbol& s : layout.symbols) {
    const uint32_t name = s.name_offset_override != 0 ? s.name_offset_override
                                                      : static_cast<uint32_t>(strings.size());
    strings += s.name;
    strings.push_back('\0');
    std::vector<uint8_t> entry =
        ByteWriter().u32(name).u8(s.type).u8(0).u16(s.section).u64(s.value).u64(s.size).b;
    entry.resize(layout.symbol_size == 0 ? 24 : layout.symbol_size, 0);
    symbols.insert(symbols.end(), entry.begin(), entry.end());
  }
  if (!layout.raw_symbols.empty()) symbols = layout.raw_symbols;
  bytes.insert(bytes.end(), symbols.begin(), symbols.end());
  const uint64_t strings_start = bytes.size();
  bytes.insert(bytes.end(), strings.begin(), strings.end());
  const uint64_t note_start = bytes.size();
  bytes.insert(bytes.end(), layout.note.begin(), layout.note.end());
  if (layout.code_offset != 0) {
    if (bytes.size() < layout.code_offset) bytes.resize(layout.code_offset, 0);
    bytes.resize(layout.code_offset);
    bytes.insert(bytes.end(), layout.code.begin(), layout.code.end());
  }

  uint8_t* data = static_cast<uint8_t*>(malloc(bytes.size()));
  memcpy(data, bytes.data(), bytes.size());
  MemorySource* source = buffer_memory_create(data, bytes.size());

  ElfImage* image = static_cast<ElfImage*>(calloc(1, sizeof(ElfImage)));
  image->pid = pid;
  image->source = source;
  image->load_bias = layout.load_bias;
  if (!symbols.empty()) {
    ElfSymbolTable* table = static_cast<ElfSymbolTable*>(calloc(1, sizeof(ElfSymbolTable)));
    table->symbols_start = symbols_start;
    table->symbols_end = symbols_start + symbols.size();
    table->symbol_size = layout.symbol_size;
    table->strings_start = strings_start;
    table->strings_end = strings_start + strings.size();
    image->symbol_tables = table;
    image->symbol_tables_last = table;
  }
  if (!layout.note.empty()) {
    image->build_id_offset = note_start;
    image->build_id_size = layout.note.size();
  }
  if (!layout.soname.empty()) {
    // A dynamic segment is claimed so that the cached name is what the image reports.
    image->dynamic_offset = 1;
    image->dynamic_size = 16;
    image->soname = strdup(layout.soname.c_str());
  }

  ElfBinding* binding = static_cast<ElfBinding*>(calloc(1, sizeof(ElfBinding)));
  binding->pid = pid;
  binding->source = source;
  binding->load_bias = layout.load_bias;
  binding->image = image;
  binding->debugdata_tried = 1;  // nothing to decode
  return binding;
}

struct FakeMaps {
  MapList list{};
  explicit FakeMaps(int32_t pid) {
    list.first = nullptr;
    list.last = nullptr;
    list.pid = pid;
  }
  // A map that was never bound and never will be (no file is opened).
  MapEntry* add(uint64_t start, uint64_t end, uint16_t flags, const char* name,
                uint64_t offset = 0) {
    MapEntry* map = static_cast<MapEntry*>(calloc(1, sizeof(MapEntry)));
    map->start = start;
    map->end = end;
    map->offset = offset;
    map->flags = flags;
    map->name = name != nullptr ? strdup(name) : nullptr;
    map->elf_tried = 1;
    list_append(&list.first, &list.last, map);
    return map;
  }
  MapEntry* add_bound(uint64_t start, uint64_t end, uint16_t flags, const char* name,
                      ElfBinding* binding) {
    MapEntry* map = add(start, end, flags, name);
    map->elf = binding;
    return map;
  }
};
