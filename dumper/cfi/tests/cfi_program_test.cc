// CFA programs, register recovery and DWARF expressions, as tables of byte strings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "cfi_test_util.h"
#include "memory/tests/self_reads.h"

namespace {

constexpr uint64_t kFunction = 0x1000;  // the FDE covers [0x1000, 0x1100); code_align 4, data_align -8

struct ProgramImage {
  CfiSection s;
  TestReader* t = nullptr;
  ProgramImage(const std::vector<uint8_t>& cie_instructions, const std::vector<uint8_t>& fde_instructions,
               int32_t pid = 0, uint64_t ra = 30) {
    CieShape c;
    c.instructions = cie_instructions;
    c.ra = ra;
    uint64_t cie = s.add_cie(c);
    FdeSpec f;
    f.cie = cie;
    f.pc_begin = kFunction;
    f.range = 0x100;
    f.instructions = fde_instructions;
    s.add_fde(f);
    s.terminator();
    t = new TestReader(s, 0, pid);
  }
  ~ProgramImage() { delete t; }
  CfiReader* reader() { return t->reader; }
};

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
std::vector<uint8_t> uleb(uint64_t v) { return ByteWriter().uleb(v).b; }
std::vector<uint8_t> sleb(int64_t v) { return ByteWriter().sleb(v).b; }
std::vector<uint8_t> u64(uint64_t v) { return ByteWriter().u64(v).b; }

const std::vector<uint8_t> kDefCfaSp = {DW_CFA_def_cfa, 31, 0};  // the usual CIE: CFA = sp + 0

// An expected rule. Expression ranges are given as their length and their end, counted from the
// start of the FDE's instructions.
struct Rule {
  int reg;  // -1: the CFA rule
  RegRule rule;
  bool relative;  // an expression range still to be moved to the FDE's instructions
};

Rule cfa(uint64_t reg, uint64_t offset) { return {-1, {RULE_REGISTER, reg, offset, 0, 0}, false}; }
Rule cfa_expression(uint64_t length, uint64_t end) {
  return {-1, {RULE_VAL_EXPRESSION, 0, 0, end - length, end}, true};
}
Rule offset(int reg, uint64_t n) { return {reg, {RULE_OFFSET, 0, n, 0, 0}, false}; }
Rule val_offset(int reg, uint64_t n) { return {reg, {RULE_VAL_OFFSET, 0, n, 0, 0}, false}; }
Rule in_register(int reg, uint64_t source) { return {reg, {RULE_REGISTER, source, 0, 0, 0}, false}; }
Rule undefined(int reg) { return {reg, {RULE_UNDEFINED, 0, 0, 0, 0}, false}; }
Rule expression(int reg, uint64_t length, uint64_t end) {
  return {reg, {RULE_EXPRESSION, 0, 0, end - length, end}, true};
}
Rule val_expression(int reg, uint64_t length, uint64_t end) {
  return {reg, {RULE_VAL_EXPRESSION, 0, 0, end - length, end}, true};
}

struct ProgramCase {
  const char* name;
  std::vector<uint8_t> cie;
  std::vector<uint8_t> fde;
  uint64_t pc_offset;
  bool ok;
  std::vector<Rule> rules;  // every register not listed must keep RULE_SAME
  int32_t ra_signed;
};

uint64_t neg(uint64_t v) { return 0 - v; }

const std::vector<uint8_t> kRemember129 = [] {
  std::vector<uint8_t> v(129, DW_CFA_remember_state);
  return v;
}();
const std::vector<uint8_t> kRemember128Restore128 = [] {
  std::vector<uint8_t> v;
  v.insert(v.end(), 128, DW_CFA_remember_state);
  v.insert(v.end(), {DW_CFA_def_cfa_offset, 64});
  v.insert(v.end(), 128, DW_CFA_restore_state);
  return v;
}();

TEST(CfiProgram, RulesTable) {
  const ProgramCase cases[] = {
      {"CIE rules only", kDefCfaSp, {}, 0, true, {cfa(31, 0)}, 0},
      {"advance past the pc keeps the CIE rules", kDefCfaSp,
       {DW_CFA_advance_loc | 1, DW_CFA_def_cfa_offset, 16}, 3, true, {cfa(31, 0)}, 0},
      {"pc exactly at the advanced location", kDefCfaSp,
       {DW_CFA_advance_loc | 1, DW_CFA_def_cfa_offset, 16}, 4, true, {cfa(31, 16)}, 0},
      {"DW_CFA_offset", kDefCfaSp, {DW_CFA_offset | 30, 2, DW_CFA_offset | 29, 4}, 0, true,
       {cfa(31, 0), offset(30, neg(16)), offset(29, neg(32))}, 0},
      {"DW_CFA_restore returns to the CIE rule", cat({kDefCfaSp, {DW_CFA_offset | 19, 1}}),
       {DW_CFA_offset | 19, 4, DW_CFA_advance_loc | 1, DW_CFA_restore | 19}, 8, true,
       {cfa(31, 0), offset(19, neg(8))}, 0},
      {"DW_CFA_restore of a rule the CIE did not set", kDefCfaSp,
       {DW_CFA_offset | 19, 4, DW_CFA_restore | 19}, 0, true, {cfa(31, 0)}, 0},
      {"DW_CFA_set_loc not reached", kDefCfaSp,
       cat({{DW_CFA_set_loc}, u64(0x1008), {DW_CFA_def_cfa_offset, 32}}), 4, true, {cfa(31, 0)}, 0},
      {"DW_CFA_set_loc reached", kDefCfaSp,
       cat({{DW_CFA_set_loc}, u64(0x1008), {DW_CFA_def_cfa_offset, 32}}), 8, true, {cfa(31, 32)},
       0},
      {"DW_CFA_set_loc backwards is taken", kDefCfaSp,
       cat({{DW_CFA_set_loc}, u64(0xff0), {DW_CFA_def_cfa_offset, 32}}), 0, true, {cfa(31, 32)}, 0},
      {"DW_CFA_advance_loc1", kDefCfaSp, {DW_CFA_advance_loc1, 2, DW_CFA_def_cfa_offset, 8}, 8,
       true, {cfa(31, 8)}, 0},
      {"DW_CFA_advance_loc1 past", kDefCfaSp, {DW_CFA_advance_loc1, 2, DW_CFA_def_cfa_offset, 8}, 7,
       true, {cfa(31, 0)}, 0},
      {"DW_CFA_advance_loc2", kDefCfaSp,
       {DW_CFA_advance_loc2, 0x01, 0x00, DW_CFA_def_cfa_offset, 8}, 4, true, {cfa(31, 8)}, 0},
      {"DW_CFA_advance_loc4 past", kDefCfaSp,
       {DW_CFA_advance_loc4, 0x10, 0, 0, 0, DW_CFA_def_cfa_offset, 8}, 0x3f, true, {cfa(31, 0)}, 0},
      {"DW_CFA_advance_loc4", kDefCfaSp,
       {DW_CFA_advance_loc4, 0x10, 0, 0, 0, DW_CFA_def_cfa_offset, 8}, 0x40, true, {cfa(31, 8)}, 0},
      {"DW_CFA_offset_extended", kDefCfaSp, {DW_CFA_offset_extended, 19, 2}, 0, true,
       {cfa(31, 0), offset(19, neg(16))}, 0},
      {"DW_CFA_restore_extended", cat({kDefCfaSp, {DW_CFA_offset_extended, 20, 3}}),
       {DW_CFA_offset_extended, 20, 5, DW_CFA_restore_extended, 20}, 0, true,
       {cfa(31, 0), offset(20, neg(24))}, 0},
      {"DW_CFA_undefined", kDefCfaSp, {DW_CFA_undefined, 30}, 0, true, {cfa(31, 0), undefined(30)},
       0},
      {"DW_CFA_same_value", cat({kDefCfaSp, {DW_CFA_undefined, 19}}), {DW_CFA_same_value, 19}, 0,
       true, {cfa(31, 0)}, 0},
      {"DW_CFA_register", kDefCfaSp, {DW_CFA_register, 19, 20}, 0, true,
       {cfa(31, 0), in_register(19, 20)}, 0},
      {"remember/restore in reverse order, one left", kDefCfaSp,
       {DW_CFA_remember_state, DW_CFA_def_cfa_offset, 16, DW_CFA_remember_state, DW_CFA_def_cfa_offset,
        32, DW_CFA_restore_state},
       0, true, {cfa(31, 16)}, 0},
      {"remember/restore in reverse order, both", kDefCfaSp,
       {DW_CFA_remember_state, DW_CFA_def_cfa_offset, 16, DW_CFA_remember_state, DW_CFA_def_cfa_offset,
        32, DW_CFA_restore_state, DW_CFA_restore_state},
       0, true, {cfa(31, 0)}, 0},
      {"restore without remember goes on", kDefCfaSp,
       {DW_CFA_restore_state, DW_CFA_def_cfa_offset, 8}, 0, true, {cfa(31, 8)}, 0},
      {"128 remembered states", kDefCfaSp, kRemember128Restore128, 0, true, {cfa(31, 0)}, 0},
      {"129 remembered states fail", kDefCfaSp, kRemember129, 0, false, {}, 0},
      // the CIE runs 5 instructions (def_cfa and 4 nops of padding)
      {"a program of 2^20 instructions runs", kDefCfaSp,
       std::vector<uint8_t>((1u << 20) - 5, DW_CFA_nop), 0, true, {cfa(31, 0)}, 0},
      {"one instruction more fails", kDefCfaSp, std::vector<uint8_t>((1u << 20) - 4, DW_CFA_nop), 0,
       false, {}, 0},
      {"DW_CFA_def_cfa", kDefCfaSp, {DW_CFA_def_cfa, 29, 16}, 0, true, {cfa(29, 16)}, 0},
      {"DW_CFA_def_cfa keeps any register", kDefCfaSp, cat({{DW_CFA_def_cfa}, uleb(70000), {8}}), 0,
       true, {cfa(70000, 8)}, 0},
      {"DW_CFA_def_cfa_register", cat({{DW_CFA_def_cfa, 31, 48}}), {DW_CFA_def_cfa_register, 29}, 0,
       true, {cfa(29, 48)}, 0},
      {"DW_CFA_def_cfa_offset before DW_CFA_def_cfa", {}, {DW_CFA_def_cfa_offset, 16}, 0, false, {},
       0},
      {"DW_CFA_def_cfa_register before DW_CFA_def_cfa", {}, {DW_CFA_def_cfa_register, 29}, 0, false,
       {}, 0},
      {"DW_CFA_def_cfa_offset_sf before DW_CFA_def_cfa", {}, {DW_CFA_def_cfa_offset_sf, 0x7e}, 0,
       false, {}, 0},
      {"DW_CFA_def_cfa_offset after an expression CFA",
       {DW_CFA_def_cfa_expression, 2, DW_OP_breg31, 0x10}, {DW_CFA_def_cfa_offset, 16}, 0, false,
       {}, 0},
      {"DW_CFA_def_cfa_expression", kDefCfaSp, {DW_CFA_def_cfa_expression, 2, DW_OP_breg31, 0x10},
       0, true, {cfa_expression(2, 4)}, 0},
      {"DW_CFA_expression", kDefCfaSp, {DW_CFA_expression, 19, 2, DW_OP_plus_uconst, 0x10}, 0, true,
       {cfa(31, 0), expression(19, 2, 5)}, 0},
      {"DW_CFA_val_expression", kDefCfaSp, {DW_CFA_val_expression, 20, 1, DW_OP_nop}, 0, true,
       {cfa(31, 0), val_expression(20, 1, 4)}, 0},
      {"DW_CFA_offset_extended_sf", kDefCfaSp, cat({{DW_CFA_offset_extended_sf, 19}, sleb(-2)}), 0,
       true, {cfa(31, 0), offset(19, 16)}, 0},
      {"DW_CFA_def_cfa_sf", kDefCfaSp, cat({{DW_CFA_def_cfa_sf, 29}, sleb(-2)}), 0, true,
       {cfa(29, 16)}, 0},
      {"DW_CFA_def_cfa_offset_sf", kDefCfaSp, cat({{DW_CFA_def_cfa_offset_sf}, sleb(-4)}), 0, true,
       {cfa(31, 32)}, 0},
      {"DW_CFA_val_offset", kDefCfaSp, {DW_CFA_val_offset, 19, 2}, 0, true,
       {cfa(31, 0), val_offset(19, neg(16))}, 0},
      {"DW_CFA_val_offset_sf", kDefCfaSp, cat({{DW_CFA_val_offset_sf, 19}, sleb(1)}), 0, true,
       {cfa(31, 0), val_offset(19, neg(8))}, 0},
      {"DW_CFA_GNU_args_size", kDefCfaSp, {DW_CFA_GNU_args_size, 0x90, 0x01}, 0, true, {cfa(31, 0)},
       0},
      {"DW_CFA_GNU_negative_offset_extended is not factored", kDefCfaSp,
       {DW_CFA_GNU_negative_offset_extended, 19, 16}, 0, true, {cfa(31, 0), offset(19, neg(16))},
       0},
      {"DW_CFA_AARCH64_negate_ra_state", kDefCfaSp, {DW_CFA_AARCH64_negate_ra_state}, 0, true,
       {cfa(31, 0)}, 1},
      {"negate_ra_state twice", kDefCfaSp,
       {DW_CFA_AARCH64_negate_ra_state, DW_CFA_AARCH64_negate_ra_state}, 0, true, {cfa(31, 0)}, 0},
      {"restore_state brings the signed state back", kDefCfaSp,
       {DW_CFA_AARCH64_negate_ra_state, DW_CFA_remember_state, DW_CFA_AARCH64_negate_ra_state,
        DW_CFA_restore_state},
       0, true, {cfa(31, 0)}, 1},
      {"rules of register 40 are ignored", kDefCfaSp,
       {DW_CFA_offset_extended, 40, 2, DW_CFA_expression, 41, 1, DW_OP_nop, DW_CFA_offset | 63, 1},
       0, true, {cfa(31, 0)}, 0},
      {"register 65534 is accepted", kDefCfaSp, cat({{DW_CFA_offset_extended}, uleb(65534), {2}}),
       0, true, {cfa(31, 0)}, 0},
      {"register 65535 fails", kDefCfaSp, cat({{DW_CFA_offset_extended}, uleb(65535), {2}}), 0,
       false, {}, 0},
      {"DW_CFA_register source 65535 fails", kDefCfaSp, cat({{DW_CFA_register, 19}, uleb(65535)}),
       0, false, {}, 0},
      {"block longer than the instructions", kDefCfaSp,
       {DW_CFA_expression, 19, 100, DW_OP_plus_uconst, 0x10}, 0, false, {}, 0},
      {"block whose length wraps the cursor", kDefCfaSp,
       cat({{DW_CFA_expression, 19}, uleb(~0ull - 2), {DW_OP_nop}}), 0, false, {}, 0},
      {"CFA block past the end", kDefCfaSp, cat({{DW_CFA_def_cfa_expression}, uleb(1ull << 40)}), 0,
       false, {}, 0},
      {"operand cut by the end", kDefCfaSp, {DW_CFA_offset_extended}, 0, false, {}, 0},
      {"opcode 0x17 is rejected", kDefCfaSp, {0x17}, 0, false, {}, 0},
      {"opcode 0x2c is rejected", kDefCfaSp, {0x2c}, 0, false, {}, 0},
      {"opcode 0x30 is rejected", kDefCfaSp, {0x30}, 0, false, {}, 0},
      {"opcode 0x3f is rejected", kDefCfaSp, {0x3f}, 0, false, {}, 0},
      {"a rejected opcode after the pc is not run", kDefCfaSp, {DW_CFA_advance_loc | 1, 0x17}, 0,
       true, {cfa(31, 0)}, 0},
      {"bad CIE instructions", {DW_CFA_def_cfa, 31, 0, 0x3f}, {}, 0, false, {}, 0},
  };
  for (const ProgramCase& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramImage image(c.cie, c.fde);
    ASSERT_NE(image.reader(), nullptr);
    FdeInfo fde;
    ASSERT_EQ(cfi_find_fde(image.reader(), kFunction + c.pc_offset, &fde), STATUS_OK);
    CfiRow row;
    StatusCode status = cfi_run_program(image.reader(), &fde, kFunction + c.pc_offset, &row);
    const uint64_t fde_start = fde.instructions_start;
    if (!c.ok) {
      EXPECT_EQ(status, STATUS_NOT_FOUND);
      continue;
    }
    ASSERT_EQ(status, 0);
    EXPECT_EQ(row.ra_signed, c.ra_signed);
    CfiRow expected;
    memset(&expected, 0, sizeof(expected));
    for (const Rule& r : c.rules) {
      RegRule rule = r.rule;
      if (r.relative) {
        rule.expression_start += fde_start;
        rule.expression_end += fde_start;
      }
      if (r.reg < 0) {
        expected.cfa = rule;
      } else {
        expected.regs[r.reg] = rule;
      }
    }
    auto same = [](const RegRule& a, const RegRule& b) {
      return a.kind == b.kind &&
             (a.kind == RULE_SAME || a.kind == RULE_UNDEFINED ||
              (a.reg == b.reg && a.offset == b.offset && a.expression_start == b.expression_start &&
               a.expression_end == b.expression_end));
    };
    auto text = [](const RegRule& r) {
      return ::testing::Message() << "kind " << (int)r.kind << " reg " << r.reg << " offset "
                                  << (int64_t)r.offset << " expression [" << r.expression_start
                                  << ", " << r.expression_end << ")";
    };
    EXPECT_TRUE(same(row.cfa, expected.cfa)) << "CFA " << text(row.cfa);
    for (uint64_t m = 0; m < CFI_UNWOUND_REGISTERS; ++m) {
      EXPECT_TRUE(same(row.regs[m], expected.regs[m])) << "register " << m << ": " << text(row.regs[m]);
    }
  }
}

// How often each warning text appears in the log of running the program `runs` times.
std::vector<int> warning_counts(const std::vector<uint8_t>& program, int runs,
                                const std::vector<const char*>& texts) {
  ProgramImage image(kDefCfaSp, program);
  FdeInfo fde;
  EXPECT_EQ(cfi_find_fde(image.reader(), kFunction, &fde), STATUS_OK);
  testing::internal::CaptureStderr();
  for (int i = 0; i < runs; ++i) {
    CfiRow row;
    EXPECT_EQ(cfi_run_program(image.reader(), &fde, kFunction, &row), 0);
  }
  const std::string log = testing::internal::GetCapturedStderr();
  std::vector<int> counts;
  for (const char* text : texts) {
    int found = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++found;
    counts.push_back(found);
  }
  return counts;
}

constexpr const char* RESTORE_WARNING = "DWARF: attempt to restore without remember";
constexpr const char* BACKWARDS_WARNING = "DWARF: PC is moving backwards";

std::vector<uint8_t> repeated(const std::vector<uint8_t>& piece, size_t times) {
  std::vector<uint8_t> out;
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

// Each kind of warning goes to the log once per run of a program, however often the program
// repeats the fault: a million restores without a remembered state are one line, not a million.
TEST(CfiProgram, WarningsGoToTheLogOncePerProgramAndKind) {
  const std::vector<uint8_t> backwards =
      cat({{DW_CFA_set_loc}, u64(kFunction), {DW_CFA_set_loc}, u64(kFunction - 0x10)});
  struct Case {
    const char* what;
    std::vector<uint8_t> fde;
    int runs;
    std::vector<int> counts;  // restore, backwards
  } cases[] = {
      {"restores around a remembered state",
       {DW_CFA_restore_state, DW_CFA_restore_state, DW_CFA_remember_state, DW_CFA_restore_state,
        DW_CFA_restore_state},
       1, {1, 0}},
      {"a million restores", repeated({DW_CFA_restore_state}, 1000000), 1, {1, 0}},
      {"a pc moving backwards again and again", repeated(backwards, 300000), 1, {0, 1}},
      {"both kinds", cat({repeated(backwards, 1000), repeated({DW_CFA_restore_state}, 1000)}), 1,
       {1, 1}},
      {"every run of the program warns again", repeated({DW_CFA_restore_state}, 1000), 3, {3, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(warning_counts(c.fde, c.runs, {RESTORE_WARNING, BACKWARDS_WARNING}), c.counts) << c.what;
  }
}

// ---- cfi_step over a fake stack in this process ----

struct StepCase {
  const char* name;
  std::vector<uint8_t> cie;
  std::vector<uint8_t> fde;
  uint64_t pc_offset;
  StatusCode status;
  int32_t finished;
  // expected registers given the fake stack; -1 entries are not checked
  std::function<void(const RegisterSet& before, uint64_t stack, RegisterSet& expected)> expect;
};

TEST(CfiStep, RegisterRecovery) {
  if (!self_reads_work()) GTEST_SKIP() << "no process_vm_readv here";
  uint64_t stack[16];
  for (int i = 0; i < 16; ++i) stack[i] = 0x5000 + i;
  stack[3] = 0;  // a saved return address of 0
  stack[5] = 0x0012000000401234ull;  // a return address signed with pointer authentication
  const uint64_t sp = (uint64_t)stack;
  // x29 at CFA-32, x30 at CFA-24
  const std::vector<uint8_t> frame32 = {DW_CFA_advance_loc | 1, DW_CFA_def_cfa_offset, 32,
                                        DW_CFA_offset | 29, 4, DW_CFA_offset | 30, 3};

  const StepCase cases[] = {
      {"saved x29 and x30", kDefCfaSp, frame32, 4, 0, 0,
       [](const RegisterSet&, uint64_t s, RegisterSet& e) {
         e.r[29] = 0x5000, e.r[30] = 0x5001, e.r[REG_SP] = s + 32, e.r[REG_PC] = 0x5001;
       }},
      {"before the prologue: the link register is the return address", kDefCfaSp, frame32, 0, 0, 0,
       [](const RegisterSet& b, uint64_t, RegisterSet& e) { e.r[REG_PC] = b.r[30]; }},
      {"undefined return address ends the unwind", kDefCfaSp, {DW_CFA_undefined, 30}, 0, 0, 1,
       [](const RegisterSet&, uint64_t, RegisterSet& e) { e.r[REG_PC] = 0; }},
      {"saved return address 0 ends the unwind", kDefCfaSp,
       {DW_CFA_def_cfa_offset, 32, DW_CFA_offset | 30, 1}, 0, 0, 1,
       [](const RegisterSet&, uint64_t s, RegisterSet& e) {
         e.r[30] = 0, e.r[REG_SP] = s + 32, e.r[REG_PC] = 0;
       }},
      {"expression rule reads at CFA + 16", kDefCfaSp,
       {DW_CFA_expression, 30, 2, DW_OP_plus_uconst, 0x10}, 0, 0, 0,
       [](const RegisterSet&, uint64_t, RegisterSet& e) { e.r[30] = 0x5002, e.r[REG_PC] = 0x5002; }},
      {"val_expression rule", kDefCfaSp,
       {DW_CFA_val_expression, 19, 3, DW_OP_breg31, 0x08, DW_OP_deref}, 0, 0, 0,
       [](const RegisterSet&, uint64_t, RegisterSet& e) { e.r[19] = 0x5001; }},
      {"val_offset rule", kDefCfaSp, {DW_CFA_def_cfa_offset, 16, DW_CFA_val_offset, 19, 1}, 0, 0, 0,
       [](const RegisterSet&, uint64_t s, RegisterSet& e) { e.r[19] = s + 8, e.r[REG_SP] = s + 16; }},
      {"registers swap from the values before the step", kDefCfaSp,
       {DW_CFA_register, 19, 20, DW_CFA_register, 20, 19}, 0, 0,
       0,
       [](const RegisterSet& b, uint64_t, RegisterSet& e) { e.r[19] = b.r[20], e.r[20] = b.r[19]; }},
      {"CFA from an expression", {DW_CFA_def_cfa_expression, 2, DW_OP_breg31, 0x10},
       {DW_CFA_offset | 20, 1}, 0, 0, 0,
       [](const RegisterSet&, uint64_t s, RegisterSet& e) {
         e.r[20] = 0x5001, e.r[REG_SP] = s + 16;
       }},
      {"CFA based on x29", kDefCfaSp, {DW_CFA_def_cfa, 29, 8, DW_CFA_offset | 30, 1}, 0, 0, 0,
       [](const RegisterSet& b, uint64_t, RegisterSet& e) {
         e.r[REG_SP] = b.r[29] + 8, e.r[30] = 0x5004, e.r[REG_PC] = 0x5004;
       }},
      {"signed return address is stripped", kDefCfaSp,
       {DW_CFA_AARCH64_negate_ra_state, DW_CFA_def_cfa_offset, 48, DW_CFA_offset | 30, 1}, 0, 0, 0,
       [](const RegisterSet&, uint64_t s, RegisterSet& e) {
         e.r[30] = 0x0012000000401234ull, e.r[REG_SP] = s + 48, e.r[REG_PC] = 0x401234;
       }},
      {"unsigned return address is kept as read", kDefCfaSp,
       {DW_CFA_def_cfa_offset, 48, DW_CFA_offset | 30, 1}, 0, 0, 0,
       [](const RegisterSet&, uint64_t s, RegisterSet& e) {
         e.r[30] = 0x0012000000401234ull, e.r[REG_SP] = s + 48, e.r[REG_PC] = 0x0012000000401234ull;
       }},
      {"return-address column other than x30", kDefCfaSp,
       {DW_CFA_def_cfa_offset, 16, DW_CFA_offset | 19, 1}, 0, 0, 0,
       [](const RegisterSet&, uint64_t s, RegisterSet& e) {
         e.r[19] = 0x5001, e.r[REG_SP] = s + 16, e.r[REG_PC] = 0x5001;
       }},
      {"no CFA rule", {}, {}, 0, STATUS_UNSUPPORTED, 0, nullptr},
      {"CFA register above 32", kDefCfaSp, {DW_CFA_def_cfa, 40, 0}, 0, STATUS_RANGE, 0, nullptr},
      {"register rule source above 32", kDefCfaSp, {DW_CFA_register, 19, 40}, 0, STATUS_RANGE, 0,
       nullptr},
      {"program failure", kDefCfaSp, {0x3f}, 0, STATUS_NOT_FOUND, 0, nullptr},
      {"saved value unreadable", kDefCfaSp, {DW_CFA_def_cfa, 28, 16, DW_CFA_offset | 30, 1}, 0,
       STATUS_NO_DATA, 0, nullptr},
      {"CFA expression failure", kDefCfaSp, {DW_CFA_def_cfa_expression, 1, 0x97}, 0,
       STATUS_UNSUPPORTED, 0, nullptr},
      {"register expression failure", kDefCfaSp,
       {DW_CFA_expression, 19, 1, DW_OP_drop, DW_CFA_offset | 30, 1}, 0, STATUS_BAD_FORMAT, 0,
       nullptr},
  };
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t ra = 30;
    if (strcmp(c.name, "return-address column other than x30") == 0) ra = 19;
    ProgramImage image(c.cie, c.fde, getpid(), ra);
    RegisterSet regs;
    for (int i = 0; i < REG_COUNT; ++i) regs.r[i] = 0x100 + i;
    regs.r[REG_SP] = sp;
    regs.r[28] = 0;  // an unreadable base
    regs.r[29] = sp + 0x20;
    const RegisterSet before = regs;
    int32_t finished = 5;
    StatusCode status = cfi_step(image.reader(), &regs, kFunction + c.pc_offset, 0, &finished);
    ASSERT_EQ(status, c.status);
    if (status != 0) {
      if (status == STATUS_NOT_FOUND || status == STATUS_UNSUPPORTED || status == STATUS_RANGE) {
        EXPECT_EQ(memcmp(&regs, &before, sizeof regs), 0);
      }
      continue;
    }
    RegisterSet expected = before;
    expected.r[REG_SP] = sp;  // CFA sp+0 unless the case says otherwise
    expected.r[REG_PC] = before.r[30];
    c.expect(before, sp, expected);
    EXPECT_EQ(finished, c.finished);
    for (int i = 0; i < REG_COUNT; ++i) {
      EXPECT_EQ(regs.r[i], expected.r[i]) << "register " << i;
    }
  }
}

TEST(CfiStep, NoFdeLeavesTheRegisters) {
  ProgramImage image(kDefCfaSp, {});
  RegisterSet regs;
  for (int i = 0; i < REG_COUNT; ++i) regs.r[i] = i;
  const RegisterSet before = regs;
  int32_t finished = 0;
  EXPECT_EQ(cfi_step(image.reader(), &regs, kFunction + 0x100, 0, &finished), STATUS_NOT_FOUND);
  EXPECT_EQ(cfi_step(image.reader(), &regs, kFunction - 1, 0, &finished), STATUS_NOT_FOUND);
  EXPECT_EQ(memcmp(&regs, &before, sizeof regs), 0);
}

TEST(Pac, Strip) {
  struct Case {
    uint64_t mask;
    uint64_t address;
    uint64_t stripped;
  };
  const Case cases[] = {
      {0, 0x0012000000401234ull, 0x0000000000401234ull},
      {0, 0x0000007fabcd1234ull, 0x0000007fabcd1234ull},
      {0, 0x2a85ffc010001234ull, 0xffffffc010001234ull},  // kernel half: top bits set
      {0x007f000000000000ull, 0x0012000000401234ull, 0x0000000000401234ull},
      {0x007f000000000000ull, 0xb412000000401234ull, 0xb400000000401234ull},  // tag bits kept
      {0x007fff8000000000ull, 0x0012008000401234ull, 0x0000000000401234ull},  // 39-bit VA
      {0x007fff8000000000ull, 0xff80ffc010001234ull, 0xffffffc010001234ull},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pac_strip(c.address, c.mask), c.stripped) << std::hex << c.address;
  }
}

// ---- expressions ----

struct ExprCase {
  const char* name;
  std::vector<uint8_t> bytes;
  bool has_initial;
  uint64_t initial;
  StatusCode status;
  uint64_t result;
};

const uint64_t kMin = 1ull << 63;

std::vector<uint8_t> pushes(int n) {
  std::vector<uint8_t> v(n, DW_OP_lit0);
  return v;
}

TEST(CfiExpression, Table) {
  const ExprCase cases[] = {
      {"addr", cat({{DW_OP_addr}, u64(0x1122334455667788)}), false, 0, 0, 0x1122334455667788},
      {"const1u", {DW_OP_const1u, 0xff}, false, 0, 0, 0xff},
      {"const1s", {DW_OP_const1s, 0xff}, false, 0, 0, ~0ull},
      {"const2u", {DW_OP_const2u, 0x00, 0x80}, false, 0, 0, 0x8000},
      {"const2s", {DW_OP_const2s, 0x00, 0x80}, false, 0, 0, neg(0x8000)},
      {"const4u", {DW_OP_const4u, 0, 0, 0, 0x80}, false, 0, 0, 0x80000000},
      {"const4s", {DW_OP_const4s, 0, 0, 0, 0x80}, false, 0, 0, neg(0x80000000)},
      {"const8u", cat({{DW_OP_const8u}, u64(kMin)}), false, 0, 0, kMin},
      {"const8s", cat({{DW_OP_const8s}, u64(~0ull)}), false, 0, 0, ~0ull},
      {"constu", cat({{DW_OP_constu}, uleb(300)}), false, 0, 0, 300},
      {"consts", cat({{DW_OP_consts}, sleb(-300)}), false, 0, 0, neg(300)},
      {"dup", {DW_OP_lit0 + 5, DW_OP_dup, DW_OP_plus}, false, 0, 0, 10},
      {"drop", {DW_OP_lit0 + 5, DW_OP_lit0 + 6, DW_OP_drop}, false, 0, 0, 5},
      {"over", {DW_OP_lit0 + 5, DW_OP_lit0 + 6, DW_OP_over}, false, 0, 0, 5},
      {"pick 0 is dup", {DW_OP_lit0 + 5, DW_OP_lit0 + 6, DW_OP_pick, 0, DW_OP_plus}, false, 0, 0,
       12},
      {"pick 1", {DW_OP_lit0 + 5, DW_OP_lit0 + 6, DW_OP_pick, 1}, false, 0, 0, 5},
      {"pick at the depth", {DW_OP_lit0 + 5, DW_OP_lit0 + 6, DW_OP_pick, 2}, false, 0,
       STATUS_BAD_FORMAT, 0},
      {"swap", {DW_OP_lit0 + 5, DW_OP_lit0 + 6, DW_OP_swap, DW_OP_minus}, false, 0, 0, 1},
      {"rot", {DW_OP_lit0 + 1, DW_OP_lit0 + 2, DW_OP_lit0 + 3, DW_OP_rot, DW_OP_drop, DW_OP_drop},
       false, 0, 0, 3},  // 1 2 3 -> 3 1 2
      {"rot order", {0x31, 0x32, 0x33, 0x17}, false, 0, 0, 2},
      {"abs", cat({{DW_OP_consts}, sleb(-7), {DW_OP_abs}}), false, 0, 0, 7},
      {"abs of INT64_MIN", cat({{DW_OP_const8u}, u64(kMin), {DW_OP_abs}}), false, 0, 0, kMin},
      {"and", {DW_OP_lit0 + 12, DW_OP_lit0 + 10, DW_OP_and}, false, 0, 0, 8},
      {"div signed", cat({{DW_OP_consts}, sleb(-12), {DW_OP_lit0 + 4, DW_OP_div}}), false, 0, 0,
       neg(3)},
      {"div INT64_MIN by -1",
       cat({{DW_OP_const8u}, u64(kMin), {DW_OP_consts}, sleb(-1), {DW_OP_div}}), false, 0, 0, kMin},
      {"div by 0", {DW_OP_lit0 + 4, DW_OP_lit0, DW_OP_div}, false, 0, STATUS_BAD_FORMAT, 0},
      {"minus", {DW_OP_lit0 + 5, DW_OP_lit0 + 7, DW_OP_minus}, false, 0, 0, neg(2)},
      {"mod unsigned", cat({{DW_OP_consts}, sleb(-1), {DW_OP_lit0 + 10, DW_OP_mod}}), false, 0, 0,
       5},  // 2^64-1 mod 10
      {"mod by 0", {0x34, 0x30, 0x1d}, false, 0, STATUS_BAD_FORMAT, 0},
      {"mul wraps", cat({{DW_OP_const8u}, u64(kMin), {DW_OP_lit0 + 2, DW_OP_mul}}), false, 0, 0, 0},
      {"neg", {DW_OP_lit0 + 5, DW_OP_neg}, false, 0, 0, neg(5)},
      {"neg of INT64_MIN", cat({{DW_OP_const8u}, u64(kMin), {DW_OP_neg}}), false, 0, 0, kMin},
      {"not", {DW_OP_lit0, DW_OP_not}, false, 0, 0, ~0ull},
      {"or", {DW_OP_lit0 + 1, DW_OP_lit0 + 2, DW_OP_or}, false, 0, 0, 3},
      {"plus", {DW_OP_lit0 + 1, DW_OP_lit0 + 2, DW_OP_plus}, false, 0, 0, 3},
      {"plus_uconst", cat({{DW_OP_plus_uconst}, uleb(16)}), true, 0x1000, 0, 0x1010},
      // shift taken mod 64
      {"shl", {DW_OP_lit0 + 1, DW_OP_const1u, 65, DW_OP_shl}, false, 0, 0, 2},
      {"shr logical", cat({{0x11}, sleb(-16), {0x34, 0x25}}), false, 0, 0, 0x0fffffffffffffffull},
      {"shra", cat({{DW_OP_consts}, sleb(-16), {DW_OP_lit0 + 2, DW_OP_shra}}), false, 0, 0, neg(4)},
      {"shra positive", {DW_OP_const1u, 0x40, DW_OP_lit0 + 2, DW_OP_shra}, false, 0, 0, 0x10},
      {"xor", {DW_OP_lit0 + 3, DW_OP_lit0 + 5, DW_OP_xor}, false, 0, 0, 6},
      {"eq", {DW_OP_lit0 + 3, DW_OP_lit0 + 3, DW_OP_eq}, false, 0, 0, 1},
      {"ge signed", cat({{DW_OP_consts}, sleb(-1), {DW_OP_lit0 + 1, DW_OP_ge}}), false, 0, 0, 0},
      {"gt", {DW_OP_lit0 + 3, DW_OP_lit0 + 2, DW_OP_gt}, false, 0, 0, 1},
      {"le", {DW_OP_lit0 + 3, DW_OP_lit0 + 2, DW_OP_le}, false, 0, 0, 0},
      {"lt signed", cat({{DW_OP_consts}, sleb(-1), {DW_OP_lit0 + 1, DW_OP_lt}}), false, 0, 0, 1},
      {"ne", {DW_OP_lit0 + 3, DW_OP_lit0 + 2, DW_OP_ne}, false, 0, 0, 1},
      {"bra on 0 continues", {DW_OP_lit0, DW_OP_bra, 2, 0, DW_OP_lit0 + 1, DW_OP_lit0 + 2}, false,
       0, 0, 2},
      {"bra on non-zero jumps", {DW_OP_lit0 + 1, DW_OP_bra, 1, 0, DW_OP_lit0 + 15, DW_OP_lit0 + 3},
       false, 0, 0, 3},
      // counts 3 down to 0: lit3; dup bra +... a loop with a negative offset
      {"bra backwards loops", {0x33, 0x31, 0x1c, 0x12, 0x28, 0xfa, 0xff}, false, 0, 0, 0},
      {"bra target before the start", {DW_OP_lit0 + 1, DW_OP_bra, 0xf0, 0xff}, false, 0,
       STATUS_BAD_FORMAT, 0},
      {"bra target past the end", {DW_OP_lit0 + 1, DW_OP_bra, 0x10, 0x00}, false, 0,
       STATUS_BAD_FORMAT, 0},
      {"skip to the end", {DW_OP_lit0 + 1, DW_OP_skip, 1, 0, DW_OP_lit0 + 15}, false, 0, 0, 1},
      {"skip loop ends after 1001 operations", {DW_OP_skip, 0xfd, 0xff}, false, 0, STATUS_RANGE, 0},
      {"1001 operations are allowed",
       cat({std::vector<uint8_t>(1000, DW_OP_nop), {DW_OP_lit0 + 1}}), false, 0, 0, 1},
      {"the 1002nd operation fails", cat({std::vector<uint8_t>(1001, DW_OP_nop), {DW_OP_lit0 + 1}}),
       false, 0, STATUS_RANGE, 0},
      {"lit31", {DW_OP_lit31}, false, 0, 0, 31},
      {"breg5", cat({{DW_OP_breg0 + 5}, sleb(-5)}), false, 0, 0, 0x105 - 5},
      {"breg31", {DW_OP_breg31, 8}, false, 0, 0, 0x11f + 8},
      {"bregx", cat({{DW_OP_bregx, 32}, sleb(4)}), false, 0, 0, 0x120 + 4},
      {"bregx 33", cat({{DW_OP_bregx, 33}, sleb(4)}), false, 0, STATUS_BAD_FORMAT, 0},
      {"nop", {DW_OP_nop, DW_OP_lit0 + 1}, false, 0, 0, 1},
      {"64 pushes", pushes(64), false, 0, 0, 0},
      {"65th push", pushes(65), false, 0, STATUS_NO_SPACE, 0},
      {"64th push after the initial value", pushes(64), true, 9, STATUS_NO_SPACE, 0},
      {"empty expression", {}, false, 0, STATUS_BAD_FORMAT, 0},
      {"empty with initial", {}, true, 42, 0, 42},
      {"drop to empty", {DW_OP_lit0 + 1, DW_OP_drop}, false, 0, STATUS_BAD_FORMAT, 0},
      {"dup on empty", {DW_OP_dup}, false, 0, STATUS_NO_DATA, 0},
      {"over on one", {DW_OP_lit0 + 1, DW_OP_over}, false, 0, STATUS_NO_DATA, 0},
      {"rot on two", {DW_OP_lit0 + 1, DW_OP_lit0 + 1, DW_OP_rot}, false, 0, STATUS_NO_DATA, 0},
      {"plus on one", {DW_OP_lit0 + 1, DW_OP_plus}, false, 0, STATUS_NO_DATA, 0},
      {"bra on empty", {DW_OP_bra, 0, 0}, false, 0, STATUS_NO_DATA, 0},
      {"deref on empty", {DW_OP_deref}, false, 0, STATUS_NO_DATA, 0},
      {"operand cut by the end", {DW_OP_const4u, 1, 2}, false, 0, STATUS_BAD_FORMAT, 0},
      {"reg0 unsupported", {DW_OP_reg0}, false, 0, STATUS_UNSUPPORTED, 0},
      {"regx unsupported", {DW_OP_regx, 1}, false, 0, STATUS_UNSUPPORTED, 0},
      {"fbreg unsupported", {DW_OP_fbreg, 1}, false, 0, STATUS_UNSUPPORTED, 0},
      {"xderef unsupported", {DW_OP_lit0 + 1, DW_OP_lit0 + 1, DW_OP_xderef}, false, 0,
       STATUS_UNSUPPORTED, 0},
      {"piece unsupported", {DW_OP_lit0 + 1, DW_OP_piece, 8}, false, 0, STATUS_UNSUPPORTED, 0},
      {"0x97 unsupported", {0x97}, false, 0, STATUS_UNSUPPORTED, 0},
      {"0xff unsupported", {0xff}, false, 0, STATUS_UNSUPPORTED, 0},
      {"deref_size 0", {DW_OP_lit0 + 1, DW_OP_deref_size, 0}, false, 0, STATUS_BAD_FORMAT, 0},
      {"deref_size 9", {DW_OP_lit0 + 1, DW_OP_deref_size, 9}, false, 0, STATUS_BAD_FORMAT, 0},
      {"deref of an unreadable address", {DW_OP_lit0, DW_OP_deref}, false, 0, STATUS_NO_DATA, 0},
      {"deref_size of an unreadable address", {DW_OP_lit0, DW_OP_deref_size, 4}, false, 0,
       STATUS_NO_DATA, 0},
  };
  RegisterSet regs;
  for (int i = 0; i < REG_COUNT; ++i) regs.r[i] = 0x100 + i;
  for (const ExprCase& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySource* source = make_source(c.bytes, 0x10, 4);
    CfiReader* reader = nullptr;
    cfi_reader_create(&reader, source, getpid(), 0, 0, 0x10, c.bytes.size(), CFI_EH_FRAME);
    ASSERT_NE(reader, nullptr);
    uint64_t result = 0xdead;
    StatusCode status = cfi_eval_expression(reader, &regs, 0x10, 0x10 + c.bytes.size(),
                                            c.has_initial ? &c.initial : nullptr, &result);
    EXPECT_EQ(status, c.status);
    if (c.status == 0 && status == 0) {
      EXPECT_EQ(result, c.result);
    }
    free(reader);
    memory_source_release(source);
  }
}

TEST(CfiExpression, DerefReadsTheProcess) {
  if (!self_reads_work()) GTEST_SKIP() << "no process_vm_readv here";
  uint64_t word = 0x8877665544332211ull;
  struct Case {
    std::vector<uint8_t> ops;
    uint64_t result;
  };
  const Case cases[] = {
      {{0x06}, 0x8877665544332211ull},
      {{0x94, 1}, 0x11},
      {{0x94, 2}, 0x2211},
      {{0x94, 4}, 0x44332211},
      {{0x94, 7}, 0x77665544332211ull},
      {{0x94, 8}, 0x8877665544332211ull},
  };
  RegisterSet regs = {};
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = cat({{0x0e}, u64((uint64_t)&word), c.ops});
    MemorySource* source = make_source(bytes);
    CfiReader* reader = nullptr;
    cfi_reader_create(&reader, source, getpid(), 0, 0, 0, bytes.size(), CFI_EH_FRAME);
    uint64_t result = 0;
    EXPECT_EQ(cfi_eval_expression(reader, &regs, 0, bytes.size(), nullptr, &result), 0);
    EXPECT_EQ(result, c.result);
    free(reader);
    memory_source_release(source);
  }
}

}  // namespace
