#!/usr/bin/env python3
"""End-to-end check of the crash handler under qemu-user, without ptrace.

Every demo scenario crashes with the handler installed; the "dumper" is a stub script that
keeps the bytes it receives on stdin. The test checks those bytes against the crash-context
wire format and against the oracle the demo wrote, the files the handler creates, the
status it records, and that the process still dies by its own signal. A second table drives
sovrek_ctxgen and checks the contexts it builds.
"""
import argparse
import os
import resource
import signal
import stat
import struct
import subprocess
import sys
import time

BLOCK = 4864
QEMU = ["qemu-aarch64-static", "-L", "/usr/aarch64-linux-gnu",
        # The multiarch libc:arm64 and the cross sysroot's loader can differ in version;
        # threads then hang in pthread_create. Keep loader and libc from the same place.
        "-E", "LD_LIBRARY_PATH=/usr/aarch64-linux-gnu/lib"]

STUB_DUMPER = """#!/bin/sh
# Keeps the crash context, notes whether the hook ran first, and exits with $STUB_EXIT.
[ -e "$SOVREK_OUT_DIR/hook.txt" ] && echo yes > "$SOVREK_OUT_DIR/hook-before-dumper"
case "${STUB_MODE:-read}" in
  read) cat > "$SOVREK_OUT_DIR/received.bin" ;;
  hang) sleep 600 ;;
  noread) ;;
esac
echo "stub dumper done" >&2
exit "${STUB_EXIT:-0}"
"""

HOOK = """#!/bin/sh
echo "$1 $2" > "$SOVREK_OUT_DIR/hook.txt"
"""

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("  FAIL: " + what)
    return cond


def parse_oracle(path):
    out = {}
    with open(path) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            out[key] = value
    return out


def parse_context(data):
    """Splits a crash context into its fields; lengths as announced."""
    c = {"size": len(data)}
    if len(data) < BLOCK:
        return c
    c["crashed_tid"], = struct.unpack_from("<i", data, 0)
    c["si_signo"], c["si_code"] = struct.unpack_from("<i", data, 8)[0], struct.unpack_from("<i", data, 16)[0]
    c["si_addr"], = struct.unpack_from("<Q", data, 24)
    c["si_pid"], c["si_uid"] = struct.unpack_from("<iI", data, 24)
    c["ucontext"] = data[144:144 + 4560]
    c["crash_time_us"], c["api_level"], c["pid"], c["start_time_us"], c["utc_offset_s"] = \
        struct.unpack_from("<QiiQq", data, 4704)
    c["options"] = list(struct.unpack_from("<6i", data, 4748))
    c["lengths"] = list(struct.unpack_from("<11Q", data, 4776))
    c["padding_zero"] = all(b == 0 for b in data[4:8] + data[136:144] + data[4736:4748] + data[4772:4776])
    strings, off = [], BLOCK
    for i, n in enumerate(c["lengths"]):
        if i == 10 and n == 0:
            strings.append(None)
            continue
        strings.append(data[off:off + n].decode("utf-8", "replace"))
        off += n
    c["strings"] = strings
    c["trailing"] = len(data) - off
    return c


def ureg(ctx, n):
    """x<n> (0..30), 31 = sp, 32 = pc from the ucontext copy."""
    return struct.unpack_from("<Q", ctx["ucontext"], 184 + 8 * n)[0]


def limit_core():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def run_demo(args, work, name, scenario_args, env_extra, timeout=120):
    out = os.path.join(work, name)
    os.makedirs(out, exist_ok=True)
    for f in os.listdir(out):
        os.unlink(os.path.join(out, f))
    env = dict(os.environ)
    for k in list(env):
        if k.startswith("SOVREK_") or k.startswith("STUB_"):
            del env[k]
    env.update({"SOVREK_OUT_DIR": out, "SOVREK_DUMPER": os.path.join(work, "stub-dumper.sh"), "TZ": "XST-3"})
    env.update(env_extra)
    t0 = time.time()
    p = subprocess.run(QEMU + [args.demo] + scenario_args, env=env, cwd=out, timeout=timeout,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=limit_core)
    t1 = time.time()
    return out, p, t0, t1


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


