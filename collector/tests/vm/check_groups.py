#!/usr/bin/env python3
"""The grouping rules on the real tombstones of this boot: every grp_* case's tombstone is uploaded
to a collector this check starts (its own PostgreSQL cluster, serve and work with the host tree's
tools, all on loopback, all stopped at the end), and the groups must be: one per crash site,
whatever the pid, the addresses, the device or the build; apart for two throwers, two callers of
memcpy and two null writes. The symbolizer's own --signature of each tombstone must be the
collector's signature with its hash word."""
import argparse
import os
import re
import subprocess
import sys

import tbcheck

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import colltest  # noqa: E402

# Cases that crash at one site, and the text their signature must hold.
SAME = [
    (["grp_config_a", "grp_config_b", "grp_config_rebuilt"], r"^groupfix::parse_config$"),
    (["grp_assets"], r"^groupfix::load_assets$"),
    # libc without its symbols names no memcpy: its nameless frame is skipped (with libc's
    # symbols the prefix rule keeps it: "__memcpy_generic | groupfix::copy_header").
    (["grp_memcpy_header_a", "grp_memcpy_header_b"], r"^(\S*memcpy\S* \| )?groupfix::copy_header$"),
    (["grp_memcpy_body"], r"^(\S*memcpy\S* \| )?groupfix::copy_body$"),
    (["grp_site3_a", "grp_site3_b"], r"^groupfix::null_write_3$"),
    (["grp_site5"], r"^groupfix::null_write_5$"),
    (["grp_demo_null_a", "grp_demo_null_b"], r"\S"),
    (["grp_demo_chain"], r"^chain_b_crash$"),
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--collect", required=True)
    parser.add_argument("--symbolize", required=True)
    parser.add_argument("--sym", action="append", default=[])
    parser.add_argument("cases", nargs="+")
    args = parser.parse_args()
    colltest.COLLECT = args.collect
    colltest.SYMBOLIZE = args.symbolize
    os.environ["ASAN_OPTIONS"] = "detect_leaks=0"
    with tbcheck.load() as case:
        results = os.path.dirname(case.dir)
        texts = {}
        for name in args.cases:
            path = os.path.join(results, name, "tombstone.txt")
            if case.check(os.path.isfile(path) and os.path.getsize(path) > 0, "tombstone of " + name):
                with open(path, "rb") as f:
                    texts[name] = f.read()
        extra = [a for d in args.sym for a in ("--sym", d)]
        with colltest.Collector() as collector:
            up = collector.token("com.sovrek.groupfix")
            service = collector.serve()
            ids = {}
            for name, text in texts.items():
                status, _, body = colltest.upload(service, up, text, compress=True)
                if case.expect_eq(status, 201, "upload of " + name):
                    ids[name] = body["id"]
            workers = collector.work(4, extra + ["--exit-when-idle"])
            workers.process.wait(120)
            rows = {r[0]: r[1:] for r in collector.pg.sql(
                "SELECT t.id, j.state, coalesce(r.group_id::text, ''), coalesce(r.signature, ''), "
                "coalesce(j.reason, '') FROM tombstones t JOIN jobs j ON j.tombstone_id = t.id "
                "LEFT JOIN reports r ON r.tombstone_id = t.id")}
            group = {}
            signature = {}
            for name, tid in ids.items():
                state, gid, sig, reason = rows[tid]
                case.expect_eq(state, "done", "%s: state (%s)" % (name, reason))
                group[name], signature[name] = gid, sig
            seen_groups = {}
            for names, pattern in SAME:
                present = [n for n in names if n in group]
                gids = {group[n] for n in present}
                case.expect_eq(len(gids), 1, "one group for %s: %s" % (
                    names, {n: signature[n] for n in present}))
                for n in present:
                    case.expect_match(pattern, signature[n], "signature of " + n)
                for g in gids:
                    case.check(g not in seen_groups, "%s share a group with %s" % (names, seen_groups.get(g)))
                    seen_groups[g] = names
            # One signature everywhere: the symbolizer alone prints the same one.
            for name in texts:
                p = subprocess.run([args.symbolize, "--signature"] + extra + [os.path.join(results, name, "tombstone.txt")],
                                   capture_output=True, text=True)
                line = p.stdout.strip()
                case.expect_match(r"^[0-9a-f]{16} " + re.escape(signature.get(name, "?")) + "$", line,
                                  "sovrek_symbolize --signature of " + name)
            # The header texts as the devices wrote them, quotes included.
            models = dict(collector.pg.sql("SELECT id, model FROM tombstones"))
            if "grp_config_b" in ids:
                case.expect_eq(models[ids["grp_config_b"]], "Galaxy 'S9'", "model of grp_config_b")


if __name__ == "__main__":
    main()
