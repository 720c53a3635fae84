// ELF images behind the maps of the crashed process: binding, parsing, symbols, compressed debug data.
#pragma once

#include <stdint.h>

#include "common/status.h"
#include "memory/memory.h"
#include "snapshot/snapshot.h"

struct CfiReader;

struct ElfSymbolTable {
  uint64_t symbols_start;  // sh_offset of the SHT_SYMTAB / SHT_DYNSYM section
  uint64_t symbols_end;    // sh_offset + sh_size
  uint64_t symbol_size;    // sh_entsize
  uint64_t strings_start;  // linked SHT_STRTAB's sh_offset
  uint64_t strings_end;    // ... + sh_size
  ElfSymbolTable* next;
  ElfSymbolTable* prev;
};

struct ElfStringSection {
  uint64_t address;  // sh_addr
  uint64_t offset;   // sh_offset
  ElfStringSection* next;
  ElfStringSection* prev;
};

struct ElfImage {
  int32_t pid;
  MemorySource* source;  // not owned, except by a debug-data image (its buffer source)
  const char* soname;    // cached elf_image_soname: null until asked
  uint64_t load_bias;
  ElfSymbolTable* symbol_tables;
  ElfSymbolTable* symbol_tables_last;
  ElfStringSection* string_sections;
  ElfStringSection* string_sections_last;
  uint64_t build_id_offset, build_id_size;
  uint64_t eh_frame_offset, eh_frame_size, eh_frame_bias;
  uint64_t eh_frame_hdr_offset, eh_frame_hdr_size, eh_frame_hdr_bias;
  CfiReader* eh_frame_reader;
  uint64_t debug_frame_offset, debug_frame_size;
  CfiReader* debug_frame_reader;
  uint64_t gnu_debugdata_offset, gnu_debugdata_size;
  uint64_t dynamic_offset, dynamic_size;
};

struct ElfBinding {
  int32_t pid;
  MemorySource* source;  // owned: mapped file or process memory
  uint64_t load_bias;
  ElfImage* image;
  ElfImage* debugdata;  // decoded .gnu_debugdata image, null until decoded
  int32_t debugdata_tried;
};

// Binds a map to its ELF image on the first call (file first, then process memory); cached.
ElfBinding* elf_bind_map(MapEntry* map, int32_t pid);
// pc - start + elf_offset + load_bias (0 bias when the map cannot be bound).
uint64_t elf_map_relative_pc(MapEntry* map, uint64_t pc, int32_t pid);

StatusCode elf_image_load(ElfImage** out, int32_t pid, MemorySource* source, uint64_t* load_bias);
bool elf_is_elf64(const MemorySource* source);
uint64_t elf_file_end(const MemorySource* source);
const char* elf_image_soname(ElfImage* image);

enum : uint32_t { ELF_MAX_BUILD_ID = 64 };
// The descriptor of the first note of the image's .note.gnu.build-id section (1 to ELF_MAX_BUILD_ID
// bytes) into id. STATUS_NOT_FOUND without such a section; STATUS_NO_DATA, STATUS_RANGE when the
// note cannot be read or its descriptor is empty or too long; STATUS_BAD_FORMAT when its name or
// descriptor runs past the section.
StatusCode elf_image_build_id(const ElfImage* image, uint8_t id[ELF_MAX_BUILD_ID], uint32_t* size);

// Function containing address (an ELF virtual address). On success *name is a heap copy the caller frees.
StatusCode elf_image_find_function(ElfImage* image, uint64_t address, char** name, uint64_t* offset);
// Main image first, then the debug-data image (decoded on first need). Always writes both places.
void elf_binding_find_function(ElfBinding* binding, uint64_t address, char** name, uint64_t* offset);
// st_value of the first defined symbol (any type) named name, in the image's tables in order.
StatusCode elf_image_find_symbol(const ElfImage* image, const char* name, uint64_t* value);

// The binding's debug-data image, decoded from the main image the first time it is asked for (at
// most once per binding); null when there is none.
ElfImage* elf_binding_debugdata(ElfBinding* binding);

// Decodes the .gnu_debugdata of outer into a new image; null on failure (logged once).
ElfImage* elf_image_load_debugdata(ElfImage* outer);
