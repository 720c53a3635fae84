// The signal line: the signal and its code by name, the sender of a sent signal, the fault address.
#include <stdio.h>

#include "common/bytes.h"
#include "memory/memory.h"
#include "output/output.h"
#include "record/record.h"

// Turns the signal of a process snapshot into one readable line and writes it to fd. The numbers
// go through constant tables, first for the signal and then for its code, where the tables that
// belong to one signal come before the generic one. A number that no table holds is printed as "?"
// and stops nothing. The sender and the fault address are formatted into local buffers first, so
// that the whole line goes out in a single formatted write.
struct NamedValue {
  int32_t value;
  const char* name;
};

static constexpr NamedValue SIGNAL_NAMES[] = {
    {SIGNAL_ILL, "SIGILL"}, {SIGNAL_TRAP, "SIGTRAP"}, {SIGNAL_ABRT, "SIGABRT"},
    {SIGNAL_BUS, "SIGBUS"}, {SIGNAL_FPE, "SIGFPE"},   {SIGNAL_SEGV, "SIGSEGV"},
    {SIGNAL_STKFLT, "SIGSTKFLT"}, {SIGNAL_SYS, "SIGSYS"},
};

// Position is meaning in this and the following code tables: the entry at index i names si_code i
// + 1, so an entry inserted or moved renames those after it. ILL_CODES[1] is code 2, ILL_ILLOPN.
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

// N comes from the array's own type, so the count cannot drift from the table when a name is
// added.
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
    // The range check keeps the index inside the array and lets other codes fall through: SIGSEGV
    // with code 2 gives names[1], SEGV_ACCERR, while code 128 goes on to the generic table and
    // gives SI_KERNEL.
    if (codes.signo == signo && code >= 1 && code <= codes.count) return codes.names[code - 1];
  }
  // A ptrace event stop carries SIGTRAP (5) in the low byte and the event in the next one: 0x305
  // has event 3, PTRACE_EVENT_CLONE. An event without a name falls through to the generic table.
  if (signo == SIGNAL_TRAP && (code & 0xff) == SIGNAL_TRAP) {
    const char* event = find_name(PTRACE_EVENT_NAMES, (code >> 8) & 0xff);
    if (event != nullptr) return event;
  }
  const char* name = find_name(GENERIC_CODE_NAMES, code);
  return name != nullptr ? name : "?";
}

StatusCode write_signal_line(const ProcessSnapshot* snapshot, int fd) {
  const SignalInfo* signal = &snapshot->signal;
  const int32_t signo = signal->signo;
  const int32_t code = signal->code;
  const uint64_t address = signal->fault_address;

  char sender[64] = "";
  // Codes up to 0 mark a signal sent by a process rather than raised by a fault. A process that
  // signals itself, as abort does, gets no sender text.
  if (code <= 0 && signal->sender_pid != 0 && signal->sender_pid != snapshot->pid) {
    snprintf(sender, sizeof sender, " from pid %d, uid %d", signal->sender_pid,
             static_cast<int32_t>(signal->sender_uid));
  }

  // Pointers are written the way bionic's "%p" writes them, "0x0" included, whatever the libc.
  char fault[64];
  // A flag decides this, not the address, since 0 is a genuine fault address and is printed as
  // 0x0.
  if (!signal->has_fault_address) {
    snprintf(fault, sizeof fault, "--------");
  } else if (signo == SIGNAL_ILL) {
    // Zeroed first because the result of the read is not checked: bytes that could not be fetched
    // show as 0. The width of 8 in "%#08x" includes the prefix, so 0x1234 becomes 0x001234, and 0
    // becomes 00000000 without a prefix.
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
