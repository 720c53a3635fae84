#!/usr/bin/env python3
"""The collector's benchmark (run by run-bench.sh, which boots the VM for the tombstones and builds
the Release tools). Every figure of one run comes from the same machine state, side by side."""
import argparse
import gzip
import http.client
import json
import multiprocessing
import os
import random
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import colltest  # noqa: E402

MODELS = ["Pixel 7", "Pixel 8 Pro", "Galaxy S23", "Galaxy A54", "Moto G84", "Redmi Note 12", "OnePlus 11",
          "Xperia 5 V", "Nokia G42", "Fairphone 5", "Pixel 6a", "Galaxy S22", "Honor 90", "Oppo Find X6",
          "Vivo X90", "Realme 11", "Nothing Phone 2", "Asus Zenfone 10", "TCL 40", "Motorola Edge 40"]
VERSIONS = ["1.0", "1.1", "1.2", "2.0", "2.1"]


def log(*args):
    print(*args, flush=True)


# ---- load generation: processes of threads, one keep-alive connection per thread ---------------------

class _Connection(http.client.HTTPConnection):
    """Keep-alive with TCP_NODELAY, as a client that writes head and body apart must have it."""

    def connect(self):
        super().connect()
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)


def _client_thread(port, token, bodies, interval, start_at, out):
    conn = _Connection("127.0.0.1", port, timeout=60)
    headers = {"Authorization": "Bearer " + token, "Content-Encoding": "gzip", "Content-Type": "text/plain"}
    for n, body in enumerate(bodies):
        if interval:
            delay = start_at + n * interval - time.time()
            if delay > 0:
                time.sleep(delay)
        for attempt in range(200):
            try:
                conn.request("POST", "/v1/tombstones", body, headers)
                r = conn.getresponse()
                data = r.read()
                if r.getheader("Connection", "").lower() == "close":
                    conn.close()
                if r.status in (200, 201):
                    out.append((r.status, json.loads(data)["id"]))
                    break
                if r.status in (429, 503):
                    time.sleep(min(0.05 * (attempt + 1), 1.0))
                    continue
                out.append((r.status, None))
                break
            except (OSError, http.client.HTTPException):
                conn.close()
                time.sleep(min(0.05 * (attempt + 1), 1.0))
        else:
            out.append((0, None))
    conn.close()


