// The CFA program and register recovery.
//
// Programs come from the crashed process's images, so a hostile one must not be able to crash, hang
// or exhaust the dumper: rows hold only what is applied (the CFA and registers 0..32), remembered
// states have a fixed depth, the instructions run are counted (per program and against the run's
// budget), and every operand is read inside the instructions it belongs to.
#include <stdlib.h>
#include <string.h>

#include "cfi/cfi.h"
#include "cfi/cfi_work.h"
#include "cfi/dwarf.h"
#include "common/bytes.h"
#include "common/dlog.h"

uint64_t pac_strip(uint64_t address, uint64_t mask) {
  // Bit 55 selects the kernel half, whose stripped form has the top bits set.
  if (mask == 0) mask = 0xffff000000000000ull;
  return (address >> 55) & 1 ? address | mask : address & ~mask;
}

struct RememberedRow {
  CfiRow row;
  RememberedRow* next;
};

struct Program {
  ByteCursor cursor;      // over the instructions being run (the CIE's, then the FDE's)
  const CieInfo* cie;
  CfiRow* row;            // the current row
  const CfiRow* initial;  // the row after the CIE's instructions (restore reads it)
  RememberedRow* remembered;
  uint64_t depth;
  uint64_t loc;
  // One warning of each kind per program: a hostile one repeats its fault a million times.
  bool warned_restore;
  bool warned_backwards;
};

static StatusCode read_register(Program* p, uint64_t* reg) {
  RETURN_IF_FAILED(cursor_uleb128(&p->cursor, reg));
  return *reg > CFI_MAX_REGISTER ? STATUS_RANGE : STATUS_OK;
}

static RegRule* rule_of(Program* p, uint64_t reg) {
  return reg < CFI_UNWOUND_REGISTERS ? &p->row->regs[reg] : nullptr;
}

// Rules of registers above 32 are accepted and dropped.
static void set_rule(Program* p, uint64_t reg, const RegRule& rule) {
  RegRule* slot = rule_of(p, reg);
  if (slot != nullptr) *slot = rule;
}

static RegRule offset_rule(uint8_t kind, uint64_t offset) { return RegRule{kind, 0, offset, 0, 0}; }

static void restore_rule(Program* p, uint64_t reg) {
  RegRule* rule = rule_of(p, reg);
  if (rule != nullptr) *rule = p->initial->regs[reg];
}

// A block operand: ULEB128 length and that many bytes, inside the instructions.
static StatusCode read_block(Program* p, uint8_t kind, RegRule* rule) {
  uint64_t length = 0;
  RETURN_IF_FAILED(cursor_uleb128(&p->cursor, &length));
  const uint64_t start = p->cursor.position;
  RETURN_IF_FAILED(cursor_skip(&p->cursor, length));
  *rule = RegRule{kind, 0, 0, start, p->cursor.position};
  return STATUS_OK;
}

static uint64_t factored(uint64_t value, int64_t data_align) { return value * (uint64_t)data_align; }

static StatusCode advance(Program* p, uint8_t format) {
  uint64_t delta = 0;
  RETURN_IF_FAILED(cfi_read_encoded(&p->cursor, format, nullptr, &delta));
  p->loc += delta * p->cie->code_align;
  return STATUS_OK;
}

static StatusCode remember_state(Program* p) {
  if (p->depth >= CFI_MAX_REMEMBER_DEPTH) return STATUS_NO_SPACE;
  RememberedRow* saved = (RememberedRow*)malloc(sizeof(RememberedRow));
  if (saved == nullptr) return STATUS_NO_MEMORY;
  saved->row = *p->row;
  saved->next = p->remembered;
  p->remembered = saved;
  ++p->depth;
  return STATUS_OK;
}

static void restore_state(Program* p) {
  RememberedRow* saved = p->remembered;
  if (saved == nullptr) {
    if (!p->warned_restore) DLOG_WARN("DWARF: attempt to restore without remember");
    p->warned_restore = true;
    return;
  }
  *p->row = saved->row;
  p->remembered = saved->next;
  --p->depth;
  free(saved);
}

