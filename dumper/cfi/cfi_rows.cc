// Rows of the CFA table already computed, and the run's call-frame budget.
//
// Every frame of a recursion returns to the same pc, and the threads of a process wait in the same
// few functions: the row for a pc of an image is the same each time, while a hostile image can
// make every computation of it run a million instructions. So the last rows are remembered by
// reader and pc, and every computation is charged to one budget for the whole run.
#include "cfi/cfi.h"
#include "cfi/cfi_work.h"
#include "common/budget.h"
#include "common/dlog.h"

namespace {

struct RememberedRow {
  uint64_t reader;  // rows_key; 0: an empty slot
  uint64_t pc;
  StatusCode status;
  uint64_t ra_register;
  CfiRow row;
};

// Static, so that a dump that never steps twice touches a page or two of it.
RememberedRow g_rows[CFI_REMEMBERED_ROWS];
int g_next_row = 0;

}  // namespace

uint64_t cfi_work_allowed(uint64_t cap) { return budget_allowed(&g_cfa_budget, cap); }

void cfi_work_spend(uint64_t done, bool cut) {
  budget_spend(&g_cfa_budget, done);
  if (cut && budget_first_refusal(&g_cfa_budget)) {
    DLOG_WARN("DWARF: call-frame work of the dump reached its budget of %llu (instructions, "
              "expression operations, entries searched), no more call-frame information is read",
              (unsigned long long)g_cfa_budget.limit);
  }
}

StatusCode cfi_row_at(CfiReader* reader, uint64_t pc, CfiRow* row, uint64_t* ra_register) {
  if (reader->rows_key != 0) {
    for (const RememberedRow& r : g_rows) {
      if (r.reader != reader->rows_key || r.pc != pc) continue;
      if (r.status == STATUS_OK) {
        *row = r.row;
        *ra_register = r.ra_register;
      }
      return r.status;
    }
  }
  FdeInfo fde;
  StatusCode status = cfi_find_fde(reader, pc, &fde) == STATUS_OK
                          ? cfi_run_program(reader, &fde, pc, row)
                          : STATUS_NOT_FOUND;
  if (status == STATUS_OK) *ra_register = fde.cie->return_address_register;
  // Once the budget is spent a failure may be its doing, which says nothing about the pc.
  if (reader->rows_key == 0 || (status != STATUS_OK && budget_spent(&g_cfa_budget))) return status;
  RememberedRow& slot = g_rows[g_next_row];
  g_next_row = (g_next_row + 1) % CFI_REMEMBERED_ROWS;
  slot.reader = reader->rows_key;
  slot.pc = pc;
  slot.status = status;
  slot.ra_register = status == STATUS_OK ? *ra_register : 0;
  if (status == STATUS_OK) slot.row = *row;
  return status;
}
