// The three byte-source kinds, the mapped-file region handling and the bounded string reader.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/bytes.h"
#include "memory/memory.h"

namespace {

// Copy from [data, data + size) at offset; the shared body of the buffer and mapped-file reads.
uint64_t copy_from_bytes(const uint8_t* data, uint64_t size, uint64_t offset, void* destination,
                         uint64_t length) {
  // Null data makes a file source with nothing mapped read as empty. The offset test must come
  // before the subtraction below, which would otherwise wrap.
  if (data == nullptr || offset >= size) return 0;
  uint64_t n = size - offset;
  // A read across the end is cut short: size 10, offset 8 and length 4 copy 2 bytes.
  if (length < n) n = length;
  memcpy(destination, data + offset, n);
  return n;
}

uint64_t buffer_read(void* state, uint64_t offset, void* destination, uint64_t length) {
  const BufferMemory* buffer = static_cast<const BufferMemory*>(state);
  return copy_from_bytes(buffer->data, buffer->size, offset, destination, length);
}

// Frees both the bytes and their record, so both must come from malloc. A source set up by
// cursor_over_held keeps its record inside HeldBytes and must not be destroyed this way.
void buffer_destroy(MemorySource* source) {
  BufferMemory* buffer = static_cast<BufferMemory*>(source->state);
  if (buffer != nullptr) {
    free(buffer->data);
    free(buffer);
  }
  source->state = nullptr;
}

uint64_t file_read(void* state, uint64_t offset, void* destination, uint64_t length) {
  const FileMemory* file = static_cast<const FileMemory*>(state);
  return copy_from_bytes(file->data, file->size, offset, destination, length);
}

void file_destroy(MemorySource* source) {
  FileMemory* file = static_cast<FileMemory*>(source->state);
  if (file != nullptr) {
    // Unmapping needs the record's data, size and page_delta, so it comes before the free. The
    // source also owns fd and closes it unless it is still -1.
    file_memory_unmap(file);
    if (file->fd >= 0) close(file->fd);
    free(file);
  }
  source->state = nullptr;
}

// Turns an offset into an address in the process and cuts the length to the region. With start
// 0x1000 and size 0x100, 16 bytes at offset 0xf8 become 8 bytes at 0x10f8.
uint64_t remote_source_read(void* state, uint64_t offset, void* destination, uint64_t length) {
  const RemoteMemory* remote = static_cast<const RemoteMemory*>(state);
  if (offset >= remote->size) return 0;
  uint64_t address;
  // A region that would run past the top of the address space ends there, as a short read.
  if (!checked_add(remote->start, offset, &address)) return 0;
  uint64_t n = remote->size - offset;
  if (length < n) n = length;
  return remote_read(remote->pid, address, destination, n);
}

void remote_destroy(MemorySource* source) {
  free(source->state);
  source->state = nullptr;
}

// On failure state is not freed; each constructor frees its own record.
MemorySource* source_create(void* state, const MemorySourceOps* ops) {
  MemorySource* source = static_cast<MemorySource*>(malloc(sizeof(MemorySource)));
  if (source == nullptr) return nullptr;
  source->state = state;
  source->ops = ops;
  return source;
}

}  // namespace

const MemorySourceOps BUFFER_MEMORY_OPS = {buffer_destroy, buffer_read};
const MemorySourceOps FILE_MEMORY_OPS = {file_destroy, file_read};
const MemorySourceOps REMOTE_MEMORY_OPS = {remote_destroy, remote_source_read};

MemorySource* buffer_memory_create(uint8_t* data, uint64_t size) {
  BufferMemory* buffer = static_cast<BufferMemory*>(malloc(sizeof(BufferMemory)));
  if (buffer == nullptr) return nullptr;
  buffer->data = data;
  buffer->size = size;
  MemorySource* source = source_create(buffer, &BUFFER_MEMORY_OPS);
  if (source == nullptr) free(buffer);  // data stays the caller's
  return source;
}

MemorySource* remote_memory_create(int pid, uint64_t start, uint64_t size) {
  RemoteMemory* remote = static_cast<RemoteMemory*>(malloc(sizeof(RemoteMemory)));
  if (remote == nullptr) return nullptr;
  remote->pid = pid;
  remote->start = start;
  remote->size = size;
  MemorySource* source = source_create(remote, &REMOTE_MEMORY_OPS);
  if (source == nullptr) free(remote);
  return source;
}

