// The record after the tombstone header: section order, the crashed thread's head, its signal,
// the abort message and its registers.
#include "record/record.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include "common/bytes.h"
#include "elf/elf.h"
#include "memory/memory.h"
#include "output/output.h"
#include "record/record_text.h"
#include "record/extensions.h"

struct NamedValue {
  int32_t value;
  const char* name;
};

static constexpr NamedValue SIGNAL_NAMES[] = {
    {SIGNAL_ILL, "SIGILL"}, {SIGNAL_TRAP, "SIGTRAP"}, {SIGNAL_ABRT, "SIGABRT"},
    {SIGNAL_BUS, "SIGBUS"}, {SIGNAL_FPE, "SIGFPE"},   {SIGNAL_SEGV, "SIGSEGV"},
    {SIGNAL_STKFLT, "SIGSTKFLT"}, {SIGNAL_SYS, "SIGSYS"},
};

static constexpr const char* ILL_CODES[] = {"ILL_ILLOPC", "ILL_ILLOPN", "ILL_ILLADR", "ILL_ILLTRP",
                                            "ILL_PRVOPC", "ILL_PRVREG", "ILL_COPROC", "ILL_BADSTK"};
static constexpr const char* TRAP_CODES[] = {"TRAP_BRKPT", "TRAP_TRACE", "TRAP_BRANCH",
                                             "TRAP_HWBKPT"};
static constexpr const char* BUS_CODES[] = {"BUS_ADRALN", "BUS_ADRERR", "BUS_OBJERR",
                                            "BUS_MCEERR_AR", "BUS_MCEERR_AO"};
static constexpr const char* FPE_CODES[] = {"FPE_INTDIV", "FPE_INTOVF", "FPE_FLTDIV", "FPE_FLTOVF",
                                            "FPE_FLTUND", "FPE_FLTRES", "FPE_FLTINV", "FPE_FLTSUB"};
static constexpr const char* SEGV_CODES[] = {"SEGV_MAPERR", "SEGV_ACCERR", "SEGV_BNDERR",
                                             "SEGV_PKUERR"};
static constexpr const char* SYS_CODES[] = {"SYS_SECCOMP"};

struct SignalCodes {
  int32_t signo;
  const char* const* names;  // names[0] is si_code 1
  int32_t count;
};

template <size_t N>
static constexpr SignalCodes codes_of(int32_t signo, const char* const (&names)[N]) {
  return SignalCodes{signo, names, static_cast<int32_t>(N)};
}

static constexpr SignalCodes SIGNAL_CODES[] = {
    codes_of(SIGNAL_ILL, ILL_CODES), codes_of(SIGNAL_TRAP, TRAP_CODES),
    codes_of(SIGNAL_BUS, BUS_CODES), codes_of(SIGNAL_FPE, FPE_CODES),
    codes_of(SIGNAL_SEGV, SEGV_CODES), codes_of(SIGNAL_SYS, SYS_CODES),
};

static constexpr NamedValue PTRACE_EVENT_NAMES[] = {
    {1, "PTRACE_EVENT_FORK"},       {2, "PTRACE_EVENT_VFORK"},   {3, "PTRACE_EVENT_CLONE"},
    {4, "PTRACE_EVENT_EXEC"},       {5, "PTRACE_EVENT_VFORK_DONE"}, {6, "PTRACE_EVENT_EXIT"},
    {7, "PTRACE_EVENT_SECCOMP"},    {128, "PTRACE_EVENT_STOP"},
};

static constexpr NamedValue GENERIC_CODE_NAMES[] = {
    {-7, "SI_DETHREAD"}, {-6, "SI_TKILL"}, {-5, "SI_SIGIO"}, {-4, "SI_ASYNCIO"}, {-3, "SI_MESGQ"},
    {-2, "SI_TIMER"},    {-1, "SI_QUEUE"}, {0, "SI_USER"},   {128, "SI_KERNEL"},
};

template <size_t N>
static const char* find_name(const NamedValue (&table)[N], int32_t value) {
  for (const NamedValue& entry : table) {
    if (entry.value == value) return entry.name;
  }
  return nullptr;
}

