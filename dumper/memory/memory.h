// Byte sources (heap buffer, mapped file region, crashed process) and raw reads of the crashed process.
#pragma once

#include <stdint.h>
#include <stddef.h>

#include "common/status.h"

struct MemorySource;

struct MemorySourceOps {
  // Releases the kind's state and what it owns; sets source->state to null. Does not free the source.
  void (*destroy)(MemorySource* source);
  // Copies up to length bytes at offset; returns the count copied (short = the space ends there).
  uint64_t (*read)(void* state, uint64_t offset, void* destination, uint64_t length);
};

struct MemorySource {
  void* state;
  const MemorySourceOps* ops;
};

struct BufferMemory {
  uint8_t* data;  // owned (malloc)
  uint64_t size;
};

struct FileMemory {
  int fd;               // -1 while none is open
  uint8_t* data;        // first requested byte inside the mapping; null while nothing is mapped
  uint64_t page_delta;  // data - mapping start
  uint64_t size;        // bytes readable from data
};

struct RemoteMemory {
  int pid;
  uint64_t start;  // address that offset 0 stands for
  uint64_t size;
};

extern const MemorySourceOps BUFFER_MEMORY_OPS;
extern const MemorySourceOps FILE_MEMORY_OPS;
extern const MemorySourceOps REMOTE_MEMORY_OPS;

static inline uint64_t memory_read(const MemorySource* source, uint64_t offset, void* destination,
                                   uint64_t length) {
  return source->ops->read(source->state, offset, destination, length);
}
// True only when all length bytes were read.
static inline bool memory_read_exact(const MemorySource* source, uint64_t offset, void* destination,
                                     uint64_t length) {
  return memory_read(source, offset, destination, length) == length;
}

// Constructors return null when an allocation fails. The buffer source takes over data (malloc'd)
// once it is made; when it cannot be made, data stays the caller's to free.
MemorySource* buffer_memory_create(uint8_t* data, uint64_t size);
MemorySource* remote_memory_create(int pid, uint64_t start, uint64_t size);
// A file source with no file yet (fd -1); the caller opens the file, stores fd and maps regions.
MemorySource* file_memory_create(void);
static inline FileMemory* file_memory_state(MemorySource* source) {
  return (FileMemory*)source->state;
}
// destroy + free of the MemorySource record; null is ignored.
void memory_source_release(MemorySource* source);

// Maps size bytes of the file at offset (size all ones: to the end), never past file_size, nor past the
// file's current length (a mapping beyond the end of a file faults on access).
StatusCode file_memory_map(FileMemory* memory, uint64_t size, uint64_t offset, uint64_t file_size);
void file_memory_unmap(FileMemory* memory);

// Reads of the crashed process at absolute addresses; results are byte counts from the start.
uint64_t remote_read(int pid, uint64_t address, void* destination, uint64_t length);
uint64_t remote_read_vm(int pid, uint64_t address, void* destination, uint64_t length);
uint64_t remote_read_ptrace(int pid, uint64_t address, void* destination, uint64_t length);
StatusCode remote_peek_word(int pid, uint64_t address, uint64_t* word);

// One piece of a scattered read of the crashed process.
struct RemoteSpan {
  uint64_t address;
  void* destination;
  uint64_t length;
  uint64_t read;  // set by remote_read_spans: the bytes read from the span's start
};
// Reads each span as remote_read would read it on its own, but many spans in one system call
// once process_vm_readv is the method settled on (a call takes whole spans only: a span it
// cannot read whole is read on its own, and the call goes on after it). Settles nothing itself
// beyond what those reads of their own settle.
void remote_read_spans(int pid, RemoteSpan* spans, size_t count);
// 0 when all length bytes were read, else STATUS_NO_DATA.
StatusCode remote_read_fully(int pid, uint64_t address, void* destination, uint64_t length);

// Reads a NUL-terminated string byte by byte through a source, at most min(buffer_size, max_length)
// bytes. 0 once the NUL is stored; STATUS_NO_DATA on an unreadable byte; STATUS_NO_SPACE without a NUL.
StatusCode memory_read_string(const MemorySource* source, uint64_t offset, char* buffer,
                              uint64_t buffer_size, uint64_t max_length);

// The read method that remote_read settled on; none until a read yields at least one byte.
enum RemoteReadMethod : int {
  REMOTE_METHOD_NONE = 0,
  REMOTE_METHOD_VM = 1,
  REMOTE_METHOD_PTRACE = 2,
};
RemoteReadMethod remote_read_method(void);
// Tests only: forget the remembered method so that the next read decides again.
void remote_read_reset_method_for_testing(void);

// A span of the crashed process read once ahead: the crashed thread's stack, which its unwind and
// the stack section would otherwise read in a couple of hundred small pieces. A later remote_read
// of that pid that lies wholly inside what was read is copied from it; every other read goes to the
// process as before. The process stays stopped for the whole run, so the copy stays true. Holds at
// most REMOTE_WINDOW_SIZE bytes (a static buffer); a load replaces the one before. Returns the
// bytes held (0: none, every read goes to the process). The load reads by the method settled on
// (process_vm_readv while none is) and settles none; a read served from the window settles
// process_vm_readv, as that read itself would have.
enum : uint64_t { REMOTE_WINDOW_SIZE = 64 * 1024 };
uint64_t remote_window_load(int pid, uint64_t address, uint64_t length);
void remote_window_drop(void);
