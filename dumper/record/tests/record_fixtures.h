// Small hand-made pieces of a "crashed process" for the record and unwinder tests: map lists,
// ELF bindings over heap buffers (symbols, build-id note, code bytes), captured output.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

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
  uint64_t load_bias = 0;
  std::vector<uint8_t> note;  // .note.gnu.build-id contents
  uint64_t code_offset = 0;   // where code lands in the image (0: none)
  std::vector<uint8_t> code;
  std::string soname;  // non-empty: what elf_image_soname gives
};

inline void put_le(std::vector<uint8_t>* out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A build-id note as a linker writes it: name "GNU", type 3.
inline std::vector<uint8_t> build_id_note(const std::vector<uint8_t>& id, uint32_t claimed_size) {
  std::vector<uint8_t> note;
  put_le(&note, 4, 4);
  put_le(&note, claimed_size, 4);
  put_le(&note, 3, 4);
  note.insert(note.end(), {'G', 'N', 'U', 0});
  note.insert(note.end(), id.begin(), id.end());
  return note;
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
    std::vector<uint8_t> entry;
    put_le(&entry, name, 4);
    entry.push_back(s.type);
    entry.push_back(0);
    put_le(&entry, s.section, 2);
    put_le(&entry, s.value, 8);
    put_le(&entry, s.size, 8);
    entry.resize(layout.symbol_size == 0 ? 24 : layout.symbol_size, 0);
    symbols.insert(symbols.end(), entry.begin(), entry.end());
  }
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
  if (!layout.symbols.empty()) {
    ElfSymbolTable* table = static_cast<ElfSymbolTable*>(calloc(1, sizeof(ElfSymbolTable)));
    table->symbols_start = symbols_start;
    table->symbols_end = symbols_start + symbols.size();
    table->symbol_size = layout.symbol_size;
    table->strings_start = strings_start;
    table->strings_end = strings_start + strings.size();
    image->symbol_tables = table;
    image->symbol_tables_tail = table;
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
    list.last_link = &list.first;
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
    map->prev = nullptr;
    for (MapEntry* m = list.first; m != nullptr; m = m->next) map->prev = m;
    *list.last_link = map;
    list.last_link = &map->next;
    return map;
  }
  MapEntry* add_bound(uint64_t start, uint64_t end, uint16_t flags, const char* name,
                      ElfBinding* binding) {
    MapEntry* map = add(start, end, flags, name);
    map->elf = binding;
    return map;
  }
};

// Output goes to an anonymous file that the test reads back.
struct Capture {
  int fd;
  Capture() : fd(memfd_create("record", 0)) {}
  ~Capture() { close(fd); }
  std::string text() const {
    std::string out;
    char buffer[4096];
    off_t at = 0;
    for (;;) {
      const ssize_t n = pread(fd, buffer, sizeof buffer, at);
      if (n <= 0) break;
      out.append(buffer, static_cast<size_t>(n));
      at += n;
    }
    return out;
  }
};

// process_vm_readv on our own pid works natively; under qemu-user it is ENOSYS.
inline bool self_reads_work() {
  uint64_t word = 0x1122334455667788ULL, copy = 0;
  return remote_read(getpid(), reinterpret_cast<uintptr_t>(&word), &copy, 8) == 8 && copy == word;
}

#define SKIP_WITHOUT_SELF_READS()                                               \
  do {                                                                          \
    if (!self_reads_work()) GTEST_SKIP() << "no reads of our own memory here"; \
  } while (0)

// A siginfo_t as the kernel lays it out on arm64, with the fields the record reads.
inline std::vector<uint8_t> make_siginfo(int32_t signo, int32_t code, uint64_t address) {
  std::vector<uint8_t> info(SIGINFO_SIZE, 0);
  memcpy(info.data() + SIGINFO_SIGNO_OFFSET, &signo, 4);
  memcpy(info.data() + SIGINFO_CODE_OFFSET, &code, 4);
  memcpy(info.data() + SIGINFO_ADDR_OFFSET, &address, 8);
  return info;
}
