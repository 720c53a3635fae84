// The stopped crashed process: its threads with names and registers, and its memory maps.
#pragma once

#include <stdint.h>
#include <stddef.h>

#include "common/status.h"

// x0..x30, sp, pc, pstate; the index equals the DWARF register number for 0..32.
enum : int {
  REG_LR = 30,
  REG_SP = 31,
  REG_PC = 32,
  REG_PSTATE = 33,
  REG_COUNT = 34,
};
struct RegisterSet {
  uint64_t r[REG_COUNT];
};

enum ThreadState : int32_t {
  THREAD_READY = 0,          // attached and stopped; registers valid
  THREAD_REGS_FAILED = 2,    // registers could not be read
  THREAD_ATTACH_FAILED = 3,  // PTRACE_ATTACH failed
  THREAD_WAIT_FAILED = 4,    // attached, but the stop never came; detached again
};

struct FrameList;
struct ElfBinding;

struct ThreadRecord {
  int32_t state;  // ThreadState
  int32_t pid;
  int32_t tid;
  const char* name;  // owned copy of /proc/TID/comm, or the constant "unknown"; null before the names step
  RegisterSet regs;
  FrameList* frames;  // set by the record writer for the crashed thread
  ThreadRecord* next;
  ThreadRecord* prev;
};

enum : uint16_t {
  MAP_READ = 0x0001,
  MAP_WRITE = 0x0002,
  MAP_EXEC = 0x0004,
  MAP_DEVICE = 0x8000,  // "/dev/..." other than "/dev/ashmem/...": never read, never unwound through
};

struct MapEntry {
  uint64_t start;
  uint64_t end;  // exclusive
  uint64_t offset;
  uint16_t flags;
  char* name;  // trimmed path or pseudo-name; null when the line has none
  // ELF binding, filled lazily by the elf subsystem.
  ElfBinding* elf;
  int32_t elf_tried;
  uint64_t elf_offset;
  uint64_t elf_start_offset;
  MapEntry* next;
  MapEntry* prev;
};

struct MapBlock;

struct MapList {
  MapEntry* first;
  MapEntry* last;
  int32_t pid;
  // Set by the maps load when the entries are sorted and apart, as the kernel lists them: every
  // entry in list order, for a binary search. find_map walks the list when it is absent or no
  // longer holds the list's first and last entry.
  MapEntry** index;
  uint64_t index_count;
  MapBlock* blocks;  // where the loaded entries, names and index live
};

enum : size_t { PROC_DIR_SIZE = 48 };

// Signal numbers and si_code values of the arm64 kernel. Named here rather than taken from the C
// library's headers, which the dumper's host builds read from other libcs.
enum : int32_t {
  SIGNAL_ILL = 4,
  SIGNAL_TRAP = 5,
  SIGNAL_ABRT = 6,
  SIGNAL_BUS = 7,
  SIGNAL_FPE = 8,
  SIGNAL_SEGV = 11,
  SIGNAL_STKFLT = 16,
  SIGNAL_SYS = 31,
};
enum : int32_t {
  CODE_SI_USER = 0,
  CODE_SI_QUEUE = -1,
  CODE_SI_TKILL = -6,
};

// The fields of the crashed thread's siginfo_t that the tombstone shows.
struct SignalInfo {
  int32_t signo;
  int32_t code;
  // A fault signal that the kernel raised (not one that a process sent) carries the address of the
  // fault; fault_address holds si_addr whatever the signal.
  bool has_fault_address;
  uint64_t fault_address;
  // si_pid and si_uid, the same bytes as si_addr: the sender of a signal sent by a process.
  int32_t sender_pid;
  uint32_t sender_uid;
};

