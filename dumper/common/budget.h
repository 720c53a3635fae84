// The run's work budgets. Each reader bounds its own piece of work, but a crashed process can
// make the dumper repeat a bounded piece for every frame, thread and image it shows; these bound
// the sum over the whole run, next to the time marks of deadline.h. Each budget, when it runs
// out, says so once (one warning in the Android log) and what needs it is left out from then on,
// so the sections after it still come.
#pragma once

#include <stdint.h>

// What a run may spend.
enum : uint64_t {
  // Call-frame work over all frames and threads: instructions of CFA programs, operations of DWARF
  // expressions and entries passed by FDE searches that walk a section. A real step takes a few
  // dozen; one hostile program is cut at a million (CFI_PROGRAM_MAX_OPS). In the test bed one
  // unit costs about a microsecond.
  BUDGET_CFA_WORK = 1ull << 23,
  // Bytes decoded from .gnu_debugdata, all images together. Real mini-debuginfo decodes to a few
  // MiB per library; one image may reach the decoder's 128 MiB ceiling, which costs about a
  // second in the test bed.
  BUDGET_DEBUGDATA_BYTES = 256ull << 20,
};

struct RunBudget {
  uint64_t limit;
  uint64_t spent;
  bool started;  // before the run starts it, work is counted and never refused
  bool warned;   // its one warning has been given
};

inline RunBudget g_cfa_budget = {BUDGET_CFA_WORK, 0, false, false};
inline RunBudget g_debugdata_budget = {BUDGET_DEBUGDATA_BYTES, 0, false, false};

// What may still be spent, at most cap.
inline uint64_t budget_allowed(const RunBudget* budget, uint64_t cap) {
  if (!budget->started) return cap;
  const uint64_t left = budget->spent < budget->limit ? budget->limit - budget->spent : 0;
  return left < cap ? left : cap;
}

inline void budget_spend(RunBudget* budget, uint64_t amount) {
  budget->spent = amount > UINT64_MAX - budget->spent ? UINT64_MAX : budget->spent + amount;
}

// Whether a started budget is spent.
inline bool budget_spent(const RunBudget* budget) { return budget_allowed(budget, 1) == 0; }

// True the first time it is asked after the budget ran out: the moment for the one warning.
inline bool budget_first_refusal(RunBudget* budget) {
  if (budget->warned) return false;
  budget->warned = true;
  return true;
}

// Starts both budgets; the run calls it together with deadline_start.
inline void budgets_start(void) {
  g_cfa_budget = RunBudget{BUDGET_CFA_WORK, 0, true, false};
  g_debugdata_budget = RunBudget{BUDGET_DEBUGDATA_BYTES, 0, true, false};
}

// Tests only: a started budget of limit, or (limit 0) the budget unstarted and empty again.
inline void budget_reset_for_testing(RunBudget* budget, uint64_t limit) {
  *budget = RunBudget{limit, 0, limit != 0, false};
}
