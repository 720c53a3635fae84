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

const std::vector<uint8_t> kDefCfaSp = {0x0c, 31, 0};  // the usual CIE: CFA = sp + 0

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
  std::vector<uint8_t> v(129, 0x0a);
  return v;
}();
const std::vector<uint8_t> kRemember128Restore128 = [] {
  std::vector<uint8_t> v;
  for (int i = 0; i < 128 + 2 + 128; ++i) v.push_back(i < 128 ? 0x0a : i == 128 ? 0x0e : i == 129 ? 0x40 : 0x0b);
  return v;
}();

TEST(CfiProgram, RulesTable) {
  const ProgramCase cases[] = {
      {"CIE rules only", kDefCfaSp, {}, 0, true, {cfa(31, 0)}, 0},
      {"advance past the pc keeps the CIE rules", kDefCfaSp, {0x41, 0x0e, 16}, 3, true,
       {cfa(31, 0)}, 0},
      {"pc exactly at the advanced location", kDefCfaSp, {0x41, 0x0e, 16}, 4, true,
       {cfa(31, 16)}, 0},
      {"DW_CFA_offset", kDefCfaSp, {0x9e, 2, 0x9d, 4}, 0, true,
       {cfa(31, 0), offset(30, neg(16)), offset(29, neg(32))}, 0},
      {"DW_CFA_restore returns to the CIE rule", cat({kDefCfaSp, {0x93, 1}}), {0x93, 4, 0x41, 0xd3},
       8, true, {cfa(31, 0), offset(19, neg(8))}, 0},
      {"DW_CFA_restore of a rule the CIE did not set", kDefCfaSp, {0x93, 4, 0xd3}, 0, true,
       {cfa(31, 0)}, 0},
      {"DW_CFA_set_loc not reached", kDefCfaSp, cat({{0x01}, u64(0x1008), {0x0e, 32}}), 4, true,
       {cfa(31, 0)}, 0},
      {"DW_CFA_set_loc reached", kDefCfaSp, cat({{0x01}, u64(0x1008), {0x0e, 32}}), 8, true,
       {cfa(31, 32)}, 0},
      {"DW_CFA_set_loc backwards is taken", kDefCfaSp, cat({{0x01}, u64(0xff0), {0x0e, 32}}), 0, true,
       {cfa(31, 32)}, 0},
      {"DW_CFA_advance_loc1", kDefCfaSp, {0x02, 2, 0x0e, 8}, 8, true, {cfa(31, 8)}, 0},
      {"DW_CFA_advance_loc1 past", kDefCfaSp, {0x02, 2, 0x0e, 8}, 7, true,
       {cfa(31, 0)}, 0},
      {"DW_CFA_advance_loc2", kDefCfaSp, {0x03, 0x01, 0x00, 0x0e, 8}, 4, true,
       {cfa(31, 8)}, 0},
      {"DW_CFA_advance_loc4 past", kDefCfaSp, {0x04, 0x10, 0, 0, 0, 0x0e, 8}, 0x3f, true,
       {cfa(31, 0)}, 0},
      {"DW_CFA_advance_loc4", kDefCfaSp, {0x04, 0x10, 0, 0, 0, 0x0e, 8}, 0x40, true,
       {cfa(31, 8)}, 0},
      {"DW_CFA_offset_extended", kDefCfaSp, {0x05, 19, 2}, 0, true,
       {cfa(31, 0), offset(19, neg(16))}, 0},
      {"DW_CFA_restore_extended", cat({kDefCfaSp, {0x05, 20, 3}}), {0x05, 20, 5, 0x06, 20}, 0, true,
       {cfa(31, 0), offset(20, neg(24))}, 0},
      {"DW_CFA_undefined", kDefCfaSp, {0x07, 30}, 0, true,
       {cfa(31, 0), undefined(30)}, 0},
      {"DW_CFA_same_value", cat({kDefCfaSp, {0x07, 19}}), {0x08, 19}, 0, true,
       {cfa(31, 0)}, 0},
      {"DW_CFA_register", kDefCfaSp, {0x09, 19, 20}, 0, true,
       {cfa(31, 0), in_register(19, 20)}, 0},
      {"remember/restore in reverse order, one left", kDefCfaSp,
       {0x0a, 0x0e, 16, 0x0a, 0x0e, 32, 0x0b}, 0, true, {cfa(31, 16)}, 0},
      {"remember/restore in reverse order, both", kDefCfaSp,
       {0x0a, 0x0e, 16, 0x0a, 0x0e, 32, 0x0b, 0x0b}, 0, true, {cfa(31, 0)}, 0},
      {"restore without remember goes on", kDefCfaSp, {0x0b, 0x0e, 8}, 0, true,
       {cfa(31, 8)}, 0},
      {"128 remembered states", kDefCfaSp, kRemember128Restore128, 0, true,
       {cfa(31, 0)}, 0},
      {"129 remembered states fail", kDefCfaSp, kRemember129, 0, false, {}, 0},
      // the CIE runs 5 instructions (def_cfa and 4 nops of padding)
      {"a program of 2^20 instructions runs", kDefCfaSp, std::vector<uint8_t>((1u << 20) - 5, 0x00), 0,
       true, {cfa(31, 0)}, 0},
      {"one instruction more fails", kDefCfaSp, std::vector<uint8_t>((1u << 20) - 4, 0x00), 0, false, {},
       0},
      {"DW_CFA_def_cfa", kDefCfaSp, {0x0c, 29, 16}, 0, true, {cfa(29, 16)}, 0},
      {"DW_CFA_def_cfa keeps any register", kDefCfaSp, cat({{0x0c}, uleb(70000), {8}}), 0, true,
       {cfa(70000, 8)}, 0},
      {"DW_CFA_def_cfa_register", cat({{0x0c, 31, 48}}), {0x0d, 29}, 0, true,
       {cfa(29, 48)}, 0},
      {"DW_CFA_def_cfa_offset before DW_CFA_def_cfa", {}, {0x0e, 16}, 0, false, {}, 0},
      {"DW_CFA_def_cfa_register before DW_CFA_def_cfa", {}, {0x0d, 29}, 0, false, {}, 0},
      {"DW_CFA_def_cfa_offset_sf before DW_CFA_def_cfa", {}, {0x13, 0x7e}, 0, false, {}, 0},
      {"DW_CFA_def_cfa_offset after an expression CFA", {0x0f, 2, 0x8f, 0x10}, {0x0e, 16}, 0, false,
       {}, 0},
      {"DW_CFA_def_cfa_expression", kDefCfaSp, {0x0f, 2, 0x8f, 0x10}, 0, true,
       {cfa_expression(2, 4)}, 0},
      {"DW_CFA_expression", kDefCfaSp, {0x10, 19, 2, 0x23, 0x10}, 0, true,
       {cfa(31, 0), expression(19, 2, 5)}, 0},
      {"DW_CFA_val_expression", kDefCfaSp, {0x16, 20, 1, 0x96}, 0, true,
       {cfa(31, 0), val_expression(20, 1, 4)}, 0},
      {"DW_CFA_offset_extended_sf", kDefCfaSp, cat({{0x11, 19}, sleb(-2)}), 0, true,
       {cfa(31, 0), offset(19, 16)}, 0},
      {"DW_CFA_def_cfa_sf", kDefCfaSp, cat({{0x12, 29}, sleb(-2)}), 0, true,
       {cfa(29, 16)}, 0},
      {"DW_CFA_def_cfa_offset_sf", kDefCfaSp, cat({{0x13}, sleb(-4)}), 0, true,
       {cfa(31, 32)}, 0},
      {"DW_CFA_val_offset", kDefCfaSp, {0x14, 19, 2}, 0, true,
       {cfa(31, 0), val_offset(19, neg(16))}, 0},
      {"DW_CFA_val_offset_sf", kDefCfaSp, cat({{0x15, 19}, sleb(1)}), 0, true,
       {cfa(31, 0), val_offset(19, neg(8))}, 0},
      {"DW_CFA_GNU_args_size", kDefCfaSp, {0x2e, 0x90, 0x01}, 0, true, {cfa(31, 0)}, 0},
      {"DW_CFA_GNU_negative_offset_extended is not factored", kDefCfaSp, {0x2f, 19, 16}, 0, true,
       {cfa(31, 0), offset(19, neg(16))}, 0},
      {"DW_CFA_AARCH64_negate_ra_state", kDefCfaSp, {0x2d}, 0, true, {cfa(31, 0)}, 1},
      {"negate_ra_state twice", kDefCfaSp, {0x2d, 0x2d}, 0, true, {cfa(31, 0)}, 0},
      {"restore_state brings the signed state back", kDefCfaSp, {0x2d, 0x0a, 0x2d, 0x0b}, 0, true,
       {cfa(31, 0)}, 1},
      {"rules of register 40 are ignored", kDefCfaSp, {0x05, 40, 2, 0x10, 41, 1, 0x96, 0xbf, 1}, 0,
       true, {cfa(31, 0)}, 0},
      {"register 65534 is accepted", kDefCfaSp, cat({{0x05}, uleb(65534), {2}}), 0, true,
       {cfa(31, 0)}, 0},
      {"register 65535 fails", kDefCfaSp, cat({{0x05}, uleb(65535), {2}}), 0, false, {}, 0},
      {"DW_CFA_register source 65535 fails", kDefCfaSp, cat({{0x09, 19}, uleb(65535)}), 0, false, {},
       0},
      {"block longer than the instructions", kDefCfaSp, {0x10, 19, 100, 0x23, 0x10}, 0, false, {}, 0},
      {"block whose length wraps the cursor", kDefCfaSp, cat({{0x10, 19}, uleb(~0ull - 2), {0x96}}), 0,
       false, {}, 0},
      {"CFA block past the end", kDefCfaSp, cat({{0x0f}, uleb(1ull << 40)}), 0, false, {}, 0},
      {"operand cut by the end", kDefCfaSp, {0x05}, 0, false, {}, 0},
      {"opcode 0x17 is rejected", kDefCfaSp, {0x17}, 0, false, {}, 0},
      {"opcode 0x2c is rejected", kDefCfaSp, {0x2c}, 0, false, {}, 0},
      {"opcode 0x30 is rejected", kDefCfaSp, {0x30}, 0, false, {}, 0},
      {"opcode 0x3f is rejected", kDefCfaSp, {0x3f}, 0, false, {}, 0},
      {"a rejected opcode after the pc is not run", kDefCfaSp, {0x41, 0x17}, 0, true,
       {cfa(31, 0)}, 0},
      {"bad CIE instructions", {0x0c, 31, 0, 0x3f}, {}, 0, false, {}, 0},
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

TEST(CfiProgram, WarningsGoToTheLog) {
  struct Case {
    std::vector<uint8_t> fde;
    const char* text;
    int count;
  };
  const Case cases[] = {
      {{0x0b, 0x0b, 0x0a, 0x0b, 0x0b}, "DWARF: attempt to restore without remember", 3},
      {cat({{0x01}, u64(0xff0), {0x01}, u64(0x1000), {0x01}, u64(0xf00)}), "DWARF: PC is moving backwards",
       2},
  };
  for (const Case& c : cases) {
    ProgramImage image(kDefCfaSp, c.fde);
    FdeInfo fde;
    ASSERT_EQ(cfi_find_fde(image.reader(), kFunction, &fde), STATUS_OK);
    CfiRow row;
    testing::internal::CaptureStderr();
    EXPECT_EQ(cfi_run_program(image.reader(), &fde, kFunction, &row), 0);
    std::string log = testing::internal::GetCapturedStderr();
    int found = 0;
    for (size_t at = log.find(c.text); at != std::string::npos; at = log.find(c.text, at + 1)) ++found;
    EXPECT_EQ(found, c.count) << log;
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
  const std::vector<uint8_t> frame32 = {0x41, 0x0e, 32, 0x9d, 4, 0x9e, 3};  // x29 at CFA-32, x30 at CFA-24

  const StepCase cases[] = {
      {"saved x29 and x30", kDefCfaSp, frame32, 4, 0, 0,
       [](const RegisterSet&, uint64_t s, RegisterSet& e) {
         e.r[29] = 0x5000, e.r[30] = 0x5001, e.r[REG_SP] = s + 32, e.r[REG_PC] = 0x5001;
       }},
      {"before the prologue: the link register is the return address", kDefCfaSp, frame32, 0, 0, 0,
       [](const RegisterSet& b, uint64_t, RegisterSet& e) { e.r[REG_PC] = b.r[30]; }},
      {"undefined return address ends the unwind", kDefCfaSp, {0x07, 30}, 0, 0, 1,
       [](const RegisterSet&, uint64_t, RegisterSet& e) { e.r[REG_PC] = 0; }},
      {"saved return address 0 ends the unwind", kDefCfaSp, {0x0e, 32, 0x9e, 1}, 0, 0, 1,
       [](const RegisterSet&, uint64_t s, RegisterSet& e) {
         e.r[30] = 0, e.r[REG_SP] = s + 32, e.r[REG_PC] = 0;
       }},
      {"expression rule reads at CFA + 16", kDefCfaSp, {0x10, 30, 2, 0x23, 0x10}, 0, 0, 0,
       [](const RegisterSet&, uint64_t, RegisterSet& e) { e.r[30] = 0x5002, e.r[REG_PC] = 0x5002; }},
      {"val_expression rule", kDefCfaSp, {0x16, 19, 3, 0x8f, 0x08, 0x06}, 0, 0, 0,
       [](const RegisterSet&, uint64_t, RegisterSet& e) { e.r[19] = 0x5001; }},
      {"val_offset rule", kDefCfaSp, {0x0e, 16, 0x14, 19, 1}, 0, 0, 0,
       [](const RegisterSet&, uint64_t s, RegisterSet& e) { e.r[19] = s + 8, e.r[REG_SP] = s + 16; }},
      {"registers swap from the values before the step", kDefCfaSp, {0x09, 19, 20, 0x09, 20, 19}, 0, 0,
       0,
       [](const RegisterSet& b, uint64_t, RegisterSet& e) { e.r[19] = b.r[20], e.r[20] = b.r[19]; }},
      {"CFA from an expression", {0x0f, 2, 0x8f, 0x10}, {0x94 + 0, 1}, 0, 0, 0,
       [](const RegisterSet&, uint64_t s, RegisterSet& e) {
         e.r[20] = 0x5001, e.r[REG_SP] = s + 16;
       }},
      {"CFA based on x29", kDefCfaSp, {0x0c, 29, 8, 0x9e, 1}, 0, 0, 0,
       [](const RegisterSet& b, uint64_t, RegisterSet& e) {
         e.r[REG_SP] = b.r[29] + 8, e.r[30] = 0x5004, e.r[REG_PC] = 0x5004;
       }},
      {"signed return address is stripped", kDefCfaSp, {0x2d, 0x0e, 48, 0x9e, 1}, 0, 0, 0,
       [](const RegisterSet&, uint64_t s, RegisterSet& e) {
         e.r[30] = 0x0012000000401234ull, e.r[REG_SP] = s + 48, e.r[REG_PC] = 0x401234;
       }},
      {"unsigned return address is kept as read", kDefCfaSp, {0x0e, 48, 0x9e, 1}, 0, 0, 0,
       [](const RegisterSet&, uint64_t s, RegisterSet& e) {
         e.r[30] = 0x0012000000401234ull, e.r[REG_SP] = s + 48, e.r[REG_PC] = 0x0012000000401234ull;
       }},
      {"return-address column other than x30", kDefCfaSp, {0x0e, 16, 0x93, 1}, 0, 0, 0,
       [](const RegisterSet&, uint64_t s, RegisterSet& e) {
         e.r[19] = 0x5001, e.r[REG_SP] = s + 16, e.r[REG_PC] = 0x5001;
       }},
      {"no CFA rule", {}, {}, 0, STATUS_UNSUPPORTED, 0, nullptr},
      {"CFA register above 32", kDefCfaSp, {0x0c, 40, 0}, 0, STATUS_RANGE, 0, nullptr},
      {"register rule source above 32", kDefCfaSp, {0x09, 19, 40}, 0, STATUS_RANGE, 0, nullptr},
      {"program failure", kDefCfaSp, {0x3f}, 0, STATUS_NOT_FOUND, 0, nullptr},
      {"saved value unreadable", kDefCfaSp, {0x0c, 28, 16, 0x9e, 1}, 0, STATUS_NO_DATA, 0, nullptr},
      {"CFA expression failure", kDefCfaSp, {0x0f, 1, 0x97}, 0, STATUS_UNSUPPORTED, 0, nullptr},
      {"register expression failure", kDefCfaSp, {0x10, 19, 1, 0x13, 0x9e, 1}, 0, STATUS_BAD_FORMAT, 0,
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
  std::vector<uint8_t> v(n, 0x30);
  return v;
}

TEST(CfiExpression, Table) {
  const ExprCase cases[] = {
      {"addr", cat({{0x03}, u64(0x1122334455667788)}), false, 0, 0, 0x1122334455667788},
      {"const1u", {0x08, 0xff}, false, 0, 0, 0xff},
      {"const1s", {0x09, 0xff}, false, 0, 0, ~0ull},
      {"const2u", {0x0a, 0x00, 0x80}, false, 0, 0, 0x8000},
      {"const2s", {0x0b, 0x00, 0x80}, false, 0, 0, neg(0x8000)},
      {"const4u", {0x0c, 0, 0, 0, 0x80}, false, 0, 0, 0x80000000},
      {"const4s", {0x0d, 0, 0, 0, 0x80}, false, 0, 0, neg(0x80000000)},
      {"const8u", cat({{0x0e}, u64(kMin)}), false, 0, 0, kMin},
      {"const8s", cat({{0x0f}, u64(~0ull)}), false, 0, 0, ~0ull},
      {"constu", cat({{0x10}, uleb(300)}), false, 0, 0, 300},
      {"consts", cat({{0x11}, sleb(-300)}), false, 0, 0, neg(300)},
      {"dup", {0x35, 0x12, 0x22}, false, 0, 0, 10},
      {"drop", {0x35, 0x36, 0x13}, false, 0, 0, 5},
      {"over", {0x35, 0x36, 0x14}, false, 0, 0, 5},
      {"pick 0 is dup", {0x35, 0x36, 0x15, 0, 0x22}, false, 0, 0, 12},
      {"pick 1", {0x35, 0x36, 0x15, 1}, false, 0, 0, 5},
      {"pick at the depth", {0x35, 0x36, 0x15, 2}, false, 0, STATUS_BAD_FORMAT, 0},
      {"swap", {0x35, 0x36, 0x16, 0x1c}, false, 0, 0, 1},
      {"rot", {0x31, 0x32, 0x33, 0x17, 0x13, 0x13}, false, 0, 0, 3},  // 1 2 3 -> 3 1 2
      {"rot order", {0x31, 0x32, 0x33, 0x17}, false, 0, 0, 2},
      {"abs", cat({{0x11}, sleb(-7), {0x19}}), false, 0, 0, 7},
      {"abs of INT64_MIN", cat({{0x0e}, u64(kMin), {0x19}}), false, 0, 0, kMin},
      {"and", {0x3c, 0x3a, 0x1a}, false, 0, 0, 8},
      {"div signed", cat({{0x11}, sleb(-12), {0x34, 0x1b}}), false, 0, 0, neg(3)},
      {"div INT64_MIN by -1", cat({{0x0e}, u64(kMin), {0x11}, sleb(-1), {0x1b}}), false, 0, 0, kMin},
      {"div by 0", {0x34, 0x30, 0x1b}, false, 0, STATUS_BAD_FORMAT, 0},
      {"minus", {0x35, 0x37, 0x1c}, false, 0, 0, neg(2)},
      {"mod unsigned", cat({{0x11}, sleb(-1), {0x3a, 0x1d}}), false, 0, 0, 5},  // 2^64-1 mod 10
      {"mod by 0", {0x34, 0x30, 0x1d}, false, 0, STATUS_BAD_FORMAT, 0},
      {"mul wraps", cat({{0x0e}, u64(kMin), {0x32, 0x1e}}), false, 0, 0, 0},
      {"neg", {0x35, 0x1f}, false, 0, 0, neg(5)},
      {"neg of INT64_MIN", cat({{0x0e}, u64(kMin), {0x1f}}), false, 0, 0, kMin},
      {"not", {0x30, 0x20}, false, 0, 0, ~0ull},
      {"or", {0x31, 0x32, 0x21}, false, 0, 0, 3},
      {"plus", {0x31, 0x32, 0x22}, false, 0, 0, 3},
      {"plus_uconst", cat({{0x23}, uleb(16)}), true, 0x1000, 0, 0x1010},
      {"shl", {0x31, 0x08, 65, 0x24}, false, 0, 0, 2},  // shift taken mod 64
      {"shr logical", cat({{0x11}, sleb(-16), {0x34, 0x25}}), false, 0, 0, 0x0fffffffffffffffull},
      {"shra", cat({{0x11}, sleb(-16), {0x32, 0x26}}), false, 0, 0, neg(4)},
      {"shra positive", {0x08, 0x40, 0x32, 0x26}, false, 0, 0, 0x10},
      {"xor", {0x33, 0x35, 0x27}, false, 0, 0, 6},
      {"eq", {0x33, 0x33, 0x29}, false, 0, 0, 1},
      {"ge signed", cat({{0x11}, sleb(-1), {0x31, 0x2a}}), false, 0, 0, 0},
      {"gt", {0x33, 0x32, 0x2b}, false, 0, 0, 1},
      {"le", {0x33, 0x32, 0x2c}, false, 0, 0, 0},
      {"lt signed", cat({{0x11}, sleb(-1), {0x31, 0x2d}}), false, 0, 0, 1},
      {"ne", {0x33, 0x32, 0x2e}, false, 0, 0, 1},
      {"bra on 0 continues", {0x30, 0x28, 2, 0, 0x31, 0x32}, false, 0, 0, 2},
      {"bra on non-zero jumps", {0x31, 0x28, 1, 0, 0x3f, 0x33}, false, 0, 0, 3},
      // counts 3 down to 0: lit3; dup bra +... a loop with a negative offset
      {"bra backwards loops", {0x33, 0x31, 0x1c, 0x12, 0x28, 0xfa, 0xff}, false, 0, 0, 0},
      {"bra target before the start", {0x31, 0x28, 0xf0, 0xff}, false, 0, STATUS_BAD_FORMAT, 0},
      {"bra target past the end", {0x31, 0x28, 0x10, 0x00}, false, 0, STATUS_BAD_FORMAT, 0},
      {"skip to the end", {0x31, 0x2f, 1, 0, 0x3f}, false, 0, 0, 1},
      {"skip loop ends after 1001 operations", {0x2f, 0xfd, 0xff}, false, 0, STATUS_RANGE, 0},
      {"1001 operations are allowed", cat({std::vector<uint8_t>(1000, 0x96), {0x31}}), false, 0, 0, 1},
      {"the 1002nd operation fails", cat({std::vector<uint8_t>(1001, 0x96), {0x31}}), false, 0,
       STATUS_RANGE, 0},
      {"lit31", {0x4f}, false, 0, 0, 31},
      {"breg5", cat({{0x75}, sleb(-5)}), false, 0, 0, 0x105 - 5},
      {"breg31", {0x8f, 8}, false, 0, 0, 0x11f + 8},
      {"bregx", cat({{0x92, 32}, sleb(4)}), false, 0, 0, 0x120 + 4},
      {"bregx 33", cat({{0x92, 33}, sleb(4)}), false, 0, STATUS_BAD_FORMAT, 0},
      {"nop", {0x96, 0x31}, false, 0, 0, 1},
      {"64 pushes", pushes(64), false, 0, 0, 0},
      {"65th push", pushes(65), false, 0, STATUS_NO_SPACE, 0},
      {"64th push after the initial value", pushes(64), true, 9, STATUS_NO_SPACE, 0},
      {"empty expression", {}, false, 0, STATUS_BAD_FORMAT, 0},
      {"empty with initial", {}, true, 42, 0, 42},
      {"drop to empty", {0x31, 0x13}, false, 0, STATUS_BAD_FORMAT, 0},
      {"dup on empty", {0x12}, false, 0, STATUS_NO_DATA, 0},
      {"over on one", {0x31, 0x14}, false, 0, STATUS_NO_DATA, 0},
      {"rot on two", {0x31, 0x31, 0x17}, false, 0, STATUS_NO_DATA, 0},
      {"plus on one", {0x31, 0x22}, false, 0, STATUS_NO_DATA, 0},
      {"bra on empty", {0x28, 0, 0}, false, 0, STATUS_NO_DATA, 0},
      {"deref on empty", {0x06}, false, 0, STATUS_NO_DATA, 0},
      {"operand cut by the end", {0x0c, 1, 2}, false, 0, STATUS_BAD_FORMAT, 0},
      {"reg0 unsupported", {0x50}, false, 0, STATUS_UNSUPPORTED, 0},
      {"regx unsupported", {0x90, 1}, false, 0, STATUS_UNSUPPORTED, 0},
      {"fbreg unsupported", {0x91, 1}, false, 0, STATUS_UNSUPPORTED, 0},
      {"xderef unsupported", {0x31, 0x31, 0x18}, false, 0, STATUS_UNSUPPORTED, 0},
      {"piece unsupported", {0x31, 0x93, 8}, false, 0, STATUS_UNSUPPORTED, 0},
      {"0x97 unsupported", {0x97}, false, 0, STATUS_UNSUPPORTED, 0},
      {"0xff unsupported", {0xff}, false, 0, STATUS_UNSUPPORTED, 0},
      {"deref_size 0", {0x31, 0x94, 0}, false, 0, STATUS_BAD_FORMAT, 0},
      {"deref_size 9", {0x31, 0x94, 9}, false, 0, STATUS_BAD_FORMAT, 0},
      {"deref of an unreadable address", {0x30, 0x06}, false, 0, STATUS_NO_DATA, 0},
      {"deref_size of an unreadable address", {0x30, 0x94, 4}, false, 0, STATUS_NO_DATA, 0},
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