# scenario, args, expected death signal
SCENARIOS = [
    ("null-write-worker", [], signal.SIGSEGV),
    ("abort-message-legacy", ["long"], signal.SIGABRT),
    ("lib-crash", [], signal.SIGSEGV),
    ("chain", [], signal.SIGSEGV),
    ("signal-handler-crash", [], signal.SIGSEGV),
    ("stripped-debugdata", [], signal.SIGSEGV),
    ("debug-frame-only", [], signal.SIGSEGV),
    ("leaf-no-cfi", [], signal.SIGSEGV),
    ("anon-exec", [], signal.SIGSEGV),
    ("deleted-lib", [], signal.SIGSEGV),
    ("deep-recursion", ["300"], signal.SIGSEGV),
    ("pac", [], signal.SIGSEGV),
    ("many-threads", ["40"], signal.SIGSEGV),
    ("thread-exit-race", [], signal.SIGSEGV),
    ("many-maps", ["2000"], signal.SIGSEGV),
    ("fds", [], signal.SIGSEGV),
    ("abort-plain", [], signal.SIGABRT),
    ("kill-user", [], signal.SIGSEGV),
    ("double-crash", [], signal.SIGSEGV),
    ("stack-overflow", [], signal.SIGSEGV),
]


def check_scenario(args, scenario, sargs, sig):
    print("scenario " + scenario)
    out, p, t0, t1 = run_demo(args, args.work, scenario, [scenario] + sargs, {})
    if not check(p.returncode == -sig, "%s: died by signal %d (rc %d, stderr %r)" %
                 (scenario, sig, p.returncode, p.stderr[-300:])):
        return
    o = parse_oracle(os.path.join(out, "oracle.txt"))
    check(read(os.path.join(out, "dumper.status")).strip() == "0", scenario + ": status 0")
    ctx = parse_context(read(os.path.join(out, "received.bin"), "rb"))
    check(ctx["size"] == BLOCK + sum(ctx["lengths"]), scenario + ": size = block + announced strings")
    check(ctx["padding_zero"], scenario + ": padding zero")
    if o["crashed_tid"] != "0":
        check(ctx["crashed_tid"] == int(o["crashed_tid"]), scenario + ": crashed_tid")
    else:  # either of the named threads
        check(o.get("thread.%d" % ctx["crashed_tid"], "").startswith("double-"), scenario + ": crashed_tid")
    check(ctx["pid"] == int(o["pid"]), scenario + ": pid")
    check(ctx["si_signo"] == int(o["signal"]), scenario + ": si_signo %d" % ctx["si_signo"])
    if "si_code" in o:
        check(ctx["si_code"] == int(o["si_code"]), scenario + ": si_code %d" % ctx["si_code"])
    if "fault_addr" in o:
        check(ctx["si_addr"] == int(o["fault_addr"], 16), scenario + ": si_addr")
    if "sender_pid" in o:
        check(ctx["si_pid"] == int(o["sender_pid"]) and ctx["si_uid"] == int(o["sender_uid"]),
              scenario + ": sender pid/uid")
    check(ctx["api_level"] == int(o["api_level"]), scenario + ": api level")
    check(ctx["utc_offset_s"] == 3 * 3600, scenario + ": utc offset %d" % ctx["utc_offset_s"])
    check(t0 * 1e6 - 1e6 <= ctx["start_time_us"] <= ctx["crash_time_us"] <= t1 * 1e6 + 1e6,
          scenario + ": times ordered and within the run")
    tomb = ctx["strings"][0]
    check(tomb == os.path.join(out, "tombstone.txt"), scenario + ": tombstone path string")
    check(os.path.exists(tomb) and stat.S_IMODE(os.stat(tomb).st_mode) == 0o600, scenario + ": tombstone 0600")
    check(all(s for s in ctx["strings"][:10]), scenario + ": required strings non-empty")
    check(ctx["strings"][10] is None and ctx["trailing"] == 0, scenario + ": no whitelist sent")
    tid = str(ctx["crashed_tid"])
    for reg in ("x19", "x28"):
        key = "reg.%s.%s" % (tid, reg)
        if key in o:
            check(ureg(ctx, int(reg[1:])) == int(o[key], 16), scenario + ": crashed thread " + reg)
    if scenario == "abort-message-legacy":
        check(len(o["abort_message"]) == 256 and "\n" not in o["abort_message"], scenario + ": oracle message form")


