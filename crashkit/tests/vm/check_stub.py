"""The handler on a real kernel with a stub dumper: the dumper starts with no blocked signals
(the handler runs with all of them blocked, and exec would pass that on, silencing the dumper's
alarm and its own crash guard), none of the app's descriptors, and the context it receives
matches the oracle."""
import struct

import tbcheck

with tbcheck.load() as case:
    case.expect_status(0)
    o = case.oracle()
    case.expect_eq(case.text("demo.status").strip(), "139", "the demo died by SIGSEGV after the dump")
    case.expect_eq(case.text("dumper.status").strip(), "0", "stub dumper status")
    mask = dict(l.split(":\t") for l in case.text("stub.sigmask").split("\n") if ":\t" in l)
    case.expect_eq(mask.get("SigBlk"), "0000000000000000", "signals blocked in the started dumper")
    with open(case.path("received.bin"), "rb") as f:
        data = f.read()
    case.check(len(data) >= 4864, "a whole block received (%d bytes)" % len(data))
    if len(data) >= 4864:
        lengths = struct.unpack_from("<11Q", data, 4776)
        case.expect_eq(len(data), 4864 + sum(lengths), "block plus the announced strings")
        tid, = struct.unpack_from("<i", data, 0)
        signo, = struct.unpack_from("<i", data, 8)
        code, = struct.unpack_from("<i", data, 16)
        pid, = struct.unpack_from("<i", data, 4716)
        case.expect_eq((tid, pid, signo, code), (int(o["crashed_tid"]), int(o["pid"]), 11, 1), "tid, pid, signal")
        key = "reg.%s.x19" % o["crashed_tid"]
        if key in o:
            x19, = struct.unpack_from("<Q", data, 144 + 184 + 19 * 8)
            case.expect_eq(x19, int(o[key], 16), "x19 from the kernel's ucontext")
        path = data[4864:4864 + lengths[0]].decode()
        case.expect_eq(path, "/out/%s/tombstone.txt" % case.name, "tombstone path")
    case.check(case.exists("tombstone.txt"), "tombstone created")
    # The app's own descriptors (3 and up) stay out of the dumper.
    inherited = case.text("stub.fds").split("\n")
    for k, v in o.items():
        if k.startswith("fd.") and int(k[3:]) >= 3:
            case.expect_not_in(v, inherited, "descriptor %s of the app in the started dumper" % k[3:])
