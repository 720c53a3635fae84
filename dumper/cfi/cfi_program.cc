// The CFA program, register recovery and DWARF expressions.
//
// Programs and expressions come from the crashed process's images, so a hostile one must not be able
// to crash, hang or exhaust the dumper: rows hold only what is applied (the CFA and registers
// 0..32), remembered states have a fixed depth, blocks must fit their instructions, arithmetic is
// done on unsigned values, and jumps stay inside their expression.
#include <stdlib.h>
#include <string.h>

#include "common/bytes.h"
#include "common/dlog.h"
#include "cfi/cfi.h"

static uint64_t g_pac_mask;  // set once before unwinding; 0 when the kernel gave none

void cfi_set_pac_mask(uint64_t mask) { g_pac_mask = mask; }

uint64_t cfi_strip_pac(uint64_t address) {
  // Without the kernel's mask keep the user address bits (below bit 48). Bit 55 selects the kernel
  // half, whose stripped form has the top bits set.
  uint64_t mask = g_pac_mask != 0 ? g_pac_mask : 0xffff000000000000ull;
  return (address >> 55) & 1 ? address | mask : address & ~mask;
}

struct RememberedRow {
  CfiRow row;
  RememberedRow* next;
};

struct Program {
  CfiReader* reader;
  const CieInfo* cie;
  CfiRow* row;            // the current row
  const CfiRow* initial;  // the row after the CIE's instructions (restore reads it)
  RememberedRow* remembered;
  uint64_t depth;
  uint64_t loc;
  uint64_t end;  // end of the instructions being run
};

static StatusCode read_register(Program* p, uint64_t* reg) {
  StatusCode status = cfi_read_uleb128(p->reader, reg);
  if (status == STATUS_OK && *reg > CFI_MAX_REGISTER) return STATUS_RANGE;
  return status;
}

static RegRule* rule_of(Program* p, uint64_t reg) {
  return reg < CFI_UNWOUND_REGISTERS ? &p->row->regs[reg] : nullptr;
}

// Rules of registers above 32 are accepted and dropped.
static void set_rule(Program* p, uint64_t reg, uint8_t kind, uint64_t value1, uint64_t value2) {
  RegRule* rule = rule_of(p, reg);
  if (rule != nullptr) *rule = RegRule{kind, value1, value2};
}

static void restore_rule(Program* p, uint64_t reg) {
  RegRule* rule = rule_of(p, reg);
  if (rule != nullptr) *rule = p->initial->regs[reg];
}

// A block operand: ULEB128 length and that many bytes, all before the instructions' end.
static StatusCode read_block(Program* p, uint64_t* length, uint64_t* block_end) {
  StatusCode status = cfi_read_uleb128(p->reader, length);
  if (status != STATUS_OK) return status;
  if (!checked_add(p->reader->cursor, *length, block_end) || *block_end > p->end) {
    return STATUS_BAD_FORMAT;
  }
  p->reader->cursor = *block_end;
  return STATUS_OK;
}

static uint64_t factored(uint64_t value, int64_t data_align) { return value * (uint64_t)data_align; }