static const char* signal_name(int32_t signo) {
  const char* name = find_name(SIGNAL_NAMES, signo);
  return name != nullptr ? name : "?";
}

static const char* signal_code_name(int32_t signo, int32_t code) {
  for (const SignalCodes& codes : SIGNAL_CODES) {
    if (codes.signo == signo && code >= 1 && code <= codes.count) return codes.names[code - 1];
  }
  if (signo == SIGNAL_TRAP && (code & 0xff) == SIGNAL_TRAP) {
    const char* event = find_name(PTRACE_EVENT_NAMES, (code >> 8) & 0xff);
    if (event != nullptr) return event;
  }
  const char* name = find_name(GENERIC_CODE_NAMES, code);
  return name != nullptr ? name : "?";
}

StatusCode write_thread_head(int32_t pid, int32_t tid, const char* name, int fd,
                             const char* process_name) {
  char text[1024];
  LineBuffer line;
  line_init(&line, text, sizeof text);
  line_append_bytes(&line, "pid: ", 5);
  line_append_int(&line, pid);
  line_append_bytes(&line, ", tid: ", 7);
  line_append_int(&line, tid);
  line_append_bytes(&line, ", name: ", 8);
  line_append_text(&line, name != nullptr ? name : "(null)");
  line_append_bytes(&line, "  >>> ", 6);
  line_append_text(&line, process_name != nullptr ? process_name : "(null)");
  line_append_bytes(&line, " <<<", 4);
  line_end(&line);
  return write_all(fd, line.data, line.length);
}

StatusCode write_signal_line(const ProcessSnapshot* snapshot, int fd) {
  const SignalInfo* signal = &snapshot->signal;
  const int32_t signo = signal->signo;
  const int32_t code = signal->code;
  const uint64_t address = signal->fault_address;

  char sender[64] = "";
  if (code <= 0 && signal->sender_pid != 0 && signal->sender_pid != snapshot->pid) {
    snprintf(sender, sizeof sender, " from pid %d, uid %d", signal->sender_pid,
             static_cast<int32_t>(signal->sender_uid));
  }

  // Pointers are written the way bionic's "%p" writes them, "0x0" included, whatever the libc.
  char fault[64];
  if (!signal->has_fault_address) {
    snprintf(fault, sizeof fault, "--------");
  } else if (signo == SIGNAL_ILL) {
    uint8_t insn[4] = {};
    remote_read(snapshot_read_pid(snapshot), address, insn, sizeof insn);
    snprintf(fault, sizeof fault, "0x%lx (*pc=%#08x)", static_cast<unsigned long>(address),
             load_le32(insn));
  } else {
    snprintf(fault, sizeof fault, "0x%lx", static_cast<unsigned long>(address));
  }

  return write_libc_fmt(fd, "signal %d (%s), code %d (%s%s), fault addr %s\n", signo,
                        signal_name(signo), code, signal_code_name(signo, code), sender, fault);
}

// The abort message block of bionic from API level 29: a named anonymous mapping.
static constexpr const char ABORT_MAP_NAME[] = "[anon:abort message]";
static constexpr uint64_t ABORT_MAGIC_1 = 0xb18e40886ac388f0ULL;
static constexpr uint64_t ABORT_MAGIC_2 = 0xc6dfba755a1de0b5ULL;
// Before API level 29: a pointer to a pointer to the block, exported by libc.
static constexpr const char LEGACY_LIBC_PATH[] = "/system/lib64/libc.so";
static constexpr const char ABORT_POINTER_SYMBOL[] = "__abort_message_ptr";
static constexpr uint64_t MAX_ABORT_TEXT = 256;

static bool read_u64(int32_t pid, uint64_t address, uint64_t* value) {
  uint8_t bytes[8];
  if (remote_read_fully(pid, address, bytes, sizeof bytes) != STATUS_OK) return false;
  *value = load_le64(bytes);
  return true;
}

