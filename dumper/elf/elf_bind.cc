// Binding a map of the crashed process to its ELF image: from the mapped file when it can be found
// there, else from the process's own memory.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/retry.h"
#include "elf/elf.h"

static constexpr uint64_t WHOLE_FILE = UINT64_MAX;

// The map before this one may hold the ELF header of a file whose later segment this map shows.
static bool previous_map_holds_header(const MapEntry* map) {
  const MapEntry* prev = map->prev;
  return prev != nullptr && prev->flags == MAP_READ && prev->offset < map->offset &&
         prev->name != nullptr && strcmp(prev->name, map->name) == 0;
}

// Maps the part of the open file that holds the map's ELF image, so that offset 0 of the region is the
// ELF header, and records where the map lies in that ELF. A non-zero result means the file cannot be
// used for this map.
static StatusCode map_file_image(MapEntry* map, FileMemory* file, const MemorySource* source,
                                 uint64_t file_size) {
  const uint64_t size = map->end - map->start;
  const uint64_t off = map->offset;
  StatusCode status;

  if (off == 0) {
    status = file_memory_map(file, WHOLE_FILE, 0, file_size);
    if (status != STATUS_OK) return status;
    return elf_is_elf64(source) ? STATUS_OK : STATUS_NO_ELF;
  }

  status = file_memory_map(file, size, off, file_size);
  if (status != STATUS_OK) return status;
  if (elf_is_elf64(source)) {
    // An ELF stored inside a larger file; its section headers may lie past this map.
    map->elf_start_offset = off;
    uint64_t end = elf_file_end(source);
    if (end > size && file_memory_map(file, end, off, file_size) != STATUS_OK) {
      return file_memory_map(file, size, off, file_size);
    }
    return STATUS_OK;
  }

  status = file_memory_map(file, WHOLE_FILE, 0, file_size);
  if (status != STATUS_OK) return status;
  if (elf_is_elf64(source)) {
    map->elf_offset = off;
    return STATUS_OK;
  }

  if (!previous_map_holds_header(map)) return STATUS_NO_ELF;
  const MapEntry* prev = map->prev;
  const uint64_t psize = prev->end - prev->start;
  status = file_memory_map(file, psize, prev->offset, file_size);
  if (status != STATUS_OK) return status;
  uint64_t end = elf_file_end(source);
  if (!elf_is_elf64(source) || end <= psize) return STATUS_NO_ELF;
  status = file_memory_map(file, end, prev->offset, file_size);
  if (status != STATUS_OK) return status;
  map->elf_offset = off - prev->offset;
  map->elf_start_offset = prev->offset;
  return STATUS_OK;
}

