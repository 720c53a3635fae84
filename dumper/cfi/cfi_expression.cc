// DWARF expressions of CFA and register rules: a stack machine over 64 values.
//
// An expression comes from the crashed process's images: the stack has a fixed depth, the operations
// run are counted (per expression and against the run's budget), arithmetic is done on unsigned
// values, operands are read inside the expression and jumps stay inside it.
#include "cfi/cfi.h"
#include "cfi/cfi_work.h"
#include "cfi/dwarf.h"
#include "common/bytes.h"

namespace {

constexpr uint8_t NO_OPERAND = 0xfe;  // not an encoding cfi_read_encoded knows

struct OpInfo {
  bool supported;
  uint8_t min_depth;
  uint8_t operand;  // the encoding of the (first) operand, or NO_OPERAND
};

constexpr OpInfo op_info(uint8_t op) {
  if (op >= DW_OP_lit0 && op <= DW_OP_lit31) return {true, 0, NO_OPERAND};
  if (op >= DW_OP_breg0 && op <= DW_OP_breg31) return {true, 0, DW_EH_PE_sleb128};
  switch (op) {
    case DW_OP_addr: return {true, 0, DW_EH_PE_udata8};
    case DW_OP_deref: return {true, 1, NO_OPERAND};
    case DW_OP_const1u: return {true, 0, DW_EH_PE_udata1};
    case DW_OP_const1s: return {true, 0, DW_EH_PE_sdata1};
    case DW_OP_const2u: return {true, 0, DW_EH_PE_udata2};
    case DW_OP_const2s: return {true, 0, DW_EH_PE_sdata2};
    case DW_OP_const4u: return {true, 0, DW_EH_PE_udata4};
    case DW_OP_const4s: return {true, 0, DW_EH_PE_sdata4};
    case DW_OP_const8u: return {true, 0, DW_EH_PE_udata8};
    case DW_OP_const8s: return {true, 0, DW_EH_PE_sdata8};
    case DW_OP_constu: return {true, 0, DW_EH_PE_uleb128};
    case DW_OP_consts: return {true, 0, DW_EH_PE_sleb128};
    case DW_OP_dup: return {true, 1, NO_OPERAND};
    case DW_OP_drop: return {true, 1, NO_OPERAND};
    case DW_OP_over: return {true, 2, NO_OPERAND};
    case DW_OP_pick: return {true, 0, DW_EH_PE_udata1};
    case DW_OP_swap: return {true, 2, NO_OPERAND};
    case DW_OP_rot: return {true, 3, NO_OPERAND};
    case DW_OP_abs: return {true, 1, NO_OPERAND};
    case DW_OP_and: case DW_OP_div: case DW_OP_minus: case DW_OP_mod: case DW_OP_mul:
      return {true, 2, NO_OPERAND};
    case DW_OP_neg: case DW_OP_not: return {true, 1, NO_OPERAND};
    case DW_OP_or: case DW_OP_plus: return {true, 2, NO_OPERAND};
    case DW_OP_plus_uconst: return {true, 1, DW_EH_PE_uleb128};
    case DW_OP_shl: case DW_OP_shr: case DW_OP_shra: case DW_OP_xor:
      return {true, 2, NO_OPERAND};
    case DW_OP_bra: return {true, 1, DW_EH_PE_sdata2};
    case DW_OP_eq: case DW_OP_ge: case DW_OP_gt: case DW_OP_le: case DW_OP_lt: case DW_OP_ne:
      return {true, 2, NO_OPERAND};
    case DW_OP_skip: return {true, 0, DW_EH_PE_sdata2};
    case DW_OP_bregx: return {true, 0, DW_EH_PE_uleb128};  // a second operand follows
    case DW_OP_deref_size: return {true, 1, DW_EH_PE_udata1};
    case DW_OP_nop: return {true, 0, NO_OPERAND};
  }
  return {false, 0, NO_OPERAND};
}

uint64_t binary_op(uint8_t op, uint64_t a, uint64_t b) {
  const int64_t sa = (int64_t)a;
  const int64_t sb = (int64_t)b;
  switch (op) {
    case DW_OP_and: return a & b;
    case DW_OP_div:
      // INT64_MIN / -1 does not fit; the unsigned negation gives INT64_MIN back.
      return sb == -1 ? 0 - a : (uint64_t)(sa / sb);
    case DW_OP_minus: return a - b;
    case DW_OP_mod: return a % b;
    case DW_OP_mul: return a * b;
    case DW_OP_or: return a | b;
    case DW_OP_plus: return a + b;
    case DW_OP_shl: return a << (b % 64);
    case DW_OP_shr: return a >> (b % 64);
    case DW_OP_shra: return sa < 0 ? ~(~a >> (b % 64)) : a >> (b % 64);
    case DW_OP_xor: return a ^ b;
    case DW_OP_eq: return sa == sb;
    case DW_OP_ge: return sa >= sb;
    case DW_OP_gt: return sa > sb;
    case DW_OP_le: return sa <= sb;
    case DW_OP_lt: return sa < sb;
    case DW_OP_ne: return sa != sb;
  }
  return 0;
}

// size bytes (1 to 8) of the crashed process at address, zero-extended.
StatusCode read_process(const CfiReader* reader, uint64_t address, uint64_t size, uint64_t* value) {
  uint8_t bytes[8] = {0};
  RETURN_IF_FAILED(remote_read_fully(reader->pid, address, bytes, size));
  *value = load_le64(bytes);
  return STATUS_OK;
}

// The expression with at most allowed operations; *ops receives those run.
StatusCode evaluate(CfiReader* reader, const RegisterSet* before, uint64_t start, uint64_t end,
                    const uint64_t* initial, uint64_t allowed, uint64_t* ops, uint64_t* result) {
  uint64_t stack[CFI_EXPRESSION_STACK];
  uint64_t depth = 0;
  if (start > end) return STATUS_BAD_FORMAT;
  ByteCursor cursor = cursor_over(reader->source, start, end - start);
  if (initial != nullptr) stack[depth++] = *initial;

  for (*ops = 0; cursor_left(&cursor) > 0; ++*ops) {
    if (*ops >= allowed) return STATUS_RANGE;
    uint8_t op = 0;
    RETURN_IF_FAILED(cursor_u8(&cursor, &op));
    const OpInfo info = op_info(op);
    if (!info.supported) return STATUS_UNSUPPORTED;
    if (depth < info.min_depth) return STATUS_NO_DATA;
    // An operand that runs past the expression is malformed (STATUS_BAD_FORMAT from the cursor).
    uint64_t operand = 0;
    uint64_t operand2 = 0;
    if (info.operand != NO_OPERAND) {
      RETURN_IF_FAILED(cfi_read_encoded(&cursor, info.operand, nullptr, &operand));
      if (op == DW_OP_bregx) {
        RETURN_IF_FAILED(cfi_read_encoded(&cursor, DW_EH_PE_sleb128, nullptr, &operand2));
      }
    }

    uint64_t push = 0;
    bool pushes = false;
    uint64_t& top = stack[depth > 0 ? depth - 1 : 0];
    if (op >= DW_OP_lit0 && op <= DW_OP_lit31) {
      push = op - DW_OP_lit0;
      pushes = true;
    } else if (op >= DW_OP_breg0 && op <= DW_OP_breg31) {
      push = before->r[op - DW_OP_breg0] + operand;
      pushes = true;
    } else {
      switch (op) {
        case DW_OP_addr: case DW_OP_const1u: case DW_OP_const1s: case DW_OP_const2u:
        case DW_OP_const2s: case DW_OP_const4u: case DW_OP_const4s: case DW_OP_const8u:
        case DW_OP_const8s: case DW_OP_constu: case DW_OP_consts:
          push = operand;
          pushes = true;
          break;
        case DW_OP_deref:
          RETURN_IF_FAILED(read_process(reader, top, 8, &top));
          break;
        case DW_OP_deref_size:
          if (operand < 1 || operand > 8) return STATUS_BAD_FORMAT;
          RETURN_IF_FAILED(read_process(reader, top, operand, &top));
          break;
        case DW_OP_dup:
          push = top;
          pushes = true;
          break;
        case DW_OP_drop:
          --depth;
          break;
        case DW_OP_over:
          push = stack[depth - 2];
          pushes = true;
          break;
        case DW_OP_pick:
          if (operand >= depth) return STATUS_BAD_FORMAT;
          push = stack[depth - 1 - operand];
          pushes = true;
          break;
        case DW_OP_swap: {
          uint64_t t = stack[depth - 1];
          stack[depth - 1] = stack[depth - 2];
          stack[depth - 2] = t;
          break;
        }
        case DW_OP_rot: {
          uint64_t t = stack[depth - 1];
          stack[depth - 1] = stack[depth - 2];
          stack[depth - 2] = stack[depth - 3];
          stack[depth - 3] = t;
          break;
        }
        case DW_OP_abs:
          if ((int64_t)top < 0) top = 0 - top;
          break;
        case DW_OP_neg:
          top = 0 - top;
          break;
        case DW_OP_not:
          top = ~top;
          break;
        case DW_OP_plus_uconst:
          top += operand;
          break;
        case DW_OP_bra:
        case DW_OP_skip: {
          bool jump = true;
          if (op == DW_OP_bra) {
            jump = top != 0;
            --depth;
          }
          if (jump) {
            const uint64_t target = cursor.position + operand;  // operand is sign-extended
            if (target < start || target > end) return STATUS_BAD_FORMAT;
            RETURN_IF_FAILED(cursor_seek(&cursor, target));
          }
          break;
        }
        case DW_OP_bregx:
          if (operand > REG_PC) return STATUS_BAD_FORMAT;
          push = before->r[operand] + operand2;
          pushes = true;
          break;
        case DW_OP_nop:
          break;
        default: {  // the binary operators
          uint64_t b = stack[depth - 1];
          uint64_t a = stack[depth - 2];
          if ((op == DW_OP_div || op == DW_OP_mod) && b == 0) return STATUS_BAD_FORMAT;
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

}  // namespace

StatusCode cfi_eval_expression(CfiReader* reader, const RegisterSet* before, uint64_t start,
                               uint64_t end, const uint64_t* initial, uint64_t* result) {
  const uint64_t allowed = cfi_work_allowed(CFI_EXPRESSION_MAX_OPS);
  uint64_t ops = 0;
  const StatusCode status = evaluate(reader, before, start, end, initial, allowed, &ops, result);
  cfi_work_spend(ops, status == STATUS_RANGE && ops == allowed && allowed < CFI_EXPRESSION_MAX_OPS);
  return status;
}