def check_config_cases(args):
    # name, env, expected status text, extra check
    big_whitelist = "QUJD|" * 20000  # > 64 KiB: the handler blocks on the pipe until the reader goes
    cases = [
        ("disabled", {"SOVREK_NO_DUMPER": "1"}, "disabled"),
        ("missing-dumper", {"SOVREK_DUMPER": "/nonexistent/sovrek_dumper"}, "127"),
        ("dumper-exit-status", {"STUB_EXIT": "6"}, "6"),
        ("dumper-reads-nothing", {"STUB_MODE": "noread", "STUB_EXIT": "1", "SOVREK_WHITELIST": big_whitelist}, "1"),
        ("dumper-hangs", {"STUB_MODE": "hang", "SOVREK_DUMPER_TIMEOUT_MS": "1500"}, "timeout"),
        ("sigchld-ignored", {"SOVREK_DEMO_IGNORE_SIGCHLD": "1", "STUB_EXIT": "5"}, "5"),
        ("hook-and-config", {"SOVREK_BEFORE_DUMP": os.path.join(args.work, "hook.sh"),
                             "SOVREK_API_LEVEL": "24", "SOVREK_DUMP_ELF_HASH": "1", "SOVREK_DUMP_MAP": "0",
                             "SOVREK_DUMP_FDS": "0", "SOVREK_SPARE_OPTION": "9", "SOVREK_DUMP_ALL_THREADS": "0",
                             "SOVREK_ALL_THREADS_MAX": "-1", "SOVREK_WHITELIST": "Xm1haW4k|XnNwaW4t",
                             "SOVREK_MODEL": "Pixel Test", "SOVREK_APP_ID": "com.example.app",
                             "SOVREK_BRAND": ""}, "0"),
    ]
    for name, env, status in cases:
        print("config " + name)
        out, p, t0, t1 = run_demo(args, args.work, "cfg-" + name, ["lib-crash"], env)
        check(p.returncode == -signal.SIGSEGV, "%s: died by SIGSEGV, not SIGPIPE or a hang (rc %d)" %
              (name, p.returncode))
        check(os.path.exists(os.path.join(out, "tombstone.txt")), name + ": tombstone created")
        got = read(os.path.join(out, "dumper.status")).strip() if os.path.exists(
            os.path.join(out, "dumper.status")) else None
        check(got == status, "%s: status %r, want %r" % (name, got, status))
        ms = read(os.path.join(out, "dumper.time_ms")).strip() if os.path.exists(
            os.path.join(out, "dumper.time_ms")) else None
        if name == "disabled":
            check(ms is None, name + ": no dumper time")
        else:
            check(ms is not None and ms.isdigit() and int(ms) <= (t1 - t0) * 1000 + 50,
                  name + ": dumper time %r within the run" % ms)
        if name == "dumper-hangs":
            check(t1 - t0 < 30, name + ": the time limit ended the wait")
            check(ms is not None and 1500 <= int(ms) < 30000, name + ": dumper time covers the limit")
        if name == "hook-and-config":
            o = parse_oracle(os.path.join(out, "oracle.txt"))
            check(read(os.path.join(out, "hook.txt")).split() == [o["pid"], o["crashed_tid"]], name + ": hook args")
            check(os.path.exists(os.path.join(out, "hook-before-dumper")), name + ": hook ran before the dumper")
            ctx = parse_context(read(os.path.join(out, "received.bin"), "rb"))
            check(ctx["api_level"] == 24, name + ": api level")
            check(ctx["options"] == [1, 0, 0, 9, 0, -1], name + ": options %r" % ctx["options"])
            check(ctx["strings"][10] == "Xm1haW4k|XnNwaW4t" and ctx["trailing"] == 0, name + ": whitelist")
            check(ctx["strings"][6] == "Pixel Test" and ctx["strings"][8] == "com.example.app", name + ": strings")
            check(ctx["strings"][5] == "sovrek", name + ": empty value keeps the default")
            check(ctx["strings"][3] == "arm64-v8a", name + ": abi list")


