// DWARF call-frame information: section readers, CIE/FDE parsing, FDE lookup, the CFA program.
#pragma once

#include <stdint.h>

#include "common/status.h"
#include "memory/cursor.h"
#include "memory/memory.h"
#include "snapshot/snapshot.h"

enum CfiSectionKind : int32_t {
  CFI_DEBUG_FRAME = 0,   // .debug_frame, linear walk
  CFI_EH_FRAME = 1,      // .eh_frame, linear walk
  CFI_EH_FRAME_HDR = 2,  // .eh_frame_hdr binary search table over .eh_frame
};

struct CieInfo {
  uint64_t offset;  // cache key: offset of the length field
  uint8_t fde_encoding;
  uint8_t segment_size;
  uint8_t address_size;
  char augmentation[8];
  uint64_t instructions_start;
  uint64_t instructions_end;
  uint64_t code_align;
  int64_t data_align;
  uint64_t return_address_register;
  // ordered-cache links
  CieInfo* left;
  CieInfo* right;
  CieInfo* parent;
  int32_t colour;  // 1 red, 0 black
};

struct FdeInfo {
  uint64_t instructions_start;
  uint64_t instructions_end;
  uint64_t pc_begin;
  uint64_t pc_end;  // exclusive
  CieInfo* cie;
};

struct CfiReader {
  CfiSectionKind kind;
  int32_t pid;
  uint64_t pc_bias;
  uint64_t hdr_bias;
  CieInfo* cie_cache;
  const MemorySource* source;
  uint64_t section_start;  // also the base of data-relative values
  uint64_t entries_start;  // the first entry; for CFI_EH_FRAME_HDR the first table entry
  uint64_t section_end;
  uint64_t fde_count;
  uint8_t table_encoding;
  uint64_t table_entry_size;
  // Names this reader's rows among the remembered ones (unique in the run); 0: never remembered.
  uint64_t rows_key;
};

// On any failure *out receives null.
void cfi_reader_create(CfiReader** out, const MemorySource* source, int32_t pid, uint64_t pc_bias,
                       uint64_t hdr_bias, uint64_t start, uint64_t size, CfiSectionKind kind);
// Frees the reader and its CIE cache (not the source); null is ignored.
void cfi_reader_free(CfiReader* reader);

// What pc- and data-relative encoded values are relative to. CFI_NO_BASE: that application has no
// base here (STATUS_NO_BASE).
enum : uint64_t { CFI_NO_BASE = ~0ull };
struct EncodedBases {
  uint64_t pcrel;
  uint64_t datarel;
};
// A DW_EH_PE-encoded value at the cursor. Null bases: only absolute values can be read. *out is 0
// unless the read succeeds.
StatusCode cfi_read_encoded(ByteCursor* cursor, uint8_t encoding, const EncodedBases* bases,
                            uint64_t* out);

// The cached or newly parsed CIE at offset. A CIE that does not parse is not cached.
StatusCode cfi_get_cie(CfiReader* reader, uint64_t offset, CieInfo** out);
// Parses the entry at *offset; *offset receives the next entry's offset (the section end when not
// even the entry's length can be read). 0 when it is an FDE covering pc; STATUS_NOT_FOUND for a CIE,
// the terminator or an FDE of other code; the reason it cannot be used otherwise.
StatusCode cfi_parse_entry(CfiReader* reader, uint64_t* offset, uint64_t pc, FdeInfo* out);
// The FDE covering pc. STATUS_NOT_FOUND when no entry covers it; the reason when the search could not
// go on (an unreadable table entry, a section whose entries cannot be walked to its end). The
// entries a walk of a section passes are charged to the run's call-frame budget.
StatusCode cfi_find_fde(CfiReader* reader, uint64_t pc, FdeInfo* out);

// Register rules of one row of the CFA table. Only the CFA and DWARF registers 0..32 are kept: rules
// for higher numbers (vector registers) are accepted by the program and never applied.
enum RuleKind : uint8_t {
  RULE_SAME = 0,  // also the state of every rule in a new row
  RULE_UNDEFINED = 1,
  RULE_OFFSET = 2,          // the caller's value is at CFA + offset
  RULE_VAL_OFFSET = 3,      // the caller's value is CFA + offset
  RULE_REGISTER = 4,        // the caller's value is reg's; the CFA rule: CFA = reg + offset
  RULE_EXPRESSION = 5,      // the caller's value is at the address the expression yields
  RULE_VAL_EXPRESSION = 6,  // the caller's value (or the CFA) is what the expression yields
};

// Each kind uses the fields its comment above names; offsets are two's complement, sums wrap.
struct RegRule {
  uint8_t kind;  // RuleKind
  uint64_t reg;
  uint64_t offset;
  uint64_t expression_start;  // the expression is [expression_start, expression_end) of the source
  uint64_t expression_end;
};

enum : uint64_t {
  CFI_UNWOUND_REGISTERS = 33,   // x0..x30, sp, pc
  CFI_MAX_REGISTER = 65534,     // highest register number a program may name
  CFI_MAX_REMEMBER_DEPTH = 128, // remembered states; compilers nest one or two
  CFI_EXPRESSION_STACK = 64,
  CFI_EXPRESSION_MAX_OPS = 1001,
  // Instructions one step may run. Real programs run a few dozen; the bound keeps a lying entry
  // length over a large process-memory image from turning one step into millions of reads.
  CFI_PROGRAM_MAX_OPS = 1u << 20,
};

struct CfiRow {
  RegRule cfa;  // RULE_REGISTER or RULE_VAL_EXPRESSION once defined
  RegRule regs[CFI_UNWOUND_REGISTERS];
  int32_t ra_signed;  // AArch64: the return address carries a pointer-authentication code
};

// Runs the CIE's initial instructions and the FDE's instructions up to pc into *row.
// 0, or STATUS_NOT_FOUND for any failure of the program (*row is then unspecified). The
// instructions run are charged to the run's call-frame budget (common/budget.h); once it is spent
// a program that needs more fails.
StatusCode cfi_run_program(CfiReader* reader, const FdeInfo* fde, uint64_t pc, CfiRow* row);

// The row of the CFA table at pc (the FDE that covers it, its program run up to pc) and the CIE's
// return-address register: what cfi_find_fde and cfi_run_program give, remembered for the last
// CFI_REMEMBERED_ROWS pcs of any reader, so that the frames of a recursion pay for their
// function's program once. STATUS_NOT_FOUND when no FDE covers pc or its program fails.
enum : int { CFI_REMEMBERED_ROWS = 64 };
StatusCode cfi_row_at(CfiReader* reader, uint64_t pc, CfiRow* row, uint64_t* ra_register);

// One unwind step with this reader: regs become the caller's (sp = CFA, pc = return address).
// pc is the lookup pc (an ELF virtual address); pac_mask as for pac_strip, applied to a signed
// return address. *finished = 1 when the new pc is 0.
StatusCode cfi_step(CfiReader* reader, RegisterSet* regs, uint64_t pc, uint64_t pac_mask,
                    int32_t* finished);
// DWARF expression in [start, end) of the reader's source. initial: null for none. Its operations
// are charged to the run's call-frame budget.
StatusCode cfi_eval_expression(CfiReader* reader, const RegisterSet* before, uint64_t start,
                               uint64_t end, const uint64_t* initial, uint64_t* result);

// Return addresses signed with pointer authentication carry a PAC in their top bits: the address
// without it. mask: the PAC bits of the crashed process as the kernel gives them; 0 when it gives
// none, which keeps the user address bits below bit 48.
uint64_t pac_strip(uint64_t address, uint64_t mask);
