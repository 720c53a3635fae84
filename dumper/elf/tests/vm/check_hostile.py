"""Hostile images mapped by a waiting process: each dump ends by itself (exit 0, long before the
dumper's 30-second alarm) with a complete record, and says once what it cut short.

  symtabs_same         65,531 copies of one giant symbol table: read once, no budget reached
  symtabs_distinct     65,531 distinct giant tables: 16 kept (one warning), then one lookup's budget
                       runs out (one warning) and the image gives no more names
  symtab_big           one table just within a lookup's budget: the lookups of one dump spend the
                       image's budget (one warning)
  symtab_big_memory    the same from a memfd, whose map names no file: every chunk of entries is
                       a read of the process
  cfa_restores         a million DW_CFA_restore_state with nothing remembered: one warning per run
                       of the program, not a million
"""
import tbcheck

RESTORE = "DWARF: attempt to restore without remember"
TABLES = "ELF: more than 16 symbol tables"
BUDGET = "ELF: symbol lookup stopped"
# (run, image file name as the map shows it, lines with TABLES, lines with BUDGET, most lines
# with RESTORE)
RUNS = (("symtabs_same", "libsymtabs_same.so", 0, 0, 0),
        ("symtabs_distinct", "libsymtabs_distinct.so", 1, 1, 0),
        ("symtab_big", "libsymtab_big.so", 0, 1, 0),
        ("symtab_big_memory", "/memfd:hostile (deleted)", 0, 1, 0),
        ("cfa_restores", "libcfa_restores.so", 0, 0, 4))

with tbcheck.load() as case:
    case.expect_status(0)
    for run, image, tables, budget, restores in RUNS:
        sub = tbcheck.Case(case.path(run))
        case.expect_eq(sub.dumper_status, 0, "%s: dumper exit status (log: %s)" %
                       (run, sub.text("dumper.log", "")[-1500:]))
        ts = sub.tombstone()
        for section in ("backtrace", "build id", "stack", "memory map"):
            case.check(section in ts.sections, "%s: section %s missing" % (run, section))
        frames = [l for l in ts.section("backtrace").split("\n") if l]
        case.check(frames and frames[0].startswith("    #00 pc 0000000000000180  ") and
                   frames[0].endswith(image), "%s: first frame %r" % (run, frames[:1]))
        stack_words = [l for l in ts.section("stack").split("\n") if image in l]
        case.check(len(stack_words) >= 12, "%s: stack words into the image: %d" % (run, len(stack_words)))
        messages = [l.msg for l in sub.log()]
        count = lambda text: sum(text in m for m in messages)
        case.expect_eq(count(TABLES), tables, "%s: lines %r" % (run, TABLES))
        case.expect_eq(count(BUDGET), budget, "%s: lines %r" % (run, BUDGET))
        case.check((count(RESTORE) >= 1) == (restores > 0) and count(RESTORE) <= restores,
                   "%s: %d lines %r, expected 1..%d" % (run, count(RESTORE), RESTORE, restores))
        case.check(len(messages) < 100, "%s: %d log lines" % (run, len(messages)))
        print("%s: dump took %s s, %d log lines" % (run, sub.text("seconds", "?").strip(), len(messages)))
        for failure in sub.failures:
            case.fail("%s: %s" % (run, failure))
