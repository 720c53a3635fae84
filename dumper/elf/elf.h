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

// What symbol lookups may cost. An image may claim 65,535 symbol tables of any size; real ones
// have one .dynsym and one .symtab, of a few thousand entries (rarely a few hundred thousand).
enum : uint64_t {
  ELF_MAX_SYMBOL_TABLES = 16,            // distinct tables kept per image; identical ones count once
  ELF_SYMBOL_LOOKUP_BUDGET = 1ull << 20, // entries one lookup may read
  ELF_SYMBOL_IMAGE_BUDGET = 1ull << 24,  // entries all lookups of one image may read in a run
  // The same for an image read from the crashed process, where every chunk of entries is a read of
  // the process: about twenty times the cost of a mapped file (in the test bed 16 Mi entries take
  // 5.8 s from a process, 0.25 s from a file). Real ones hold a .dynsym of a few thousand.
  ELF_SYMBOL_PROCESS_IMAGE_BUDGET = 1ull << 20,
};

struct ElfImage {
  int32_t pid;
  MemorySource* source;  // not owned, except by a debug-data image (its buffer source)
  const char* soname;    // cached elf_image_soname: null until asked
  uint64_t load_bias;
  ElfSymbolTable* symbol_tables;  // distinct tables, at most ELF_MAX_SYMBOL_TABLES
  ElfSymbolTable* symbol_tables_last;
  uint64_t symbol_table_count;
  int32_t symbol_tables_dropped;  // more distinct tables than the image keeps
  uint64_t symbol_entries_read;   // by all lookups so far
  int32_t symbols_exhausted;     // a budget ran out: no more lookups in this image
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

// Decoded .gnu_debugdata images kept at once, in bytes. Real ones are a few MiB each; beyond this
// the least recently used are freed (and decoded again, under the run's budget, should they be
// asked for), so that the kept ones and a decode in progress (up to XZ_DECODE_LIMIT, 128 MiB) stay
// well under 256 MiB of memory.
enum : uint64_t { ELF_DEBUGDATA_KEEP = 32ull << 20 };

struct ElfBinding {
  int32_t pid;
  MemorySource* source;  // owned: mapped file or process memory
  uint64_t load_bias;
  ElfImage* image;
  ElfImage* debugdata;  // decoded .gnu_debugdata image, null until decoded (and once freed)
  int32_t debugdata_tried;
  int32_t debugdata_dropped;  // it was decoded and freed again: it may be decoded anew
  int32_t debugdata_kept;     // on the list of kept images (next, prev)
  uint64_t debugdata_bytes;   // its decoded size while kept
  ElfBinding* next;           // the list of kept images, least recently used first
  ElfBinding* prev;
  // What the symbol lookups of a freed debug-data image had spent, carried over to its next decode.
  uint64_t debugdata_entries_read;
  int32_t debugdata_exhausted;
  // Non-zero: the answers of elf_binding_find_function are remembered under this key, which
  // elf_bind_map makes unique per binding in the run. 0 (a binding made by hand): never.
  uint64_t lookup_key;
};

// Binds a map to its ELF image on the first call (file first, then process memory); cached.
ElfBinding* elf_bind_map(MapEntry* map, int32_t pid);
// For the bindings made after it (spare_option bit 6): a map whose file cannot be opened (deleted
// after loading, say) is read from the process's memory as the loader mapped it, through the map
// itself when it starts with the ELF header, else through the read-only map of the same name just
// before it that does (the rule of a file's earlier segment); its image then has the dynamic
// symbol table and the build-id note that memory holds. Off (the plain binding) by default.
void elf_bind_unopenable_from_memory(bool on);
// pc - start + elf_offset + load_bias (0 bias when the map cannot be bound).
uint64_t elf_map_relative_pc(MapEntry* map, uint64_t pc, int32_t pid);

StatusCode elf_image_load(ElfImage** out, int32_t pid, MemorySource* source, uint64_t* load_bias);
// The same for an image as the loader mapped it: offset 0 of source is its ELF header, at start in
// the process, and every other part lies at its virtual address's distance from the first load
// segment's. The symbols are those of the dynamic section, the build id that of the note segment.
StatusCode elf_image_load_mapped(ElfImage** out, int32_t pid, MemorySource* source, uint64_t start,
                                 uint64_t* load_bias);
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
// A lookup that runs out of a budget (ELF_SYMBOL_*_BUDGET) finds nothing, logs a warning (once per
// image) and ends the image's lookups for the run: STATUS_NOT_FOUND from then on.
StatusCode elf_image_find_function(ElfImage* image, uint64_t address, char** name, uint64_t* offset);
// Main image first, then the debug-data image (decoded on first need). Always writes both places.
// The last answers are remembered (see lookup_key).
void elf_binding_find_function(ElfBinding* binding, uint64_t address, char** name, uint64_t* offset);
// st_value of the first defined symbol (any type) named name, in the image's tables in order; under
// the same budgets as elf_image_find_function.
StatusCode elf_image_find_symbol(ElfImage* image, const char* name, uint64_t* value);

// A symbol (any type) that the image loaded at map defines under name, looked up through the hash
// table of its dynamic section (GNU, else SysV) read from the memory of process pid: *address is
// where the process has it, *size its st_size. map is the map that holds the image's ELF header at
// its start. Reads a few KiB at most and binds nothing (map->elf stays as it is); a chain walk
// stops after 1024 entries or 8 names of the same hash. STATUS_NO_ELF when the map does not start
// with an ELF64 little-endian header; STATUS_NOT_FOUND when the name is not there or the tables
// cannot be read.
enum : size_t { ELF_LOADED_NAME_MAX = 63 };
StatusCode elf_find_loaded_symbol(int32_t pid, const MapEntry* map, const char* name,
                                  uint64_t* address, uint64_t* size);
// The same over count maps: the first in their order whose image defines name (*which its index).
// The images go 32 at a time, each of their first three reads one process_vm_readv for all of
// them. STATUS_NOT_FOUND when none does.
StatusCode elf_find_loaded_symbol_in(int32_t pid, const MapEntry* const* maps, size_t count,
                                     const char* name, size_t* which, uint64_t* address,
                                     uint64_t* size);

// The binding's debug-data image, decoded from the main image the first time it is asked for (at
// most once per binding, unless it was freed since); null when there is none. Decoding frees the
// least recently used other images first, until those kept come to at most ELF_DEBUGDATA_KEEP
// bytes, and again after it, never the one just decoded. The image stays valid until the next
// call for another binding.
ElfImage* elf_binding_debugdata(ElfBinding* binding);
// Frees the binding's decoded image, if any, and takes it off the list of kept images; it may be
// decoded again. A binding that is freed (the dumper frees none) must be dropped first.
void elf_binding_drop_debugdata(ElfBinding* binding);
// The bytes of all kept decoded images.
uint64_t elf_debugdata_kept_bytes(void);

// Decodes the .gnu_debugdata of outer into a new image; null on failure (logged once). The bytes
// decoded, whole or not, are charged to the run's budget (common/budget.h); once it is spent
// nothing more is decoded, and the first image refused says so (one warning in the run).
ElfImage* elf_image_load_debugdata(ElfImage* outer);
// Frees an image, its lists, readers and name, and its source when it owns it.
void elf_image_free(ElfImage* image, bool owns_source);
