// The run's call-frame budget as the readers of this folder spend it: each piece of work asks how
// much it may do, does at most that, and reports what it did.
#pragma once

#include <stdint.h>

// Units of work a piece may do: at most cap (its own limit), less when the run's budget is nearly
// spent, 0 when it is spent.
uint64_t cfi_work_allowed(uint64_t cap);
// Charges done units. cut: the piece needed more than it was allowed, and the allowance was below
// its own cap, so the run's budget ended it; the first such piece of the run gives its warning.
void cfi_work_spend(uint64_t done, bool cut);
