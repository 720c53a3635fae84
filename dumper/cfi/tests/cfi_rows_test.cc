// The rows remembered between steps and the run's call-frame budget: a recursion pays for its
// function's program once, the answers stay those of a fresh computation, and every kind of
// call-frame work stops at the budget with one warning.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cfi_test_util.h"
#include "common/budget.h"

namespace {

constexpr uint64_t kFunction = 0x1000;  // the FDE covers [0x1000, 0x2000); code_align 4
constexpr const char* BUDGET_WARNING = "DWARF: call-frame work of the dump reached its budget";

// The CFA is sp + 16 and the caller's pc is in ra_source: a step reads no memory, and its result
// depends on the registers it is given.
std::vector<uint8_t> frame_rules(uint8_t ra_source) {
  return {DW_CFA_def_cfa_offset, 16, DW_CFA_register, 30, ra_source};
}

// One FDE over the function whose program is `padding` no-ops and then rules; before it, `cies`
// CIEs that a walk of the section has to pass.
struct Image {
  CfiSection s;  // .eh_frame without a header: a search walks it
  TestReader* t = nullptr;
  Image(size_t padding, const std::vector<uint8_t>& rules, size_t cies = 0) {
    CieShape c;
    c.instructions = {DW_CFA_def_cfa, 31, 0};
    for (size_t i = 0; i < cies; ++i) s.add_cie(c);
    FdeSpec f;
    f.cie = s.add_cie(c);
    f.pc_begin = kFunction;
    f.range = 0x1000;
    f.instructions.assign(padding, DW_CFA_nop);
    f.instructions.insert(f.instructions.end(), rules.begin(), rules.end());
    s.add_fde(f);
    s.terminator();
    t = new TestReader(s);
  }
  ~Image() { delete t; }
  CfiReader* reader() { return t->reader; }
};

// A frame of a recursion: its own sp, and its caller's pc in x19 and x20.
RegisterSet frame(uint64_t depth) {
  RegisterSet regs = {};
  regs.r[REG_SP] = 0x7f0000 - 64 * depth;
  regs.r[19] = 0x1100 + 4 * depth;
  regs.r[20] = 0x9900 + 4 * depth;
  return regs;
}

StatusCode step(CfiReader* reader, uint64_t pc, RegisterSet* regs) {
  int32_t finished = 0;
  return cfi_step(reader, regs, pc, 0, &finished);
}

int count(const std::string& log, const char* text) {
  int n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

// Every test starts a budget far beyond its work, so that what it spends can be read; the real
// budget is left unstarted again afterwards, as the other tests of the binary expect it.
class CfiRows : public testing::Test {
 protected:
  void SetUp() override { budget_reset_for_testing(&g_cfa_budget, UINT64_MAX / 2); }
  void TearDown() override { budget_reset_for_testing(&g_cfa_budget, 0); }
  uint64_t spent() const { return g_cfa_budget.spent; }
};

// 250 frames of one function: the first step runs its 20,000 instructions, the others none; each
// frame's caller comes from that frame's own registers, as a reader that remembers nothing gives it.
TEST_F(CfiRows, ARecursionRunsItsProgramOnce) {
  Image remembering(20000, frame_rules(19));
  Image plain(20000, frame_rules(19));
  plain.reader()->rows_key = 0;
  const uint64_t pc = kFunction + 0x80;
  RegisterSet first = frame(0);
  ASSERT_EQ(step(remembering.reader(), pc, &first), STATUS_OK);
  const uint64_t one_run = spent();
  ASSERT_GT(one_run, 20000u);
  for (uint64_t depth = 1; depth < 250; ++depth) {
    RegisterSet got = frame(depth), want = frame(depth);
    ASSERT_EQ(step(remembering.reader(), pc, &got), STATUS_OK);
    ASSERT_EQ(step(plain.reader(), pc, &want), STATUS_OK);
    EXPECT_EQ(got.r[REG_SP], frame(depth).r[REG_SP] + 16) << depth;
    EXPECT_EQ(got.r[REG_PC], frame(depth).r[19]) << depth;
    EXPECT_EQ(0, memcmp(&got, &want, sizeof got)) << depth;
  }
  // The remembering reader ran once; the plain one 249 times.
  EXPECT_EQ(spent(), one_run + 249 * one_run);
}

// Rows belong to their reader: another image's program at the same pc is not taken for its own.
TEST_F(CfiRows, ReadersDoNotShareRows) {
  Image by_x19(0, frame_rules(19)), by_x20(0, frame_rules(20));
  for (int round = 0; round < 2; ++round) {
    RegisterSet a = frame(1), b = frame(1);
    ASSERT_EQ(step(by_x19.reader(), kFunction, &a), STATUS_OK);
    ASSERT_EQ(step(by_x20.reader(), kFunction, &b), STATUS_OK);
    EXPECT_EQ(a.r[REG_PC], frame(1).r[19]);
    EXPECT_EQ(b.r[REG_PC], frame(1).r[20]);
  }
}

// The memo is bounded: with more distinct pcs than it holds, the oldest is computed again.
TEST_F(CfiRows, TheOldestRowsAreForgotten) {
  Image image(1000, frame_rules(19));
  auto work_of = [&](uint64_t pc) {
    const uint64_t before = spent();
    RegisterSet regs = frame(0);
    EXPECT_EQ(step(image.reader(), pc, &regs), STATUS_OK);
    return spent() - before;
  };
  const uint64_t one_run = work_of(kFunction);
  ASSERT_GT(one_run, 1000u);
  for (int i = 1; i < CFI_REMEMBERED_ROWS; ++i) EXPECT_EQ(work_of(kFunction + 4 * i), one_run);
  EXPECT_EQ(work_of(kFunction + 4 * (CFI_REMEMBERED_ROWS - 1)), 0u);  // still held
  EXPECT_EQ(work_of(kFunction), 0u);
  EXPECT_EQ(work_of(kFunction + 4 * CFI_REMEMBERED_ROWS), one_run);  // pushes out the oldest
  EXPECT_EQ(work_of(kFunction), one_run);
  EXPECT_EQ(work_of(kFunction + 8), 0u);
}

// A pc that no FDE covers is remembered as such: the walk past 5,000 entries is made once.
TEST_F(CfiRows, AMissIsRememberedToo) {
  Image image(0, frame_rules(19), 5000);
  RegisterSet regs = frame(0);
  EXPECT_EQ(step(image.reader(), 0x9000, &regs), STATUS_NOT_FOUND);
  const uint64_t walk = spent();
  EXPECT_GT(walk, 5000u);
  EXPECT_EQ(step(image.reader(), 0x9000, &regs), STATUS_NOT_FOUND);
  EXPECT_EQ(spent(), walk);
}

// Each kind of call-frame work stops where the run's budget ends: the step fails, the run gives one
// warning however many steps fail after it, a row remembered before is still served, and a step
// refused for the budget is not remembered as a failure of its pc.
TEST_F(CfiRows, EveryKindOfWorkStopsAtTheBudget) {
  // CFA = sp + 16 after 1,000 no-ops: 1,001 operations, the most an expression may run.
  std::vector<uint8_t> body(CFI_EXPRESSION_MAX_OPS - 1, DW_OP_nop);
  body.insert(body.end(), {DW_OP_breg31, 16});
  ByteWriter expression;
  expression.u8(DW_CFA_def_cfa_expression).uleb(body.size()).bytes(body).u8(DW_CFA_register).u8(30).u8(19);
  struct Case {
    const char* what;
    size_t padding;
    std::vector<uint8_t> rules;
    size_t cies;
  } cases[] = {
      {"a long program", 5000, frame_rules(19), 0},
      {"a long expression", 0, expression.b, 0},
      {"a long walk of the section", 0, frame_rules(19), 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Image image(c.padding, c.rules, c.cies);
    Image earlier(0, frame_rules(19));
    RegisterSet regs = frame(0);
    ASSERT_EQ(step(earlier.reader(), kFunction, &regs), STATUS_OK);
    budget_reset_for_testing(&g_cfa_budget, 500);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) {
      regs = frame(0);
      EXPECT_NE(step(image.reader(), kFunction + 8, &regs), STATUS_OK);
    }
    regs = frame(2);
    EXPECT_EQ(step(earlier.reader(), kFunction, &regs), STATUS_OK);
    EXPECT_EQ(regs.r[REG_PC], frame(2).r[19]);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(log, BUDGET_WARNING), 1) << log;
    EXPECT_LE(spent(), 500u);
    budget_reset_for_testing(&g_cfa_budget, UINT64_MAX / 2);
    regs = frame(3);
    EXPECT_EQ(step(image.reader(), kFunction + 8, &regs), STATUS_OK);
    EXPECT_EQ(regs.r[REG_PC], frame(3).r[19]);
  }
}

// Before the run starts the budget, work is counted and never refused: a test or a tool that
// drives the readers on their own gets every answer.
TEST_F(CfiRows, AnUnstartedBudgetRefusesNothing) {
  budget_reset_for_testing(&g_cfa_budget, 0);
  Image image(CFI_PROGRAM_MAX_OPS - 100, frame_rules(19));
  for (int i = 0; i < 12; ++i) {
    RegisterSet regs = frame(0);
    EXPECT_EQ(step(image.reader(), kFunction + 4 * i, &regs), STATUS_OK);
  }
  EXPECT_GT(spent(), uint64_t{BUDGET_CFA_WORK});
}

}  // namespace
