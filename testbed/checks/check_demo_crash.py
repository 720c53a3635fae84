"""The demo crash end to end: a null write in a named worker thread while other named threads
spin; the handler's hook runs gdb on the same stopped process, then the dumper writes the
tombstone."""
import tbcheck

HEADER = "*** *** *** *** *** *** *** *** *** *** *** *** *** *** *** ***"

with tbcheck.load() as case:
    case.expect_status(0)
    oracle = case.oracle()
    case.expect_eq(oracle.get("signal"), "11", "oracle: signal of the crash")
    case.expect_eq(case.text("demo.status").strip(), "139",
                   "demo exit status (the handler re-raises SIGSEGV after the dump)")
    ref = case.text("reference.gdb")
    case.expect_eq(case.text("reference.gdb.status").strip(), "0", "gdb exit status")
    # gdb's view of the crashed thread is the oracle for the dumper's backtrace.
    case.expect_in(oracle.get("frame.0", "?"), ref, "gdb backtrace: the faulting function")
    case.expect_in("crash-worker", ref, "gdb: the crashed thread's name")
    case.expect_dumper_status(0)
    ts = case.tombstone()
    case.expect_eq(ts.text.split("\n", 1)[0], HEADER, "first line of the tombstone")
    case.expect_match(r"^pid: %s, tid: %s" % (oracle.get("pid"), oracle.get("crashed_tid")), ts.header,
                      "crashed thread's head line")
    case.expect_only_log_lines()