// The CFA's register or offset alone changes only a register-based CFA.
static StatusCode set_cfa_register(Program* p, uint64_t reg) {
  if (p->row->cfa.kind != RULE_REGISTER) return STATUS_BAD_FORMAT;
  p->row->cfa.reg = reg;
  return STATUS_OK;
}

static StatusCode set_cfa_offset(Program* p, uint64_t offset) {
  if (p->row->cfa.kind != RULE_REGISTER) return STATUS_BAD_FORMAT;
  p->row->cfa.offset = offset;
  return STATUS_OK;
}

static StatusCode execute(Program* p, uint8_t opcode) {
  ByteCursor* c = &p->cursor;
  const int64_t da = p->cie->data_align;
  const uint8_t low = opcode & DW_CFA_LOW_MASK;
  uint64_t reg = 0;
  uint64_t u = 0;
  int64_t s = 0;
  RegRule rule = {};

  switch (opcode & DW_CFA_HIGH_MASK) {
    case DW_CFA_advance_loc:
      p->loc += low * p->cie->code_align;
      return STATUS_OK;
    case DW_CFA_offset:
      RETURN_IF_FAILED(cursor_uleb128(c, &u));
      set_rule(p, low, offset_rule(RULE_OFFSET, factored(u, da)));
      return STATUS_OK;
    case DW_CFA_restore:
      restore_rule(p, low);
      return STATUS_OK;
  }

  switch (opcode) {
    case DW_CFA_nop:
      return STATUS_OK;
    case DW_CFA_set_loc:
      RETURN_IF_FAILED(cfi_read_encoded(c, DW_EH_PE_udata8, nullptr, &u));
      if (u < p->loc && !p->warned_backwards) {
        DLOG_WARN("DWARF: PC is moving backwards");
        p->warned_backwards = true;
      }
      p->loc = u;
      return STATUS_OK;
    case DW_CFA_advance_loc1:
      return advance(p, DW_EH_PE_udata1);
    case DW_CFA_advance_loc2:
      return advance(p, DW_EH_PE_udata2);
    case DW_CFA_advance_loc4:
      return advance(p, DW_EH_PE_udata4);
    case DW_CFA_offset_extended:
    case DW_CFA_val_offset:
      RETURN_IF_FAILED(read_register(p, &reg));
      RETURN_IF_FAILED(cursor_uleb128(c, &u));
      set_rule(p, reg, offset_rule(opcode == DW_CFA_offset_extended ? RULE_OFFSET : RULE_VAL_OFFSET,
                                   factored(u, da)));
      return STATUS_OK;
    case DW_CFA_offset_extended_sf:
    case DW_CFA_val_offset_sf:
      RETURN_IF_FAILED(read_register(p, &reg));
      RETURN_IF_FAILED(cursor_sleb128(c, &s));
      set_rule(p, reg, offset_rule(opcode == DW_CFA_offset_extended_sf ? RULE_OFFSET : RULE_VAL_OFFSET,
                                   factored((uint64_t)s, da)));
      return STATUS_OK;
    case DW_CFA_restore_extended:
      RETURN_IF_FAILED(read_register(p, &reg));
      restore_rule(p, reg);
      return STATUS_OK;
    case DW_CFA_undefined:
    case DW_CFA_same_value:
      RETURN_IF_FAILED(read_register(p, &reg));
      set_rule(p, reg, RegRule{opcode == DW_CFA_undefined ? RULE_UNDEFINED : RULE_SAME, 0, 0, 0, 0});
      return STATUS_OK;
    case DW_CFA_register:
      RETURN_IF_FAILED(read_register(p, &reg));
      RETURN_IF_FAILED(read_register(p, &u));
      set_rule(p, reg, RegRule{RULE_REGISTER, u, 0, 0, 0});
      return STATUS_OK;
    case DW_CFA_remember_state:
      return remember_state(p);
    case DW_CFA_restore_state:
      restore_state(p);
      return STATUS_OK;
    // The CFA register is checked when the CFA is computed (cfi_step), not here.
    case DW_CFA_def_cfa:
      RETURN_IF_FAILED(cursor_uleb128(c, &reg));
      RETURN_IF_FAILED(cursor_uleb128(c, &u));
      p->row->cfa = RegRule{RULE_REGISTER, reg, u, 0, 0};
      return STATUS_OK;
    case DW_CFA_def_cfa_sf:
      RETURN_IF_FAILED(cursor_uleb128(c, &reg));
      RETURN_IF_FAILED(cursor_sleb128(c, &s));
      p->row->cfa = RegRule{RULE_REGISTER, reg, factored((uint64_t)s, da), 0, 0};
      return STATUS_OK;
    case DW_CFA_def_cfa_register:
      RETURN_IF_FAILED(read_register(p, &reg));
      return set_cfa_register(p, reg);
    case DW_CFA_def_cfa_offset:
      RETURN_IF_FAILED(cursor_uleb128(c, &u));
      return set_cfa_offset(p, u);
    case DW_CFA_def_cfa_offset_sf:
      RETURN_IF_FAILED(cursor_sleb128(c, &s));
      return set_cfa_offset(p, factored((uint64_t)s, da));
    case DW_CFA_def_cfa_expression:
      return read_block(p, RULE_VAL_EXPRESSION, &p->row->cfa);
    case DW_CFA_expression:
    case DW_CFA_val_expression:
      RETURN_IF_FAILED(read_register(p, &reg));
      RETURN_IF_FAILED(
          read_block(p, opcode == DW_CFA_expression ? RULE_EXPRESSION : RULE_VAL_EXPRESSION, &rule));
      set_rule(p, reg, rule);
      return STATUS_OK;
    case DW_CFA_AARCH64_negate_ra_state:
      p->row->ra_signed ^= 1;
      return STATUS_OK;
    case DW_CFA_GNU_args_size:
      return cursor_uleb128(c, &u);
    case DW_CFA_GNU_negative_offset_extended:
      RETURN_IF_FAILED(read_register(p, &reg));
      RETURN_IF_FAILED(cursor_uleb128(c, &u));
      set_rule(p, reg, offset_rule(RULE_OFFSET, 0 - u));
      return STATUS_OK;
  }
  return STATUS_UNSUPPORTED;
}