MemorySource* file_memory_create(void) {
  FileMemory* file = static_cast<FileMemory*>(malloc(sizeof(FileMemory)));
  if (file == nullptr) return nullptr;
  // With fd -1 and null data the source can be read (0 bytes), unmapped or released before a file
  // is opened.
  file->fd = -1;
  file->data = nullptr;
  file->page_delta = 0;
  file->size = 0;
  MemorySource* source = source_create(file, &FILE_MEMORY_OPS);
  if (source == nullptr) free(file);
  return source;
}

void memory_source_release(MemorySource* source) {
  if (source == nullptr) return;
  if (source->ops != nullptr && source->state != nullptr) source->ops->destroy(source);
  free(source);
}

StatusCode file_memory_map(FileMemory* memory, uint64_t size, uint64_t offset, uint64_t file_size) {
  // The old region goes first, so pointers into it die even when the new mapping fails, and the
  // source then reads as empty.
  file_memory_unmap(memory);
  // Touching a mapped page past the end of the file raises SIGBUS, so a caller's stale or wrong size
  // is cut down to what the file holds now.
  struct stat st;
  // The size is only ever lowered. If fstat fails or fd is not a regular file, the caller's
  // file_size stands.
  if (memory->fd >= 0 && fstat(memory->fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
      static_cast<uint64_t>(st.st_size) < file_size) {
    file_size = static_cast<uint64_t>(st.st_size);
  }
  // Also turns away an empty file, for which mmap would be asked for zero bytes.
  if (offset >= file_size) return STATUS_RANGE;
  const uint64_t page = static_cast<uint64_t>(getpagesize());
  // mmap takes only page-aligned offsets, so the mapping starts at the page that holds offset.
  // With 4096-byte pages, offset 5000 gives page_start 4096 and page_delta 904.
  const uint64_t page_start = offset - offset % page;
  if (page_start > file_size) return STATUS_RANGE;
  const uint64_t page_delta = offset - page_start;
  uint64_t length;
  // The length counts from page_start: size 100 at offset 5000 needs 1004 bytes. A size of all
  // ones either overflows here or exceeds what remains, and both map to the end of the file.
  if (!checked_add(size, page_delta, &length) || length >= file_size - page_start) {
    length = file_size - page_start;
  }
  errno = 0;
  void* mapping = mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_PRIVATE, memory->fd,
                       static_cast<off_t>(page_start));
  if (mapping == MAP_FAILED) return status_from_errno();
  // data points at the requested byte and size leaves out the bytes before it, so readers never
  // see the page rounding.
  memory->data = static_cast<uint8_t*>(mapping) + page_delta;
  memory->page_delta = page_delta;
  memory->size = length - page_delta;
  return STATUS_OK;
}

void file_memory_unmap(FileMemory* memory) {
  if (memory->data == nullptr) return;
  // Undoes the page rounding, because munmap needs the aligned start and the full length: data -
  // 904 and 100 + 904 bytes in the example above.
  munmap(memory->data - memory->page_delta, static_cast<size_t>(memory->size + memory->page_delta));
  // Null data marks the region as gone, which makes a second unmap do nothing.
  memory->data = nullptr;
  memory->page_delta = 0;
  memory->size = 0;
}

StatusCode memory_read_string(const MemorySource* source, uint64_t offset, char* buffer,
                              uint64_t buffer_size, uint64_t max_length) {
  // With a limit of 0 the loop is skipped, buffer stays untouched and the result is
  // STATUS_NO_SPACE.
  const uint64_t limit = buffer_size < max_length ? buffer_size : max_length;
  for (uint64_t i = 0; i < limit; i++) {
    uint64_t at;
    if (!checked_add(offset, i, &at)) return STATUS_NO_DATA;
    uint8_t byte;
    // Single-byte reads let a string that ends just before unreadable memory still succeed.
    if (memory_read(source, at, &byte, 1) != 1) return STATUS_NO_DATA;
    // Stored before the test so that the NUL lands in buffer too; on failure buffer may hold an
    // unterminated prefix.
    buffer[i] = static_cast<char>(byte);
    if (byte == 0) return STATUS_OK;
  }
  return STATUS_NO_SPACE;
}