// Finds the block of the mapping form: text address and length.
static bool find_abort_mapping(const ProcessSnapshot* snapshot, uint64_t* text, uint64_t* length) {
  if (snapshot->maps == nullptr) return false;
  const int32_t pid = snapshot_read_pid(snapshot);
  for (const MapEntry* map = snapshot->maps->first; map != nullptr; map = map->next) {
    if (map->name == nullptr || strcmp(map->name, ABORT_MAP_NAME) != 0) continue;
    if (map->flags != (MAP_READ | MAP_WRITE)) continue;
    uint64_t magic;
    if (!read_u64(pid, map->start, &magic) || magic != ABORT_MAGIC_1) continue;
    if (!read_u64(pid, map->start + 8, &magic) || magic != ABORT_MAGIC_2) continue;
    uint64_t size;
    if (!read_u64(pid, map->start + 16, &size) || size < 26) return false;
    *length = size - 25 < MAX_ABORT_TEXT ? size - 25 : MAX_ABORT_TEXT;
    *text = map->start + 24;
    return true;
  }
  return false;
}

static bool find_abort_legacy(const ProcessSnapshot* snapshot, uint64_t* text, uint64_t* length) {
  if (snapshot->maps == nullptr) return false;
  const int32_t pid = snapshot_read_pid(snapshot);
  MapEntry* libc = nullptr;
  for (MapEntry* map = snapshot->maps->first; map != nullptr; map = map->next) {
    if (map->name != nullptr && strcmp(map->name, LEGACY_LIBC_PATH) == 0) {
      libc = map;
      break;
    }
  }
  if (libc == nullptr) return false;
  ElfBinding* binding = elf_bind_map(libc, pid);
  if (binding == nullptr || binding->image == nullptr) return false;
  uint64_t value;
  if (elf_image_find_symbol(binding->image, ABORT_POINTER_SYMBOL, &value) != STATUS_OK) return false;
  // The inverse of elf_map_relative_pc; wrapping arithmetic as the addresses themselves.
  const uint64_t address = value - binding->load_bias + libc->start - libc->elf_offset;
  if (address == 0) return false;
  uint64_t pointer, block, size;
  if (!read_u64(pid, address, &pointer) || pointer == 0) return false;
  if (!read_u64(pid, pointer, &block) || block == 0) return false;
  if (!read_u64(pid, block, &size) || size < 10) return false;
  if (!checked_add(block, 8, text)) return false;
  *length = size - 9 < MAX_ABORT_TEXT ? size - 9 : MAX_ABORT_TEXT;
  return true;
}

StatusCode write_abort_message(const ProcessSnapshot* snapshot, int fd, int32_t api_level) {
  char message[MAX_ABORT_TEXT + 1] = {};
  uint64_t text = 0, length = 0;
  const bool found = api_level >= 29 ? find_abort_mapping(snapshot, &text, &length)
                                     : find_abort_legacy(snapshot, &text, &length);
  if (!found) return STATUS_OK;
  if (remote_read_fully(snapshot_read_pid(snapshot), text, message, length) != STATUS_OK) {
    return STATUS_OK;
  }
  for (char* c = message; *c != '\0'; ++c) {
    if (*c != ' ' && isspace(static_cast<unsigned char>(*c))) *c = ' ';
  }
  // Room for every byte of the text as an escape: the message is never cut.
  char line_text[sizeof "Abort message: ''\n" + 4 * MAX_ABORT_TEXT];
  LineBuffer line;
  line_init(&line, line_text, sizeof line_text);
  line_append(&line, "Abort message: '");
  line_append_text(&line, message);
  line_append(&line, "'");
  line_end(&line);
  return write_all(fd, line.data, line.length);
}