static StatusCode execute(Program* p, uint8_t opcode) {
  CfiReader* r = p->reader;
  const uint64_t ca = p->cie->code_align;
  const int64_t da = p->cie->data_align;
  uint64_t reg = 0;
  uint64_t u = 0;
  int64_t s = 0;
  uint64_t length = 0;
  uint64_t block_end = 0;
  StatusCode status = STATUS_OK;

  switch (opcode >> 6) {
    case 1:
      p->loc += (opcode & 0x3f) * ca;
      return STATUS_OK;
    case 2:
      if ((status = cfi_read_uleb128(r, &u)) != STATUS_OK) return status;
      set_rule(p, opcode & 0x3f, RULE_OFFSET, factored(u, da), 0);
      return STATUS_OK;
    case 3:
      restore_rule(p, opcode & 0x3f);
      return STATUS_OK;
  }

  switch (opcode) {
    case 0x00:  // DW_CFA_nop
      return STATUS_OK;
    case 0x01:  // DW_CFA_set_loc
      if ((status = cfi_read_encoded(r, &u, 0x04)) != STATUS_OK) return status;
      if (u < p->loc) DLOG_WARN("DWARF: PC is moving backwards");
      p->loc = u;
      return STATUS_OK;
    case 0x02:  // DW_CFA_advance_loc1
    case 0x03:  // DW_CFA_advance_loc2
    case 0x04: {  // DW_CFA_advance_loc4
      static const uint8_t formats[] = {0x0d, 0x02, 0x03};
      if ((status = cfi_read_encoded(r, &u, formats[opcode - 0x02])) != STATUS_OK) return status;
      p->loc += u * ca;
      return STATUS_OK;
    }
    case 0x05:  // DW_CFA_offset_extended
    case 0x14:  // DW_CFA_val_offset
      if ((status = read_register(p, &reg)) != STATUS_OK) return status;
      if ((status = cfi_read_uleb128(r, &u)) != STATUS_OK) return status;
      set_rule(p, reg, opcode == 0x05 ? RULE_OFFSET : RULE_VAL_OFFSET, factored(u, da), 0);
      return STATUS_OK;
    case 0x11:  // DW_CFA_offset_extended_sf
    case 0x15:  // DW_CFA_val_offset_sf
      if ((status = read_register(p, &reg)) != STATUS_OK) return status;
      if ((status = cfi_read_sleb128(r, &s)) != STATUS_OK) return status;
      set_rule(p, reg, opcode == 0x11 ? RULE_OFFSET : RULE_VAL_OFFSET, factored((uint64_t)s, da), 0);
      return STATUS_OK;
    case 0x06:  // DW_CFA_restore_extended
      if ((status = read_register(p, &reg)) != STATUS_OK) return status;
      restore_rule(p, reg);
      return STATUS_OK;
    case 0x07:  // DW_CFA_undefined
    case 0x08:  // DW_CFA_same_value
      if ((status = read_register(p, &reg)) != STATUS_OK) return status;
      set_rule(p, reg, opcode == 0x07 ? RULE_UNDEFINED : RULE_SAME, 0, 0);
      return STATUS_OK;
    case 0x09:  // DW_CFA_register
      if ((status = read_register(p, &reg)) != STATUS_OK) return status;
      if ((status = read_register(p, &u)) != STATUS_OK) return status;
      set_rule(p, reg, RULE_REGISTER, u, 0);
      return STATUS_OK;
    case 0x0a: {  // DW_CFA_remember_state
      if (p->depth >= CFI_MAX_REMEMBER_DEPTH) return STATUS_NO_SPACE;
      RememberedRow* saved = (RememberedRow*)malloc(sizeof(RememberedRow));
      if (saved == nullptr) return STATUS_NO_MEMORY;
      saved->row = *p->row;
      saved->next = p->remembered;
      p->remembered = saved;
      ++p->depth;
      return STATUS_OK;
    }
    case 0x0b: {  // DW_CFA_restore_state
      RememberedRow* saved = p->remembered;
      if (saved == nullptr) {
        DLOG_WARN("DWARF: attempt to restore without remember");
        return STATUS_OK;
      }
      *p->row = saved->row;
      p->remembered = saved->next;
      --p->depth;
      free(saved);
      return STATUS_OK;
    }
    case 0x0c:  // DW_CFA_def_cfa
      if ((status = cfi_read_uleb128(r, &reg)) != STATUS_OK) return status;
      if ((status = cfi_read_uleb128(r, &u)) != STATUS_OK) return status;
      p->row->cfa = RegRule{RULE_REGISTER, reg, u};
      return STATUS_OK;
    case 0x12:  // DW_CFA_def_cfa_sf
      if ((status = cfi_read_uleb128(r, &reg)) != STATUS_OK) return status;
      if ((status = cfi_read_sleb128(r, &s)) != STATUS_OK) return status;
      p->row->cfa = RegRule{RULE_REGISTER, reg, factored((uint64_t)s, da)};
      return STATUS_OK;
    case 0x0d:  // DW_CFA_def_cfa_register
      if ((status = read_register(p, &reg)) != STATUS_OK) return status;
      if (p->row->cfa.kind != RULE_REGISTER) return STATUS_BAD_FORMAT;
      p->row->cfa.value1 = reg;
      return STATUS_OK;
    case 0x0e:  // DW_CFA_def_cfa_offset
    case 0x13:  // DW_CFA_def_cfa_offset_sf
      if (opcode == 0x0e) {
        status = cfi_read_uleb128(r, &u);
      } else {
        status = cfi_read_sleb128(r, &s);
        u = factored((uint64_t)s, da);
      }
      if (status != STATUS_OK) return status;
      if (p->row->cfa.kind != RULE_REGISTER) return STATUS_BAD_FORMAT;
      p->row->cfa.value2 = u;
      return STATUS_OK;
    case 0x0f:  // DW_CFA_def_cfa_expression
      if ((status = read_block(p, &length, &block_end)) != STATUS_OK) return status;
      p->row->cfa = RegRule{RULE_VAL_EXPRESSION, length, block_end};
      return STATUS_OK;
    case 0x10:  // DW_CFA_expression
    case 0x16:  // DW_CFA_val_expression
      if ((status = read_register(p, &reg)) != STATUS_OK) return status;
      if ((status = read_block(p, &length, &block_end)) != STATUS_OK) return status;
      set_rule(p, reg, opcode == 0x10 ? RULE_EXPRESSION : RULE_VAL_EXPRESSION, length, block_end);
      return STATUS_OK;
    case 0x2d:  // DW_CFA_AARCH64_negate_ra_state
      p->row->ra_signed ^= 1;
      return STATUS_OK;
    case 0x2e:  // DW_CFA_GNU_args_size
      return cfi_read_uleb128(r, &u);
    case 0x2f:  // DW_CFA_GNU_negative_offset_extended
      if ((status = read_register(p, &reg)) != STATUS_OK) return status;
      if ((status = cfi_read_uleb128(r, &u)) != STATUS_OK) return status;
      set_rule(p, reg, RULE_OFFSET, 0 - u, 0);
      return STATUS_OK;
  }
  return STATUS_UNSUPPORTED;
}

