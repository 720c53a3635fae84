"""The guest can ptrace a real child: attach, registers, memory reads, /proc maps, detach."""
import tbcheck

with tbcheck.load() as case:
    case.expect_status(0)
    r = case.kv("stdout")
    case.expect_eq(r.get("attach"), "ok", "PTRACE_ATTACH")
    case.expect_eq(r.get("stop_signal"), "19", "stop signal after attach (SIGSTOP)")
    case.expect_eq(r.get("regset_bytes"), "272", "NT_PRSTATUS size on arm64")
    case.expect_eq(r.get("pc_nonzero"), "1", "child pc")
    case.expect_eq(r.get("sp_nonzero"), "1", "child sp")
    case.expect_eq(r.get("peek_marker"), "1", "PTRACE_PEEKDATA of a known word")
    case.expect_eq(r.get("stack_map"), "1", "[stack] in the child's maps")
    case.check(int(r.get("exec_maps", "0")) >= 3, "at least 3 executable maps (exe, libc, loader, vdso): %r" % r)
    case.expect_eq(r.get("child_exit"), "7", "child exit status after detach")
