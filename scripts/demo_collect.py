#!/usr/bin/env python3
"""The demo's last step: uploads tombstones to a collector started here on loopback (a PostgreSQL
cluster in a temporary directory, `sovrek_collect serve`, one `sovrek_collect work` with the
demo's symbol files), waits until they are grouped and prints the group list as text. Everything
it started is stopped and removed at the end, also when a step fails or a signal comes.

    demo_collect.py --collect PATH --symbolize PATH --sym DIR [--sym DIR...] TOMBSTONE...
"""
import argparse
import re
import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "collector", "tests"))
import colltest  # noqa: E402

APP = "com.sovrek.demo"
FINISHED = ("done", "failed", "waiting_symbols")
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def stop_on_signal(number, frame):
    # Once: the stopping that follows must not be cut short by the next signal (a ^C reaches this
    # process, and demo.sh's trap sends it TERM right after).
    ignore_signals()
    raise SystemExit(128 + number)


def ignore_signals():
    for number in STOP_SIGNALS:
        signal.signal(number, lambda number, frame: None)


def get(service, path, token):
    status, _, doc = colltest.request("GET", service.url + path, token)
    if status != 200:
        raise SystemExit("demo: GET %s answered %d: %s" % (path, status, doc))
    return doc


def print_groups(groups):
    print("%-6s  %-8s  %-24s  %s" % ("count", "group", "last seen", "signature"))
    for g in groups:
        print("%-6d  %-8s  %-24s  %s" % (g["count"], g["id"], g["last_seen"], g["signature"]))
        versions = ", ".join("%s (%d)" % (v["version"] or "-", v["count"]) for v in g["versions"])
        devices = ", ".join("%s (%d)" % (d["model"] or "-", d["count"]) for d in g["devices"])
        print("        versions: %s; devices: %s" % (versions, devices))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--collect", required=True)
    parser.add_argument("--symbolize", required=True)
    parser.add_argument("--sym", action="append", default=[])
    parser.add_argument("tombstones", nargs="+")
    args = parser.parse_args()
    colltest.COLLECT, colltest.SYMBOLIZE = args.collect, args.symbolize
    for number in STOP_SIGNALS:
        signal.signal(number, stop_on_signal)

    collector = colltest.Collector()
    try:
        print("=== collector: PostgreSQL in %s, serve and work on 127.0.0.1" % collector.pg.root, flush=True)
        upload_token, read_token = collector.token(APP, "upload"), collector.token(APP, "read")
        service = collector.serve()
        workers = collector.work(1, [a for d in args.sym for a in ("--sym", d)])
        # The same command a developer or a CI job would use.
        p = colltest.collect("upload", "--url", service.url, "--token", upload_token, *args.tombstones,
                             check=False, timeout=120)
        sys.stdout.write(p.stdout)
        if p.returncode != 0:
            raise SystemExit("demo: the upload failed (%d): %s" % (p.returncode, p.stderr))
        ids = re.findall(r": (?:stored as|duplicate of) (\d+)$", p.stdout, re.M)
        deadline = time.time() + 120
        while True:
            states = {i: get(service, "/v1/tombstones/" + i, read_token)["state"] for i in ids}
            if all(s in FINISHED for s in states.values()):
                break
            if time.time() > deadline:
                raise SystemExit("demo: not grouped within 120 s: %s\n%s" % (states, workers.output()[-2000:]))
            time.sleep(0.2)
        for i, state in states.items():
            doc = get(service, "/v1/tombstones/" + i, read_token)
            print("tombstone %s: %s%s, group %s" % (i, state, " (%s)" % doc["reason"] if doc["reason"] else "",
                                                     doc["group"]))
        print("=== groups of %s" % APP)
        print_groups(get(service, "/v1/groups?app=" + APP, read_token)["groups"])
        return 0
    finally:
        # Nor may a signal that comes while it stops: the servers would be left running.
        ignore_signals()
        collector.stop()


if __name__ == "__main__":
    sys.exit(main())