StatusCode cfi_run_program(CfiReader* reader, const FdeInfo* fde, uint64_t pc, CfiRow* out) {
  const CieInfo* cie = fde->cie;
  CfiRow initial;
  CfiRow current;
  memset(&initial, 0, sizeof(initial));
  Program p = {reader, cie, &initial, &initial, nullptr, 0, fde->pc_begin, cie->instructions_end};
  bool in_cie = true;
  StatusCode status = STATUS_OK;
  reader->cursor = cie->instructions_start;

  for (uint64_t ops = 0; p.loc <= pc; ++ops) {
    if (in_cie && reader->cursor >= cie->instructions_end) {
      current = initial;
      p.row = &current;
      in_cie = false;
      reader->cursor = fde->instructions_start;
      p.end = fde->instructions_end;
    }
    if (!in_cie && reader->cursor >= p.end) break;
    if (ops == CFI_PROGRAM_MAX_OPS) {
      status = STATUS_RANGE;
      break;
    }
    uint8_t opcode = 0;
    status = cfi_read_bytes(reader, &opcode, 1);
    if (status == STATUS_OK) status = execute(&p, opcode);
    // An operand that runs past its instructions is as malformed as a truncated one.
    if (status == STATUS_OK && reader->cursor > p.end) status = STATUS_BAD_FORMAT;
    if (status != STATUS_OK) break;
  }

  while (p.remembered != nullptr) {
    RememberedRow* next = p.remembered->next;
    free(p.remembered);
    p.remembered = next;
  }
  if (status != STATUS_OK) return STATUS_NOT_FOUND;
  *out = *p.row;
  return STATUS_OK;
}

