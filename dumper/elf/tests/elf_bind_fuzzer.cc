// Binding a map to its ELF image and reading the image, through both sources the dumper uses:
// the mapped file (the input is the file, reached through a memory file) and the process-memory
// fallback, where the "crashed process" is this one (process_vm_readv on itself) and the map shows
// the file's bytes at its offset, followed by an unmapped page.
//
// Part one binds a map of fuzzed geometry (offset, size, a read-only header map before it, a name
// or none, a file that is gone) and uses the binding as the unwinder and the record do. Part two
// binds the same ELF file twice, once by its name and once from memory, and the two images must
// answer every question alike.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include "common/tests/fuzz_input_file.h"
#include "cfi/cfi.h"
#include "common/bytes.h"
#include "elf/elf.h"
#include "memory/memory.h"

namespace {

constexpr uint64_t PAGE = 4096;
constexpr size_t HEAD = 8;

// Bits of the flags byte.
enum : uint8_t {
  NAMED = 1,        // the map names the file (else it has no name: memory only)
  HEADER_MAP = 2,   // a read-only map of the file's start comes before it
  READABLE = 4,     // the map is readable (without a file, memory is the only way)
  FILE_GONE = 8,    // the name no longer leads to the file
};

// Process memory that shows bytes [offset, offset + size) of the file, then an unmapped page.
struct Region {
  uint8_t* base = nullptr;
  uint64_t size = 0;
  uint64_t mapped = 0;

  Region(const uint8_t* file, uint64_t file_size, uint64_t offset, uint64_t length) {
    size = length;
    mapped = (length + PAGE - 1) / PAGE * PAGE + PAGE;
    void* m = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) abort();
    base = static_cast<uint8_t*>(m);
    if (offset < file_size) memcpy(base, file + offset, std::min(length, file_size - offset));
    mprotect(base + mapped - PAGE, PAGE, PROT_NONE);
  }
  ~Region() { munmap(base, mapped); }
  uint64_t start() const { return reinterpret_cast<uintptr_t>(base); }
};

MapEntry* new_map(uint64_t start, uint64_t size, uint64_t offset, uint16_t flags, const char* name) {
  MapEntry* map = static_cast<MapEntry*>(calloc(1, sizeof(MapEntry)));
  map->start = start;
  map->end = start + size;
  map->offset = offset;
  map->flags = flags;
  map->name = name != nullptr ? strdup(name) : nullptr;
  return map;
}

void release_map(MapEntry* map) {
  ElfBinding* binding = map->elf;
  if (binding != nullptr) {
    elf_image_free(binding->image, false);
    elf_binding_drop_debugdata(binding);
    memory_source_release(binding->source);
    free(binding);
  }
  free(map->name);
  free(map);
}

// What the dumper asks of a bound image about one address, in a form that can be compared.
struct Answers {
  uint64_t relative_pc = 0, offset = 0, value = 0;
  char name[512] = "";
  char soname[256] = "";
  uint8_t id[ELF_MAX_BUILD_ID] = {};
  uint32_t id_size = 0;
  StatusCode id_status = 0, symbol_status = 0, step_status[2] = {0, 0};
  RegisterSet regs[2] = {};
};

uint64_t g_stack[64];

void ask(MapEntry* map, ElfBinding* binding, uint64_t address, Answers* a) {
  a->relative_pc = elf_map_relative_pc(map, address, getpid());
  char* name = nullptr;
  elf_binding_find_function(binding, a->relative_pc, &name, &a->offset);
  if (name != nullptr) {
    snprintf(a->name, sizeof a->name, "%s", name);
    free(name);
  }
  snprintf(a->soname, sizeof a->soname, "%s", elf_image_soname(binding->image));
  a->id_status = elf_image_build_id(binding->image, a->id, &a->id_size);
  a->symbol_status = elf_image_find_symbol(binding->image, "__abort_message_ptr", &a->value);
  // One unwind step with each reader, over a stack of this process that points into itself.
  CfiReader* const readers[] = {binding->image->debug_frame_reader, binding->image->eh_frame_reader};
  for (int i = 0; i < 2; ++i) {
    if (readers[i] == nullptr) continue;
    for (int r = 0; r < REG_COUNT; ++r) {
      a->regs[i].r[r] = reinterpret_cast<uintptr_t>(&g_stack[(r * 5) % 48]);
    }
    int32_t finished = 0;
    a->step_status[i] = cfi_step(readers[i], &a->regs[i], a->relative_pc, 0, &finished);
  }
}