// A mapped-file source over the map's ELF image, or null when the file cannot serve it; *unopenable
// says whether that is because it could not be opened.
static MemorySource* open_file_source(MapEntry* map, bool* unopenable) {
  // The kernel names a mapped file by its absolute path; any other name ([heap], [anon:...],
  // [vdso]) is no file, and opening it would find whatever the dumper's directory holds by that name.
  if (map->name[0] != '/') return nullptr;
  MemorySource* source = file_memory_create();
  if (source == nullptr) return nullptr;
  FileMemory* file = file_memory_state(source);
  // A map's name is only a path now: if something that blocks on open (a FIFO) has taken its place,
  // waiting for a writer would stall the whole dump. For regular files O_NONBLOCK changes nothing.
  const int fd = open_retry(map->name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  StatusCode status = STATUS_OK;
  if (fd < 0) {
    status = status_from_errno();
    *unopenable = true;
  } else {
    file->fd = fd;
    struct stat st;
    errno = 0;
    if (fstat(fd, &st) != 0) {
      status = status_from_errno();
    } else {
      status = map_file_image(map, file, source, (uint64_t)st.st_size);
    }
  }
  if (status == STATUS_OK) return source;
  map->elf_offset = 0;
  map->elf_start_offset = 0;
  memory_source_release(source);  // unmaps and closes
  return nullptr;
}

static bool g_unopenable_from_memory = false;

void elf_bind_unopenable_from_memory(bool on) { g_unopenable_from_memory = on; }

static bool starts_with_elf(int32_t pid, const MapEntry* map) {
  if ((map->flags & MAP_READ) == 0) return false;
  MemorySource* source = remote_memory_create(pid, map->start, map->end - map->start);
  const bool elf = source != nullptr && elf_is_elf64(source);
  memory_source_release(source);
  return elf;
}

// Inaccessible space that a loader leaves between the segments of one image: glibc's padding maps
// of the file, bionic's anonymous reservation.
static bool loader_padding(const MapEntry* map, const char* name) {
  return (map->flags & (MAP_READ | MAP_WRITE | MAP_EXEC)) == 0 &&
         (map->name == nullptr || map->name[0] == '\0' || strcmp(map->name, name) == 0);
}

// How many padding maps may lie between two segments of an image: a loader leaves one, or none.
static constexpr int MAX_PADDING_MAPS = 4;
// How many maps after the map may still belong to its image: an image has a few segments.
static constexpr int MAX_IMAGE_MAPS = 32;

// The read-only map of the map's file just before it (past the loader's padding) that holds the
// ELF header, as for a file's later segment; null when there is none.
static const MapEntry* header_map_before(const MapEntry* map, int32_t pid) {
  const MapEntry* prev = map->prev;
  for (int i = 0; i < MAX_PADDING_MAPS && prev != nullptr && loader_padding(prev, map->name); ++i) {
    prev = prev->prev;
  }
  if (prev == nullptr || prev->flags != MAP_READ || prev->offset >= map->offset ||
      prev->name == nullptr || strcmp(prev->name, map->name) != 0 || !starts_with_elf(pid, prev)) {
    return nullptr;
  }
  return prev;
}

// The process's memory from the map that holds the ELF header (the map itself, or the header map
// before it) to the end of the last map of the same file after it, and where the map lies in that
// ELF; null when neither map starts with the header.
static MemorySource* mapped_image_source(MapEntry* map, int32_t pid, uint64_t* start) {
  const MapEntry* header = starts_with_elf(pid, map) ? map : header_map_before(map, pid);
  if (header == nullptr) return nullptr;
  const MapEntry* last = map;
  const MapEntry* next = map->next;
  for (int i = 0; i < MAX_IMAGE_MAPS && next != nullptr && next->start >= last->end; ++i) {
    if (next->name != nullptr && strcmp(next->name, map->name) == 0) {
      last = next;
    } else if (!loader_padding(next, map->name)) {
      break;
    }
    next = next->next;
  }
  MemorySource* source = remote_memory_create(pid, header->start, last->end - header->start);
  if (source == nullptr) return nullptr;
  map->elf_offset = map->offset - header->offset;
  map->elf_start_offset = header->offset;
  *start = header->start;
  return source;
}

// The binding of an image in source, loaded as it lies in a file, or (mapped) as the loader mapped
// it at start in the process; null when it cannot be loaded (the source is released then).
static ElfBinding* bind_image(MemorySource* source, int32_t pid, bool mapped, uint64_t start) {
  ElfBinding* binding = static_cast<ElfBinding*>(calloc(1, sizeof(ElfBinding)));
  if (binding == nullptr) {
    memory_source_release(source);
    return nullptr;
  }
  static uint64_t last_lookup_key = 0;
  binding->pid = pid;
  binding->source = source;
  binding->lookup_key = ++last_lookup_key;
  const StatusCode status =
      mapped ? elf_image_load_mapped(&binding->image, pid, source, start, &binding->load_bias)
             : elf_image_load(&binding->image, pid, source, &binding->load_bias);
  if (status != STATUS_OK) {
    memory_source_release(source);
    free(binding);
    return nullptr;
  }
  return binding;
}

ElfBinding* elf_bind_map(MapEntry* map, int32_t pid) {
  if (map->elf != nullptr) return map->elf;
  if (map->elf_tried) return nullptr;
  map->elf_tried = 1;
  if (map->end <= map->start || (map->flags & MAP_DEVICE) != 0) return nullptr;

  MemorySource* source = nullptr;
  bool unopenable = false;
  if (map->name != nullptr && map->name[0] != '\0') source = open_file_source(map, &unopenable);
  if (source == nullptr && unopenable && g_unopenable_from_memory) {
    uint64_t start = 0;
    MemorySource* mapped = mapped_image_source(map, pid, &start);
    if (mapped != nullptr) {
      map->elf = bind_image(mapped, pid, true, start);
      if (map->elf != nullptr) return map->elf;
      map->elf_offset = 0;
      map->elf_start_offset = 0;
    }
  }
  if (source == nullptr) {
    if ((map->flags & MAP_READ) == 0) return nullptr;
    source = remote_memory_create(pid, map->start, map->end - map->start);
    if (source == nullptr) return nullptr;
  }
  map->elf = bind_image(source, pid, false, 0);
  return map->elf;
}

uint64_t elf_map_relative_pc(MapEntry* map, uint64_t pc, int32_t pid) {
  const ElfBinding* binding = elf_bind_map(map, pid);
  uint64_t bias = binding != nullptr ? binding->load_bias : 0;
  return pc - map->start + map->elf_offset + bias;
}