static StatusCode read_remote_word(CfiReader* reader, uint64_t address, uint64_t size,
                                   uint64_t* value) {
  uint8_t bytes[8] = {0};
  StatusCode status = remote_read_fully(reader->pid, address, bytes, size);
  if (status == STATUS_OK) *value = load_le64(bytes);
  return status;
}

static StatusCode eval_rule(CfiReader* reader, const RegisterSet* before, const RegRule& rule,
                            const uint64_t* initial, uint64_t* result) {
  return cfi_eval_expression(reader, before, rule.value2 - rule.value1, rule.value2, initial, result);
}

StatusCode cfi_step(CfiReader* reader, RegisterSet* regs, uint64_t pc, int32_t* finished) {
  FdeInfo* fde = cfi_find_fde(reader, pc);
  if (fde == nullptr) return STATUS_NOT_FOUND;
  CfiRow row;
  StatusCode status = cfi_run_program(reader, fde, pc, &row);
  const uint64_t ra_register = fde->cie->return_address_register;
  free(fde);
  if (status != STATUS_OK) return STATUS_NOT_FOUND;

  const RegisterSet before = *regs;
  uint64_t cfa = 0;
  if (row.cfa.kind == RULE_VAL_EXPRESSION) {
    status = eval_rule(reader, &before, row.cfa, nullptr, &cfa);
    if (status != STATUS_OK) return status;
  } else if (row.cfa.kind == RULE_REGISTER) {
    if (row.cfa.value1 > REG_PC) return STATUS_RANGE;
    cfa = before.r[row.cfa.value1] + row.cfa.value2;
  } else {
    return STATUS_UNSUPPORTED;
  }

  bool ra_undefined = false;
  for (uint64_t m = 0; m < CFI_UNWOUND_REGISTERS; ++m) {
    const RegRule& rule = row.regs[m];
    uint64_t value = 0;
    switch (rule.kind) {
      case RULE_SAME:
        continue;
      case RULE_UNDEFINED:
        if (m == ra_register) ra_undefined = true;
        continue;
      case RULE_OFFSET:
        status = read_remote_word(reader, cfa + rule.value1, 8, &value);
        break;
      case RULE_VAL_OFFSET:
        value = cfa + rule.value1;
        break;
      case RULE_REGISTER:
        if (rule.value1 > REG_PC) return STATUS_RANGE;
        value = before.r[rule.value1];
        break;
      case RULE_EXPRESSION:
        status = eval_rule(reader, &before, rule, &cfa, &value);
        if (status == STATUS_OK) status = read_remote_word(reader, value, 8, &value);
        break;
      case RULE_VAL_EXPRESSION:
        status = eval_rule(reader, &before, rule, &cfa, &value);
        break;
      default:
        return STATUS_UNSUPPORTED;
    }
    if (status != STATUS_OK) return status;
    regs->r[m] = value;
  }

  uint64_t new_pc = ra_undefined ? 0 : regs->r[ra_register];
  // A signed return address carries its authentication code in the top bits; the caller's pc is
  // the address without it.
  if (row.ra_signed) new_pc = cfi_strip_pac(new_pc);
  regs->r[REG_SP] = cfa;
  regs->r[REG_PC] = new_pc;
  *finished = new_pc == 0 ? 1 : 0;
  return STATUS_OK;
}

// ---- DWARF expressions ----

static constexpr uint8_t NO_OPERAND = 0xfe;  // not an encoding cfi_read_encoded knows

struct OpInfo {
  bool supported;
  uint8_t min_depth;
  uint8_t operand;  // the encoding of the (first) operand, or NO_OPERAND
};