static ByteCursor instructions(const CfiReader* reader, uint64_t start, uint64_t end) {
  return cursor_over(reader->source, start, end >= start ? end - start : 0);
}

StatusCode cfi_run_program(CfiReader* reader, const FdeInfo* fde, uint64_t pc, CfiRow* out) {
  const CieInfo* cie = fde->cie;
  CfiRow initial;
  CfiRow current;
  memset(&initial, 0, sizeof(initial));
  Program p = {instructions(reader, cie->instructions_start, cie->instructions_end),
               cie, &initial, &initial, nullptr, 0, fde->pc_begin, false, false};
  bool in_cie = true;
  StatusCode status = STATUS_OK;
  const uint64_t allowed = cfi_work_allowed(CFI_PROGRAM_MAX_OPS);
  uint64_t ops = 0;
  bool cut = false;

  for (; p.loc <= pc; ++ops) {
    if (in_cie && cursor_left(&p.cursor) == 0) {
      current = initial;
      p.row = &current;
      in_cie = false;
      p.cursor = instructions(reader, fde->instructions_start, fde->instructions_end);
    }
    if (!in_cie && cursor_left(&p.cursor) == 0) break;
    if (ops == allowed) {
      cut = allowed < CFI_PROGRAM_MAX_OPS;
      status = STATUS_RANGE;
      break;
    }
    uint8_t opcode = 0;
    status = cursor_u8(&p.cursor, &opcode);
    if (status == STATUS_OK) status = execute(&p, opcode);
    if (status != STATUS_OK) break;
  }
  cfi_work_spend(ops, cut);

  while (p.remembered != nullptr) {
    RememberedRow* next = p.remembered->next;
    free(p.remembered);
    p.remembered = next;
  }
  if (status != STATUS_OK) return STATUS_NOT_FOUND;
  *out = *p.row;
  return STATUS_OK;
}

