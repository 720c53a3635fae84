"""With Yama's ptrace_scope at 1 only a declared ptracer (and its descendants) may attach to a
process that is not its descendant (unless it has CAP_SYS_PTRACE, so the demo runs as uid 1000):
the dumper (our child) and gdb started by the hook (a
grandchild) get in only through the handler's PR_SET_PTRACER."""
import tbcheck

with tbcheck.load() as case:
    case.expect_status(0)
    o = case.oracle()
    case.expect_eq(case.text("ptrace_scope").strip(), "1", "ptrace_scope during the crash")
    case.expect_eq(o.get("uid"), "1000", "the demo ran as an ordinary user")
    case.expect_eq(case.text("demo.status").strip(), "139", "the demo died by SIGSEGV after the dump")
    case.expect_eq(case.text("reference.gdb.status").strip(), "0", "gdb from the hook could attach")
    case.expect_in("crash-worker", case.text("reference.gdb"), "gdb saw the crashed thread")
    case.expect_dumper_status(0)
    case.check(not [l for l in case.log() if "failed" in l.msg], "dumper log without failures: %r" % case.log())
    case.expect_match(r"^pid: %s, tid: %s, name: crash-worker" % (o["pid"], o["crashed_tid"]),
                      case.tombstone().header, "the dumper attached and wrote the crashed thread")