bool same(const Answers& a, const Answers& b) {
  return a.relative_pc == b.relative_pc && a.offset == b.offset && strcmp(a.name, b.name) == 0 &&
         strcmp(a.soname, b.soname) == 0 && a.id_status == b.id_status && a.id_size == b.id_size &&
         memcmp(a.id, b.id, sizeof a.id) == 0 && a.symbol_status == b.symbol_status &&
         a.value == b.value && memcmp(a.step_status, b.step_status, sizeof a.step_status) == 0 &&
         memcmp(a.regs, b.regs, sizeof a.regs) == 0;
}

ElfBinding* bind_checked(MapEntry* map) {
  ElfBinding* binding = elf_bind_map(map, getpid());
  if (map->elf_tried != 1 || map->elf != binding || elf_bind_map(map, getpid()) != binding) abort();
  if (binding != nullptr && (binding->image == nullptr || binding->source == nullptr)) abort();
  return binding;
}

// Part one: a map of fuzzed geometry.
void bind_one(const uint8_t* head, const uint8_t* file, uint64_t file_size, const char* path) {
  const uint8_t flags = head[0];
  const uint64_t file_pages = (file_size + PAGE - 1) / PAGE;
  const uint64_t offset = PAGE * (load_le16(head + 1) % (file_pages + 2));
  const uint64_t size = PAGE * (1 + load_le16(head + 3) % (file_pages + 1));
  // The header map ends where this map starts, as a read-only first segment does.
  const uint64_t header_offset = PAGE * (head[5] % (file_pages + 1));
  const uint64_t header_size = offset > header_offset ? offset - header_offset : PAGE;
  char gone[96];
  snprintf(gone, sizeof gone, "%s/gone", path);
  const char* name = (flags & NAMED) == 0 ? nullptr : (flags & FILE_GONE) != 0 ? gone : path;

  Region memory(file, file_size, offset, size);
  const uint16_t perms = (flags & READABLE) != 0 ? MAP_READ | MAP_EXEC : MAP_EXEC;
  MapEntry* header = nullptr;
  MapEntry* map = new_map(memory.start(), size, offset, perms, name);
  if ((flags & HEADER_MAP) != 0 && name != nullptr) {
    header = new_map(memory.start() - header_size, header_size, header_offset, MAP_READ, name);
    header->elf_tried = 1;  // only its place in the list counts
    map->prev = header;
    header->next = map;
  }
  ElfBinding* binding = bind_checked(map);
  if (binding != nullptr) {
    // Without a file to read, only the map's own memory can give the image.
    if ((name == nullptr || name == gone) && binding->source->ops != &REMOTE_MEMORY_OPS) abort();
    Answers answers;
    ask(map, binding, memory.start() + load_le16(head + 6) * 4 % size, &answers);
  }
  release_map(map);
  if (header != nullptr) release_map(header);
}

// Part two: the whole file by its name and from memory.
void bind_both(const uint8_t* head, const uint8_t* file, uint64_t file_size, const char* path) {
  Region memory(file, file_size, 0, file_size);
  MapEntry* by_file = new_map(memory.start(), file_size, 0, MAP_READ | MAP_EXEC, path);
  MapEntry* by_memory = new_map(memory.start(), file_size, 0, MAP_READ | MAP_EXEC, nullptr);
  ElfBinding* a = bind_checked(by_file);
  ElfBinding* b = bind_checked(by_memory);
  if ((a == nullptr) != (b == nullptr)) abort();
  if (a != nullptr) {
    if (a->source->ops != &FILE_MEMORY_OPS || b->source->ops != &REMOTE_MEMORY_OPS) abort();
    if (a->load_bias != b->load_bias) abort();
    const uint64_t addresses[] = {memory.start() + load_le16(head + 6) * 4 % file_size,
                                  memory.start() + load_le16(head + 1) % file_size,
                                  memory.start() + file_size / 2};
    for (uint64_t address : addresses) {
      Answers from_file, from_memory;
      ask(by_file, a, address, &from_file);
      ask(by_memory, b, address, &from_memory);
      if (!same(from_file, from_memory)) abort();
    }
  }
  release_map(by_file);
  release_map(by_memory);
}

}  // namespace

// [0] flags, [1..2] the map's offset in pages, [3..4] its size in pages less one, [5] the header
// map's offset in pages, [6..7] the address asked about (in words from the map's start); then the
// file. Offsets and sizes are taken modulo what the file can hold.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size <= HEAD) return 0;
  static FuzzInputFile input("elf_bind");
  const uint8_t* file = data + HEAD;
  const uint64_t file_size = size - HEAD;
  input.fill(file, file_size);
  for (size_t i = 0; i < sizeof g_stack / sizeof g_stack[0]; ++i) {
    g_stack[i] = reinterpret_cast<uintptr_t>(&g_stack[(i * 7) % 64]);
  }
  bind_one(data, file, file_size, input.path());
  bind_both(data, file, file_size, input.path());
  return 0;
}