static StatusCode read_stack_word(const CfiReader* reader, uint64_t address, uint64_t* value) {
  uint8_t bytes[8] = {0};
  RETURN_IF_FAILED(remote_read_fully(reader->pid, address, bytes, sizeof bytes));
  *value = load_le64(bytes);
  return STATUS_OK;
}

static StatusCode eval_rule(CfiReader* reader, const RegisterSet* before, const RegRule& rule,
                            const uint64_t* initial, uint64_t* result) {
  return cfi_eval_expression(reader, before, rule.expression_start, rule.expression_end, initial,
                             result);
}

static StatusCode compute_cfa(CfiReader* reader, const RegisterSet* before, const RegRule& rule,
                              uint64_t* cfa) {
  if (rule.kind == RULE_VAL_EXPRESSION) return eval_rule(reader, before, rule, nullptr, cfa);
  if (rule.kind != RULE_REGISTER) return STATUS_UNSUPPORTED;
  if (rule.reg > REG_PC) return STATUS_RANGE;
  *cfa = before->r[rule.reg] + rule.offset;
  return STATUS_OK;
}

// The caller's value of one register under its rule; values come from the registers before the step.
static StatusCode recover(CfiReader* reader, const RegisterSet* before, uint64_t cfa,
                          const RegRule& rule, uint64_t* value) {
  switch (rule.kind) {
    case RULE_OFFSET:
      return read_stack_word(reader, cfa + rule.offset, value);
    case RULE_VAL_OFFSET:
      *value = cfa + rule.offset;
      return STATUS_OK;
    case RULE_REGISTER:
      if (rule.reg > REG_PC) return STATUS_RANGE;
      *value = before->r[rule.reg];
      return STATUS_OK;
    case RULE_EXPRESSION:
      RETURN_IF_FAILED(eval_rule(reader, before, rule, &cfa, value));
      return read_stack_word(reader, *value, value);
    case RULE_VAL_EXPRESSION:
      return eval_rule(reader, before, rule, &cfa, value);
    default:
      return STATUS_UNSUPPORTED;
  }
}

StatusCode cfi_step(CfiReader* reader, RegisterSet* regs, uint64_t pc, uint64_t pac_mask,
                    int32_t* finished) {
  CfiRow row;
  uint64_t ra_register = 0;
  RETURN_IF_FAILED(cfi_row_at(reader, pc, &row, &ra_register));

  const RegisterSet before = *regs;
  uint64_t cfa = 0;
  RETURN_IF_FAILED(compute_cfa(reader, &before, row.cfa, &cfa));

  bool ra_undefined = false;
  for (uint64_t m = 0; m < CFI_UNWOUND_REGISTERS; ++m) {
    const RegRule& rule = row.regs[m];
    if (rule.kind == RULE_SAME) continue;
    if (rule.kind == RULE_UNDEFINED) {
      if (m == ra_register) ra_undefined = true;
      continue;
    }
    // A failure leaves the registers set so far with their new values.
    uint64_t value = 0;
    RETURN_IF_FAILED(recover(reader, &before, cfa, rule, &value));
    regs->r[m] = value;
  }

  uint64_t new_pc = ra_undefined ? 0 : regs->r[ra_register];
  // A signed return address carries its authentication code in the top bits; the caller's pc is
  // the address without it.
  if (row.ra_signed) new_pc = pac_strip(new_pc, pac_mask);
  regs->r[REG_SP] = cfa;
  regs->r[REG_PC] = new_pc;
  *finished = new_pc == 0 ? 1 : 0;
  return STATUS_OK;
}