def check_wait_for_dump(args):
    print("wait-for-dump")
    out = os.path.join(args.work, "wait")
    os.makedirs(out, exist_ok=True)
    oracle = os.path.join(out, "oracle.txt")
    if os.path.exists(oracle):
        os.unlink(oracle)
    env = dict(os.environ, SOVREK_OUT_DIR=out, SOVREK_WAIT_SECONDS="60")
    p = subprocess.Popen(QEMU + [args.demo, "wait-for-dump"], env=env, cwd=out, preexec_fn=limit_core)
    for _ in range(200):
        if os.path.exists(oracle):
            break
        time.sleep(0.1)
    alive = p.poll() is None
    p.kill()
    p.wait()
    check(alive and os.path.exists(oracle), "wait-for-dump: oracle written, process still waiting")
    if os.path.exists(oracle):
        o = parse_oracle(oracle)
        check(sum(1 for k in o if k.startswith("reg.") and k.endswith(".x19")) == 2, "wait-for-dump: two spinners")
        check(not os.path.exists(os.path.join(out, "tombstone.txt")), "wait-for-dump: no handler ran")


def check_ctxgen(args):
    def gen(opts):
        p = subprocess.run(QEMU + [args.ctxgen] + opts, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        return p.returncode, p.stdout

    base = ["--pid", "1234", "--tombstone", "/tmp/t.txt"]
    print("ctxgen")
    rc, data = gen(base + ["--tid", "1240", "--api", "28", "--signo", "6", "--code", "-6", "--sender", "1234:0",
                           "--pc", "0x1000", "--sp", "0x7ff0", "--lr", "0x2000", "--reg", "19=0x19",
                           "--option", "all_threads_max=3", "--string", "thread_whitelist=XmEk",
                           "--utc-offset", "-7200"])
    c = parse_context(data)
    check(rc == 0 and c["size"] == BLOCK + sum(c["lengths"]) and c["trailing"] == 0, "ctxgen: whole context")
    check((c["crashed_tid"], c["pid"], c["api_level"]) == (1240, 1234, 28), "ctxgen: ids and api")
    check((c["si_signo"], c["si_code"], c["si_pid"], c["si_uid"]) == (6, -6, 1234, 0), "ctxgen: siginfo sender")
    check((ureg(c, 32), ureg(c, 31), ureg(c, 30), ureg(c, 19)) == (0x1000, 0x7ff0, 0x2000, 0x19), "ctxgen: registers")
    check(c["options"] == [0, 1, 1, 0, 1, 3] and c["utc_offset_s"] == -7200, "ctxgen: options, offset")
    check(c["strings"][0] == "/tmp/t.txt" and c["strings"][10] == "XmEk", "ctxgen: strings")

    # Broken inputs for the dumper's reader: (options, check)
    table = [
        (["--zero-len", "app_id"], lambda c: c["lengths"][8] == 0 and c["size"] == BLOCK + sum(c["lengths"])),
        (["--len", "model=500"], lambda c: c["lengths"][6] == 500 and c["size"] < BLOCK + sum(c["lengths"])),
        (["--truncate", "100"], lambda c: c["size"] == 100),
        (["--trailing", "7"], lambda c: c["trailing"] == 7),
        (["--chunk", "1"], lambda c: c["size"] == BLOCK + sum(c["lengths"])),
    ]
    for opts, ok in table:
        rc, data = gen(base + opts)
        check(rc == 0 and ok(parse_context(data)), "ctxgen %s" % " ".join(opts))
    rc, _ = gen(["--tid", "5"])
    check(rc == 2, "ctxgen: --pid is required")
    rc, _ = gen(base + ["--option", "nope=1"])
    check(rc == 2, "ctxgen: unknown option word rejected")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--demo", required=True)
    ap.add_argument("--ctxgen", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--only", help="run only this scenario")
    args = ap.parse_args()
    args.demo, args.ctxgen, args.work = (os.path.abspath(p) for p in (args.demo, args.ctxgen, args.work))
    os.makedirs(args.work, exist_ok=True)
    for name, text in (("stub-dumper.sh", STUB_DUMPER), ("hook.sh", HOOK)):
        path = os.path.join(args.work, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)
    for scenario, sargs, sig in SCENARIOS:
        if args.only and scenario != args.only:
            continue
        check_scenario(args, scenario, sargs, sig)
    if not args.only:
        check_config_cases(args)
        check_wait_for_dump(args)
        check_ctxgen(args)
    print("%d failure(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