static constexpr OpInfo op_info(uint8_t op) {
  if (op >= 0x30 && op <= 0x4f) return {true, 0, NO_OPERAND};  // DW_OP_lit0..31
  if (op >= 0x70 && op <= 0x8f) return {true, 0, 0x09};        // DW_OP_breg0..31
  switch (op) {
    case 0x03: return {true, 0, 0x04};        // addr
    case 0x06: return {true, 1, NO_OPERAND};  // deref
    case 0x08: return {true, 0, 0x0d};        // const1u
    case 0x09: return {true, 0, 0x0e};        // const1s
    case 0x0a: return {true, 0, 0x02};        // const2u
    case 0x0b: return {true, 0, 0x0a};        // const2s
    case 0x0c: return {true, 0, 0x03};        // const4u
    case 0x0d: return {true, 0, 0x0b};        // const4s
    case 0x0e: return {true, 0, 0x04};        // const8u
    case 0x0f: return {true, 0, 0x0c};        // const8s
    case 0x10: return {true, 0, 0x01};        // constu
    case 0x11: return {true, 0, 0x09};        // consts
    case 0x12: return {true, 1, NO_OPERAND};  // dup
    case 0x13: return {true, 1, NO_OPERAND};  // drop
    case 0x14: return {true, 2, NO_OPERAND};  // over
    case 0x15: return {true, 0, 0x0d};        // pick
    case 0x16: return {true, 2, NO_OPERAND};  // swap
    case 0x17: return {true, 3, NO_OPERAND};  // rot
    case 0x19: return {true, 1, NO_OPERAND};  // abs
    case 0x1a: case 0x1b: case 0x1c: case 0x1d: case 0x1e:
      return {true, 2, NO_OPERAND};           // and div minus mod mul
    case 0x1f: case 0x20: return {true, 1, NO_OPERAND};  // neg not
    case 0x21: case 0x22: return {true, 2, NO_OPERAND};  // or plus
    case 0x23: return {true, 1, 0x01};        // plus_uconst
    case 0x24: case 0x25: case 0x26: case 0x27:
      return {true, 2, NO_OPERAND};           // shl shr shra xor
    case 0x28: return {true, 1, 0x0a};        // bra
    case 0x29: case 0x2a: case 0x2b: case 0x2c: case 0x2d: case 0x2e:
      return {true, 2, NO_OPERAND};           // eq ge gt le lt ne
    case 0x2f: return {true, 0, 0x0a};        // skip
    case 0x92: return {true, 0, 0x01};        // bregx (a second operand follows)
    case 0x94: return {true, 1, 0x0d};        // deref_size
    case 0x96: return {true, 0, NO_OPERAND};  // nop
  }
  return {false, 0, NO_OPERAND};
}

static uint64_t binary_op(uint8_t op, uint64_t a, uint64_t b) {
  const int64_t sa = (int64_t)a;
  const int64_t sb = (int64_t)b;
  switch (op) {
    case 0x1a: return a & b;
    case 0x1b:
      // INT64_MIN / -1 does not fit; the unsigned negation gives INT64_MIN back.
      return sb == -1 ? 0 - a : (uint64_t)(sa / sb);
    case 0x1c: return a - b;
    case 0x1d: return a % b;
    case 0x1e: return a * b;
    case 0x21: return a | b;
    case 0x22: return a + b;
    case 0x24: return a << (b % 64);
    case 0x25: return a >> (b % 64);
    case 0x26: return sa < 0 ? ~(~a >> (b % 64)) : a >> (b % 64);
    case 0x27: return a ^ b;
    case 0x29: return sa == sb;
    case 0x2a: return sa >= sb;
    case 0x2b: return sa > sb;
    case 0x2c: return sa <= sb;
    case 0x2d: return sa < sb;
    case 0x2e: return sa != sb;
  }
  return 0;
}