struct ProcessSnapshot {
  int32_t pid;
  // Where the process's own /proc files and its memory are read: normally the pid and "/proc/PID".
  // Once the thread-group leader has exited, /proc/PID shows an empty maps, smaps, cmdline and fd
  // and no memory sizes, and no memory can be read through the pid; then the crashed thread's
  // "/proc/PID/task/TID" and its tid stand for the process.
  int32_t read_pid;
  char proc_dir[PROC_DIR_SIZE];
  const char* process_name;
  int32_t crashed_tid;
  const uint8_t* ucontext;  // points into the crash context block (arm64 ucontext_t bytes)
  SignalInfo signal;        // the crash context's siginfo_t
  ThreadRecord* threads;    // in /proc/PID/task order
  ThreadRecord* threads_last;
  uint64_t thread_count;
  MapList* maps;  // null when the list could not be allocated
  // Pointer-authentication bits of code addresses (the kernel's NT_ARM_PAC_MASK instruction mask for
  // the crashed process), 0 when the kernel gives none. The record hands it to the unwinder.
  uint64_t pac_mask;
};

// Byte offsets inside the arm64 ucontext_t and siginfo_t as the kernel lays them out.
enum : size_t {
  UCONTEXT_SIZE = 4560,
  UCONTEXT_REGS_OFFSET = 184,  // x0..x30, then sp (432), pc (440), pstate (448)
  UCONTEXT_SP_OFFSET = 432,
  UCONTEXT_PC_OFFSET = 440,
  SIGINFO_SIZE = 128,
  SIGINFO_SIGNO_OFFSET = 0,
  SIGINFO_CODE_OFFSET = 8,
  SIGINFO_ADDR_OFFSET = 16,  // si_addr, or si_pid (16) and si_uid (20)
};

// The fields of an arm64 siginfo_t (SIGINFO_SIZE bytes; null reads as all zeros).
SignalInfo signal_info_decode(const uint8_t* siginfo);

// Builds the snapshot of the crashed process: allocates it, lists /proc/PID/task, checks the crashed
// thread is there, attaches every thread, reads the process and thread names and the registers.
// Non-zero means the run cannot go on (the caller exits with status 3); failures are logged here.
StatusCode snapshot_build(int32_t pid, int32_t crashed_tid, const uint8_t* ucontext,
                          const uint8_t* siginfo, ProcessSnapshot** out);
// Sets read_pid and proc_dir (see ProcessSnapshot) from pid and crashed_tid.
void snapshot_choose_proc_dir(ProcessSnapshot* snapshot);
// The id that memory reads of the process go to; a snapshot made by hand (read_pid 0) reads by pid.
int32_t snapshot_read_pid(const ProcessSnapshot* snapshot);
// "PROC_DIR/file" into out, e.g. "/proc/PID/smaps" (proc_dir, or "/proc/PID" while it is empty);
// the directory itself for an empty file name.
void snapshot_proc_path(const ProcessSnapshot* snapshot, const char* file, char* out, size_t size);
// Reads the maps file of snapshot->proc_dir into snapshot->maps. Failures are logged; what was read
// stays.
void snapshot_load_maps(ProcessSnapshot* snapshot);
// PTRACE_DETACH of every thread in list order, whatever its state.
void snapshot_detach_all(const ProcessSnapshot* snapshot);

// An empty map list; null when it cannot be allocated.
MapList* map_list_create(int32_t pid);
// Frees a list of map_list_create with what the maps load put into it (the dumper never does).
void map_list_free(MapList* list);
// Appends the maps of a file in the "/proc/PID/maps" format (the part of the maps load that tests
// drive with hand-written lines). Returns 0, or the status to log; what was read stays.
StatusCode map_list_load_path(MapList* list, const char* path);

// First entry with start <= address < end; null for a null list. A binary search over the index.
MapEntry* find_map(const MapList* maps, uint64_t address);

// Text helpers.
// First line of a small text file, trimmed, into out (at most out_size-1 bytes and a NUL).
StatusCode read_small_file(const char* path, char* out, size_t out_size);
// Trims white space at both ends in place; returns the first kept character (null for null).
char* trim_space(char* text);
// A whole string as a decimal int32: optional '-', digits only.
StatusCode parse_int(const char* text, int32_t* out);