def _client_process(port, token, bodies, threads, interval, start_at, queue):
    out = []
    per = [bodies[i::threads] for i in range(threads)]
    ts = [threading.Thread(target=_client_thread, args=(port, token, per[i], interval * threads if interval else 0,
                                                         start_at + (interval * i if interval else 0), out))
          for i in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    queue.put(out)


def send_all(port, token, bodies, clients=64, rate=None):
    """Uploads every body with `clients` concurrent connections (8 processes), paced to `rate`
    uploads per second in all when given. Returns (seconds, [(status, id)])."""
    procs = 8
    per_proc = clients // procs
    queue = multiprocessing.Queue()
    # Paced runs start together, once every process is up; the others at once.
    start_at = time.time() + (0.5 if rate else 0)
    interval = (clients / rate) if rate else 0  # per connection
    ps = []
    for p in range(procs):
        mine = bodies[p::procs]
        ps.append(multiprocessing.Process(target=_client_process,
                                          args=(port, token, mine, per_proc, interval / per_proc if rate else 0,
                                                start_at + (interval / procs * p if rate else 0), queue)))
    for p in ps:
        p.start()
    results = []
    for _ in ps:
        results += queue.get()
    for p in ps:
        p.join()
    return time.time() - start_at, results


# ---- the parts ------------------------------------------------------------------------------------------

class Bench:
    def __init__(self, args):
        self.args = args
        self.sym = []
        for d in args.sym:
            self.sym += ["--sym", d]
        colltest.COLLECT = args.collect
        colltest.SYMBOLIZE = args.symbolize
        self.pg = colltest.Postgres(root=args.work).start(settings=[
            "shared_buffers = 1GB", "max_wal_size = 4GB", "checkpoint_timeout = 30min"])
        self.results = {}

    def close(self):
        self.pg.cleanup()

    def fresh_db(self):
        self.pg.sql("DROP DATABASE IF EXISTS bench")
        self.pg.sql("CREATE DATABASE bench")
        url = self.pg.url.rsplit("/", 1)[0] + "/bench"
        colltest.collect("init", "--db", url)
        token = colltest.collect("token", "add", "--db", url, "--app", "com.sovrek.bench").stdout.strip()
        read = colltest.collect("token", "add", "--db", url, "--app", "com.sovrek.bench", "--scope", "read").stdout.strip()
        return url, token, read

    def q(self, url, sql):
        p = subprocess.run([os.path.join(colltest.PG_BIN, "psql"), "-X", "-A", "-t", "-F", "\t", "-d", url, "-c", sql],
                           capture_output=True, text=True, check=True)
        return [l.split("\t") for l in p.stdout.splitlines() if l]

    def postgres_cpu(self):
        """CPU seconds of the cluster's processes so far (the postmaster's children)."""
        with open(os.path.join(self.pg.data, "postmaster.pid")) as f:
            master = int(f.readline())
        total = 0
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % pid) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == master:
                total += int(fields[11]) + int(fields[12])
            elif int(pid) == master:
                # Its own time and that of the backends that have ended (it reaps them).
                total += sum(int(x) for x in fields[11:15])
        return total / os.sysconf("SC_CLK_TCK")

    def work(self, url, k, extra=(), env=None):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        pg_before = self.postgres_cpu()
        t0 = time.time()
        w = colltest.Workers(url, k, list(self.sym) + list(extra) + ["--exit-when-idle"], env=env)
        w.process.wait()
        seconds = time.time() - t0
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        self.last_pg_cpu = self.postgres_cpu() - pg_before
        w.stop()
        cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        return seconds, cpu, w

    # 1. tombstones ----------------------------------------------------------------------------------
    def tombstones(self):
        files = sorted(f for f in os.listdir(self.args.crashes) if f.endswith(".txt"))
        self.base = [open(os.path.join(self.args.crashes, f), "rb").read() for f in files]
        self.sites = sorted({f.rsplit(".", 2)[0] for f in files})
        sigs = {}
        for f in files:
            p = subprocess.run([self.args.symbolize, "--signature"] + self.sym + [os.path.join(self.args.crashes, f)],
                               capture_output=True, text=True)
            sigs.setdefault(f.rsplit(".", 2)[0], set()).add(p.stdout.strip().split(" ", 1)[-1])
        self.site_signatures = sigs
        distinct = {s for v in sigs.values() for s in v}
        log("tombstones: %d real ones of %d sites, %d distinct signatures" % (len(files), len(self.sites), len(distinct)))
        for site in self.sites:
            log("  %-28s %s" % (site, " / ".join(sorted(sigs[site]))))
        n = self.args.uploads
        rng = random.Random(7)
        self.uploads = []
        for i in range(n):
            base = self.base[i % len(self.base)]
            text = colltest.with_header(base, model=rng.choice(MODELS), app_version=rng.choice(VERSIONS),
                                        crash_time="2027-01-%02dT%02d:%02d:%02d.%03d+0000" % (
                                            1 + i % 28, i % 24, i % 60, (i // 60) % 60, i % 1000) + " #%d" % i)
            self.uploads.append(text)
        self.bodies = [gzip.compress(t, 6) for t in self.uploads]
        files_dir = os.path.join(self.args.work, "uploads")
        shutil.rmtree(files_dir, ignore_errors=True)
        os.makedirs(files_dir)
        self.files = []
        for i, t in enumerate(self.uploads):
            path = os.path.join(files_dir, "%05d.txt" % i)
            with open(path, "wb") as f:
                f.write(t)
            self.files.append(path)
        sizes = [len(t) for t in self.uploads]
        log("uploads: %d, %.1f KiB each on average (%.1f KiB gzip)" % (
            n, statistics.mean(sizes) / 1024, statistics.mean(len(b) for b in self.bodies) / 1024))

    def load(self, url, token):
        service = colltest.Service(url, "--rate", 0, "--max-queue", 10 ** 9)
        try:
            port = int(service.url.rsplit(":", 1)[1])
            seconds, results = send_all(port, token, self.bodies)
        finally:
            service.stop()
        assert sum(1 for s, _ in results if s == 201) == len(self.bodies), "every upload stored"
        return seconds

    # 2. symbolizing and grouping -------------------------------------------------------------------
    def throughput(self):
        # The symbolizer alone on the same files, one process: the floor of the per-tombstone cost.
        runs = []
        for _ in range(2):
            before = resource.getrusage(resource.RUSAGE_CHILDREN)
            t0 = time.time()
            p = subprocess.run([self.args.symbolize, "--json"] + self.sym + self.files, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
            wall = time.time() - t0
            after = resource.getrusage(resource.RUSAGE_CHILDREN)
            runs.append((wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)))
        alone = min(runs)
        n = len(self.files)
        log("\nsovrek_symbolize --json alone, %d files in one process: %.2f s, %.0f per second, %.3f ms each "
            "(CPU %.2f s)" % (n, alone[0], n / alone[0], alone[0] / n * 1000, alone[1]))
        rows = []
        for k in self.args.ks:
            url, token, _ = self.fresh_db()
            self.load(url, token)
            seconds, cpu, w = self.work(url, k)
            done = int(self.q(url, "SELECT count(*) FROM jobs WHERE state = 'done'")[0][0])
            groups = int(self.q(url, "SELECT count(*) FROM groups")[0][0])
            assert done == n, (done, w.output()[-2000:])
            # Between the first and the last stored batch: without starting the workers, their
            # symbolizers' indexing and the wait for the queue's end.
            span, first = self.q(url, "SELECT extract(epoch FROM max(finished_at) - min(finished_at)),"
                                      " (SELECT count(*) FROM results WHERE finished_at = (SELECT min(finished_at)"
                                      " FROM results)) FROM results")[0]
            steady = (n - int(first)) / float(span) if float(span) > 0 else float("nan")
            rows.append((k, seconds, n / seconds, cpu, groups, steady, self.last_pg_cpu,
                         open("/proc/loadavg").read().split()[0]))
            self.last_url = url
        base = rows[0]
        log("\n| workers K | seconds | tombstones/s | x K=1 | steady tombstones/s | x K=1 | ms per tombstone (wall x K) "
            "| CPU s: workers+symbolizers, PostgreSQL | groups | host load |")
        log("|---|---|---|---|---|---|---|---|---|---|")
        for k, seconds, rate, cpu, groups, steady, pg_cpu, load in rows:
            log("| %d | %.2f | %.0f | %.2f | %.0f | %.2f | %.3f | %.1f, %.1f | %d | %s |" % (
                k, seconds, rate, rate / base[2], steady, steady / base[5], seconds * k / n * 1000, cpu, pg_cpu,
                groups, load))
        log("\npipeline K=1 against the symbolizer alone: %.3f / %.3f ms = %.2fx wall (CPU of workers and "
            "symbolizers %.2fx; steady: %.3f ms = %.2fx)" % (
                base[1] / n * 1000, alone[0] / n * 1000, base[1] / alone[0], base[3] / alone[1],
                1000 / base[5], (1 / base[5]) / (alone[0] / n)))
        self.results["throughput"] = rows
        self.results["alone"] = alone
        url = self.last_url
        total = int(self.q(url, "SELECT pg_database_size(current_database())")[0][0])
        tables = self.q(url, "SELECT relname, pg_total_relation_size(oid) FROM pg_class WHERE relkind = 'r' "
                             "AND relnamespace = 'public'::regnamespace ORDER BY 2 DESC")
        empty = self.empty_size()
        log("\ndatabase: %.1f KiB per tombstone (%d MiB for %d, over an empty schema's %d MiB); by table: %s" % (
            (total - empty) / n / 1024, total >> 20, n, empty >> 20,
            ", ".join("%s %.1f KiB" % (t, int(s) / n / 1024) for t, s in tables if int(s) > 65536)))
        log("mean upload text %.1f KiB: the body is stored as sent (TOAST compresses it) beside its report" % (
            statistics.mean(len(t) for t in self.uploads) / 1024))

    def empty_size(self):
        url, _, _ = self.fresh_db()
        size = int(self.q(url, "SELECT pg_database_size(current_database())")[0][0])
        return size

    # 3. ingest, latency, RSS ------------------------------------------------------------------------
    def ingest(self):
        url, token, _ = self.fresh_db()
        service = colltest.Service(url, "--rate", 0, "--max-queue", 10 ** 9)
        try:
            port = int(service.url.rsplit(":", 1)[1])
            seconds, results = send_all(port, token, self.bodies, clients=64)
            hwm = int(open("/proc/%d/status" % service.process.pid).read().split("VmHWM:")[1].split()[0])
        finally:
            service.stop()
        ok = sum(1 for s, _ in results if s == 201)
        rate = ok / seconds
        log("\ningest, 64 clients with keep-alive, gzip bodies: %d uploads in %.2f s = %.0f per second; "
            "service peak RSS %.0f MiB" % (ok, seconds, rate, hwm / 1024))
        self.results["ingest"] = rate
        self.latency("half the ingest rate", rate / 2)

    def latency(self, label, rate):
        url, token, _ = self.fresh_db()
        count = min(len(self.bodies), int(rate * 8))
        service = colltest.Service(url, "--rate", 0, "--max-queue", 10 ** 9)
        workers = colltest.Workers(url, 8, list(self.sym))
        try:
            time.sleep(1)
            port = int(service.url.rsplit(":", 1)[1])
            seconds, results = send_all(port, token, self.bodies[:count], clients=64, rate=rate)
            colltest.wait_for(lambda: int(self.q(url, "SELECT count(*) FROM jobs WHERE state = 'done'")[0][0]) >= count,
                              seconds=600, what="all grouped")
        finally:
            workers.stop()
            service.stop()
        lat = sorted(float(r[0]) * 1000 for r in self.q(
            url, "SELECT extract(epoch FROM r.finished_at - t.received_at) FROM results r "
                 "JOIN tombstones t ON t.id = r.tombstone_id WHERE r.state = 'done'"))
        p = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))]
        log("upload to grouped at %s (%.0f/s offered, %.0f/s sent, %d uploads): p50 %.0f ms, p99 %.0f ms, max %.0f ms" % (
            label, rate, count / seconds, count, p(0.5), p(0.99), lat[-1]))

    # 4. faults ---------------------------------------------------------------------------------------
    def check_once(self, url, acknowledged, label):
        rows = self.q(url, "SELECT t.id, j.state FROM tombstones t JOIN jobs j ON j.tombstone_id = t.id")
        states = {}
        for _, s in rows:
            states[s] = states.get(s, 0) + 1
        ids = {r[0] for r in rows}
        missing = [i for i in acknowledged if i not in ids]
        done_twice = self.q(url, "SELECT count(*) FROM (SELECT tombstone_id FROM results WHERE state = 'done' "
                                 "GROUP BY tombstone_id, generation HAVING count(*) > 1) d")[0][0]
        dup_keys = self.q(url, "SELECT count(*) - count(DISTINCT (tombstone_id, claim)) FROM results")[0][0]
        taken = self.q(url, "SELECT count(*) FROM jobs WHERE claim > 1")[0][0]
        log("  %s: %d acknowledged, %d stored, %d missing; states %s; done twice %s; duplicate result keys %s; "
            "jobs claimed more than once %s" % (label, len(set(acknowledged)), len(ids), len(missing), states,
                                               done_twice, dup_keys, taken))
        finished = sum(states.get(s, 0) for s in ("done", "failed")) == len(ids)
        return not missing and finished and done_twice == "0" and dup_keys == "0"

    def faults(self):
        n = min(len(self.bodies), self.args.fault_uploads)
        log("\nfaults (%d uploads each):" % n)
        ok = True
        # kill -9 of the workers, again and again, while they work.
        url, token, _ = self.fresh_db()
        in_hand = []
        stored = lambda: int(self.q(url, "SELECT count(*) FROM results")[0][0])
        self.load_some(url, token, n)
        for _ in range(6):
            before = stored()
            # One job per claim, so that each kill leaves a few in hand and most still queued.
            w = colltest.Workers(url, 8, list(self.sym) + ["--lease", 3, "--batch", 1])
            colltest.wait_for(lambda: stored() > before + 100 or stored() >= n, seconds=60, what="workers at work")
            in_hand.append(int(self.q(url, "SELECT count(*) FROM jobs WHERE lease_until > now()")[0][0]))
            w.kill()
        log("  leased jobs at each kill: %s" % in_hand)
        self.work(url, 8, ["--lease", 3])
        ok &= self.check_once(url, self.acked, "kill -9 of 8 workers, 6 times, mid-job")
        # PostgreSQL restarted while uploads and work go on.
        url, token, _ = self.fresh_db()
        service = colltest.Service(url, "--rate", 0, "--max-queue", 10 ** 9)
        workers = colltest.Workers(url, 8, list(self.sym) + ["--lease", 3])
        box = {}
        try:
            port = int(service.url.rsplit(":", 1)[1])
            th = threading.Thread(target=lambda: box.update(r=send_all(port, token, self.bodies[:n], clients=16,
                                                                          rate=n / 6.0)))
            th.start()
            for _ in range(2):
                time.sleep(2)
                self.pg.restart(down_seconds=0.5)
            th.join()
            acked = [i for s, i in box["r"][1] if i]
            colltest.wait_for(lambda: int(self.q(url, "SELECT count(*) FROM jobs WHERE state = 'done'")[0][0]) >= len(acked),
                              seconds=300, what="done after restarts")
        finally:
            workers.stop()
            service.stop()
        ok &= self.check_once(url, acked, "PostgreSQL restarted twice under uploads and work")
        # debuginfod stopped and started again: the symbols come only from it.
        url, token, _ = self.fresh_db()
        served = os.path.join(self.args.work, "served")
        shutil.rmtree(served, ignore_errors=True)
        os.makedirs(served)
        for d in self.args.sym:
            for root, _, names in os.walk(d):
                for name in names:
                    path = os.path.join(root, name)
                    if open(path, "rb").read(4) == b"\x7fELF":
                        shutil.copy(path, os.path.join(served, "%d-%s" % (len(os.listdir(served)), name)))
        server = colltest.Debuginfod(served, self.args.work).start()
        time.sleep(3)  # one scan
        server.stop()
        env = {"DEBUGINFOD_CACHE_PATH": os.path.join(self.args.work, "dcache"), "DEBUGINFOD_TIMEOUT": "5",
               "no_proxy": "127.0.0.1,localhost", "http_proxy": ""}
        shutil.rmtree(env["DEBUGINFOD_CACHE_PATH"], ignore_errors=True)
        self.load_some(url, token, n)
        workers = colltest.Workers(url, 8, ["--debuginfod", server.url, "--symbols-retry", 1, "--server-retry", 2], env=env)
        try:
            colltest.wait_for(lambda: int(self.q(url, "SELECT count(*) FROM jobs WHERE state = 'waiting_symbols'")[0][0]) >= n,
                              seconds=300, what="all waiting")
            waiting = self.q(url, "SELECT count(*) FROM reports WHERE group_id IS NOT NULL")[0][0]
            log("  debuginfod down: %d of %d waiting_symbols, %s grouped by what is known" % (n, n, waiting))
            server.start()
            colltest.wait_for(lambda: int(self.q(url, "SELECT count(*) FROM jobs WHERE state = 'done'")[0][0]) >= n,
                              seconds=300, what="done after debuginfod came back")
        finally:
            workers.stop()
            server.stop()
        ok &= self.check_once(url, self.acked, "debuginfod stopped, then started again")
        # Hostile uploads among ordinary ones.
        url, token, _ = self.fresh_db()
        chain = self.uploads[0]
        hostile = {
            "a million frames": b"".join(b"    #%02d pc %016x  /a.so\n" % (i % 100, i) for i in range(1000000)),
            "a 100 MB line": b"    #00 pc 0000000000001000  /a.so (" + b"y" * (100 << 20) + b")\n",
            "NUL bytes": chain.replace(b"backtrace:", b"backtrace:\x00\x00\x00"),
            "a gzip bomb": b"\0" * (1 << 30),
            "invalid UTF-8": chain.replace(b"Model: '", b"Model: '\xff\xfe\xc0"),
        }
        service = colltest.Service(url, "--rate", 0, "--max-queue", 10 ** 9)
        try:
            outcome = {}
            for name, text in hostile.items():
                status, doc = colltest.post_refusable(service.url, token, gzip.compress(text, 1))
                outcome[name] = (status, doc.get("id") if isinstance(doc, dict) else None)
            port = int(service.url.rsplit(":", 1)[1])
            _, results = send_all(port, token, self.bodies[:n], clients=16)
            acked = [i for s, i in results if i]
        finally:
            service.stop()
        self.work(url, 8)
        for name, (status, tid) in outcome.items():
            state = self.q(url, "SELECT state, coalesce(reason, '') FROM jobs WHERE tombstone_id = %s" % tid)[0] if tid else None
            log("  hostile upload, %s: HTTP %d%s" % (name, status, ", job %s %s" % tuple(state) if state else ""))
            ok &= status >= 400 or (state is not None and state[0] in ("done", "failed"))
        ok &= self.check_once(url, acked, "ordinary uploads beside the hostile ones")
        log("faults: %s" % ("nothing acknowledged lost, nothing done twice" if ok else "FAILED"))
        self.results["faults_ok"] = ok

    def load_some(self, url, token, n):
        service = colltest.Service(url, "--rate", 0, "--max-queue", 10 ** 9)
        try:
            port = int(service.url.rsplit(":", 1)[1])
            _, results = send_all(port, token, self.bodies[:n], clients=32)
        finally:
            service.stop()
        self.acked = [i for s, i in results if i]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--work", required=True)
    parser.add_argument("--collect", required=True)
    parser.add_argument("--symbolize", required=True)
    parser.add_argument("--crashes", required=True)
    parser.add_argument("--sym", action="append", default=[])
    parser.add_argument("--uploads", type=int, default=int(os.environ.get("BENCH_UPLOADS", 10000)))
    parser.add_argument("--fault-uploads", type=int, default=int(os.environ.get("BENCH_FAULT_UPLOADS", 2000)))
    parser.add_argument("--ks", default=os.environ.get("BENCH_KS", "1,2,4,8"))
    parser.add_argument("--parts", default=os.environ.get("BENCH_PARTS", "throughput,ingest,faults"))
    args = parser.parse_args()
    args.ks = [int(k) for k in args.ks.split(",")]
    os.environ.pop("DEBUGINFOD_URLS", None)
    log("host: %d cores, load %s" % (os.cpu_count(), open("/proc/loadavg").read().split()[:3]))
    b = Bench(args)
    try:
        b.tombstones()
        parts = args.parts.split(",")
        if "throughput" in parts:
            b.throughput()
        if "ingest" in parts:
            b.ingest()
        if "faults" in parts:
            b.faults()
    finally:
        b.close()
    log("load after: %s" % open("/proc/loadavg").read().split()[:3])


if __name__ == "__main__":
    main()
