#!/usr/bin/env bash
# scripts/fuzz-long.sh [-s SECONDS] [-j PARALLEL] [-o OUT_DIR] [-k] [NAME...]
# Long runs of the host tree's fuzzers (CTest runs them only briefly): each from its seed corpora,
# as CTest would start it, for SECONDS (default 180), PARALLEL at a time (default 2), all fuzzers
# when no NAME is given. Copies each fuzzer first, so the tree may be rebuilt meanwhile. Writes
# OUT_DIR/NAME/{log,corpus,crash-*,leak-*,timeout-*} and prints a table: run time, executions per
# second, coverage and features at the end, when coverage last grew (estimated from the executions
# at that point and the mean rate), findings. -k goes on from the corpus an earlier run left in
# OUT_DIR/NAME (the log and findings of that run are kept as log.N and in N/).
#   BUILD_ROOT  the trees' root (default build); the host tree must be built
set -euo pipefail
cd "$(dirname "$0")/.."
secs=180 par=2 out=/tmp/sovrek-fuzz-long keep=0
while getopts "s:j:o:k" o; do
  case $o in
    s) secs=$OPTARG ;; j) par=$OPTARG ;; o) out=$OPTARG ;; k) keep=1 ;;
    *) echo "usage: $0 [-s SECONDS] [-j PARALLEL] [-o OUT_DIR] [-k] [NAME...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
tree=$(realpath "${BUILD_ROOT:-build}/host")
mkdir -p "$out"
ctest --test-dir "$tree" -N -V -L fuzz | sed -n 's/^[0-9]*: Test command: //p' > "$out/commands"
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  mapfile -t names < <(ctest --test-dir "$tree" -N -L fuzz | sed -n 's/^ *Test *#[0-9]*: //p')
fi

one() {
  local name=$1 line d
  line=$(grep -F "/$name\" " "$out/commands" | head -1)
  [ -n "$line" ] || { echo "fuzz-long: no fuzzer $name" >&2; return 1; }
  eval "set -- $line"
  local bin=$2
  shift 4  # run-fuzzer.sh FUZZER WORKDIR SECONDS
  d=$out/$name
  if [ "$keep" = 1 ] && [ -d "$d/corpus" ]; then
    local n=1
    while [ -e "$d/log.$n" ]; do n=$((n + 1)); done
    mv "$d/log" "$d/log.$n"
    mkdir -p "$d/$n"
    find "$d" -maxdepth 1 -type f -regex '.*/\(crash\|leak\|timeout\|oom\|slow-unit\)-.*' -exec mv {} "$d/$n/" \;
  else
    rm -rf "$d" && mkdir -p "$d/corpus"
  fi
  cp "$bin" "$d/fuzzer"
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do cp -n "$1"/* "$d/corpus/" 2>/dev/null || true; shift; done
  [ $# -gt 0 ] && shift
  ASAN_OPTIONS=detect_leaks=1 "$d/fuzzer" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$d/" "$@" "$d/corpus" > "$d/log" 2>&1 || true
}
export -f one
export out keep secs
printf '%s\n' "${names[@]}" | xargs -P "$par" -I{} bash -c 'one "$@"' _ {}

python3 - "$out" "${names[@]}" <<'EOF'
import glob, os, re, sys
out = sys.argv[1]
print("| target | run s | exec/s | cov | ft | corpus | cov last grew at ~s | findings |")
print("| --- | --- | --- | --- | --- | --- | --- | --- |")
for name in sys.argv[2:]:
    text = open(os.path.join(out, name, "log"), errors="replace").read()
    stat = dict(re.findall(r"stat::(\w+):\s+(\d+)", text))
    rows = re.findall(r"^#(\d+)\s+\w+\s+cov: (\d+) ft: (\d+) corp: (\d+)/", text, re.M)
    done = re.search(r"Done (\d+) runs in (\d+) second", text)
    rate = int(stat.get("average_exec_per_sec", 0))
    runs = int(stat.get("number_of_executed_units", 0))
    cov = ft = corpus = grew = "-"
    if rows:
        _, cov, ft, corpus = rows[-1]
        last = 0
        for i in range(1, len(rows)):
            if rows[i][1] != rows[i - 1][1]:
                last = int(rows[i][0])
        grew = "%d" % (last / rate) if rate else "-"
    seconds = done.group(2) if done else ("%d" % (runs / rate) if rate else "-")
    found = [os.path.basename(p) for p in glob.glob(os.path.join(out, name, "*-*"))
             if re.match(r"(crash|leak|timeout|oom|slow-unit)-", os.path.basename(p))]
    print("| %s | %s | %d | %s | %s | %s | %s | %s |" % (name, seconds, rate, cov, ft, corpus, grew,
                                                        ", ".join(found) or "none"))
EOF