StatusCode cfi_eval_expression(CfiReader* reader, const RegisterSet* before, uint64_t start,
                               uint64_t end, const uint64_t* initial, uint64_t* result) {
  uint64_t stack[CFI_EXPRESSION_STACK];
  uint64_t depth = 0;
  if (start > end) return STATUS_BAD_FORMAT;
  reader->cursor = start;
  if (initial != nullptr) stack[depth++] = *initial;

  for (uint64_t ops = 0; reader->cursor < end; ++ops) {
    if (ops >= CFI_EXPRESSION_MAX_OPS) return STATUS_RANGE;
    uint8_t op = 0;
    StatusCode status = cfi_read_bytes(reader, &op, 1);
    if (status != STATUS_OK) return status;
    const OpInfo info = op_info(op);
    if (!info.supported) return STATUS_UNSUPPORTED;
    if (depth < info.min_depth) return STATUS_NO_DATA;
    uint64_t operand = 0;
    uint64_t operand2 = 0;
    if (info.operand != NO_OPERAND) {
      status = cfi_read_encoded(reader, &operand, info.operand);
      if (status == STATUS_OK && op == 0x92) status = cfi_read_encoded(reader, &operand2, 0x09);
      if (status != STATUS_OK) return status;
      if (reader->cursor > end) return STATUS_BAD_FORMAT;  // operand runs past the expression
    }

    uint64_t push = 0;
    bool pushes = false;
    uint64_t& top = stack[depth > 0 ? depth - 1 : 0];
    if (op >= 0x30 && op <= 0x4f) {
      push = op - 0x30;
      pushes = true;
    } else if (op >= 0x70 && op <= 0x8f) {
      push = before->r[op - 0x70] + operand;
      pushes = true;
    } else {
      switch (op) {
        case 0x03: case 0x08: case 0x09: case 0x0a: case 0x0b: case 0x0c: case 0x0d: case 0x0e:
        case 0x0f: case 0x10: case 0x11:
          push = operand;
          pushes = true;
          break;
        case 0x06:
          status = read_remote_word(reader, top, 8, &top);
          if (status != STATUS_OK) return status;
          break;
        case 0x94:
          if (operand < 1 || operand > 8) return STATUS_BAD_FORMAT;
          status = read_remote_word(reader, top, operand, &top);
          if (status != STATUS_OK) return status;
          break;
        case 0x12:
          push = top;
          pushes = true;
          break;
        case 0x13:
          --depth;
          break;
        case 0x14:
          push = stack[depth - 2];
          pushes = true;
          break;
        case 0x15:
          if (operand >= depth) return STATUS_BAD_FORMAT;
          push = stack[depth - 1 - operand];
          pushes = true;
          break;
        case 0x16: {
          uint64_t t = stack[depth - 1];
          stack[depth - 1] = stack[depth - 2];
          stack[depth - 2] = t;
          break;
        }
        case 0x17: {
          uint64_t t = stack[depth - 1];
          stack[depth - 1] = stack[depth - 2];
          stack[depth - 2] = stack[depth - 3];
          stack[depth - 3] = t;
          break;
        }
        case 0x19:
          if ((int64_t)top < 0) top = 0 - top;
          break;
        case 0x1f:
          top = 0 - top;
          break;
        case 0x20:
          top = ~top;
          break;
        case 0x23:
          top += operand;
          break;
        case 0x28:
        case 0x2f: {
          bool jump = true;
          if (op == 0x28) {
            jump = top != 0;
            --depth;
          }
          if (jump) {
            uint64_t target = reader->cursor + operand;  // operand is sign-extended
            if (target < start || target > end) return STATUS_BAD_FORMAT;
            reader->cursor = target;
          }
          break;
        }
        case 0x92:
          if (operand > REG_PC) return STATUS_BAD_FORMAT;
          push = before->r[operand] + operand2;
          pushes = true;
          break;
        case 0x96:
          break;
        default: {  // the binary operators
          uint64_t b = stack[depth - 1];
          uint64_t a = stack[depth - 2];
          if ((op == 0x1b || op == 0x1d) && b == 0) return STATUS_BAD_FORMAT;
          --depth;
          stack[depth - 1] = binary_op(op, a, b);
          break;
        }
      }
    }
    if (pushes) {
      if (depth == CFI_EXPRESSION_STACK) return STATUS_NO_SPACE;
      stack[depth++] = push;
    }
  }
  if (depth == 0) return STATUS_BAD_FORMAT;
  *result = stack[depth - 1];
  return STATUS_OK;
}