StatusCode write_registers(const RegisterSet* regs, int fd) {
  const uint64_t* r = regs->r;
  return write_libc_fmt(
      fd,
      "    x0  %016lx  x1  %016lx  x2  %016lx  x3  %016lx\n"
      "    x4  %016lx  x5  %016lx  x6  %016lx  x7  %016lx\n"
      "    x8  %016lx  x9  %016lx  x10 %016lx  x11 %016lx\n"
      "    x12 %016lx  x13 %016lx  x14 %016lx  x15 %016lx\n"
      "    x16 %016lx  x17 %016lx  x18 %016lx  x19 %016lx\n"
      "    x20 %016lx  x21 %016lx  x22 %016lx  x23 %016lx\n"
      "    x24 %016lx  x25 %016lx  x26 %016lx  x27 %016lx\n"
      "    x28 %016lx  x29 %016lx\n"
      "    sp  %016lx  lr  %016lx  pc  %016lx\n\n",
      r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8], r[9], r[10], r[11], r[12], r[13],
      r[14], r[15], r[16], r[17], r[18], r[19], r[20], r[21], r[22], r[23], r[24], r[25], r[26],
      r[27], r[28], r[29], r[REG_SP], r[REG_LR], r[REG_PC]);
}

void read_stack_ahead(const ProcessSnapshot* snapshot, uint64_t sp) {
  constexpr uint64_t BELOW_SP = 256;
  const MapEntry* map = find_map(snapshot->maps, sp);
  if (map == nullptr || (map->flags & MAP_READ) == 0) return;
  const uint64_t start = sp - map->start >= BELOW_SP ? sp - BELOW_SP : map->start;
  remote_window_load(snapshot_read_pid(snapshot), start, map->end - start);
}

FrameList* unwind_thread_of(const ProcessSnapshot* snapshot, const RegisterSet* regs,
                            const RecordOptions* options) {
  const UnwindOptions unwind = {snapshot_read_pid(snapshot), snapshot->maps, snapshot->pac_mask,
                                options->spare.frame_records ? uint32_t{UNWIND_FRAME_RECORDS} : 0u};
  read_stack_ahead(snapshot, regs->r[REG_SP]);
  return unwind_thread(&unwind, regs);
}

// Each section reaches the file as soon as it is complete (output_flush), so that a dumper killed
// at any moment leaves the sections before the one it was writing.
static StatusCode end_section(int fd, StatusCode written) {
  return written != STATUS_OK ? written : output_flush(fd);
}

StatusCode write_record(ProcessSnapshot* snapshot, int fd, const RecordOptions* options) {
  ThreadRecord* crashed = nullptr;
  for (ThreadRecord* thread = snapshot->threads; thread != nullptr; thread = thread->next) {
    if (thread->tid == snapshot->crashed_tid) {
      crashed = thread;
      break;
    }
  }

  if (crashed != nullptr) {
    RETURN_IF_FAILED(write_thread_head(crashed->pid, crashed->tid, crashed->name, fd,
                                       snapshot->process_name));
    RETURN_IF_FAILED(write_signal_line(snapshot, fd));
    if (options->spare.cause_line) RETURN_IF_FAILED(write_cause_line(snapshot, &crashed->regs, fd));
    RETURN_IF_FAILED(end_section(fd, write_abort_message(snapshot, fd, options->api_level)));
    if (crashed->state == THREAD_READY) {
      RETURN_IF_FAILED(end_section(fd, write_registers(&crashed->regs, fd)));
      crashed->frames = unwind_thread_of(snapshot, &crashed->regs, options);
      if (crashed->frames != nullptr) {
        RETURN_IF_FAILED(end_section(
            fd, write_backtrace(crashed->frames, fd, &snapshot->signal, options->dump_elf_hash)));
        RETURN_IF_FAILED(end_section(fd, write_stack(crashed->frames, fd)));
      }
    }
    if (options->dump_map != 0) {
      RETURN_IF_FAILED(end_section(fd, write_memory_map(snapshot->maps, fd)));
    }
    char proc_dir[PROC_DIR_SIZE];
    snapshot_proc_path(snapshot, "", proc_dir, sizeof proc_dir);
    if (options->dump_fds != 0) RETURN_IF_FAILED(end_section(fd, write_open_files_in(proc_dir, fd)));
    RETURN_IF_FAILED(end_section(fd, write_memory_info_in(proc_dir, fd)));
  }
  if (options->dump_all_threads != 0) {
    RETURN_IF_FAILED(end_section(fd, write_other_threads(snapshot, fd, options)));
  }
  return STATUS_OK;
}
