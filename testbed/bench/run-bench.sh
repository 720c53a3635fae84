#!/usr/bin/env bash
# run-bench.sh BUILD_DIR
# The dumper's full run against the floor program and eu-stack (gdb on request) on the same
# crashed demo process, for several process shapes in ONE boot of the test-bed VM, and a table of
# the figures. BUILD_DIR is an aarch64 tree. This is a benchmark, not a test: it is not registered
# with CTest and boots through tb.py with a manifest of its own.
# Settings (environment; see testbed/bench/README.md):
#   BENCH_SHAPES         shapes THREADS:FRAMES:MAPS[:MAX_RUNS], separated by blanks (default
#                        "32:60:0 128:60:0 1000:60:0:5 32:60:500 32:60:5000:5 32:200:0")
#   BENCH_RUNS (10)      measured rounds per shape (at most a shape's MAX_RUNS)
#   BENCH_WARMUP (1)     warm-up rounds
#   BENCH_TOOLS          tools per round (default "dumper floor floor-dyn eu-stack", plus
#                        dumper-opt and dumper-base when their settings are given)
#   BENCH_SPARE_OPTION   spare_option of the dumper-opt tool's context
#   BENCH_SPIN_DEPTH (0) frames under which the spinner threads sleep (their own stack depth)
#   BENCH_BASE_DUMPER    host path of a second arm64 sovrek_dumper, the dumper-base tool
#   BENCH_STRACE (1)     0: no strace -c runs
#   BENCH_STRACE_TIMES (0) 1: one more run of each dumper under strace -f -ttt -T (tt.TOOL.txt)
#   BENCH_ASLR (1)       0: the measured rounds without address-space randomisation (README.md)
#   BENCH_THREADS, BENCH_DEPTH   one shape THREADS:DEPTH+7:0 (when BENCH_SHAPES is not set)
# Results: BUILD_DIR/testbed/bench/results/bench.tT-dF-mM/ (see testbed/bench/README.md).
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
# shellcheck source=tree.sh
. "$here/tree.sh"
die() { echo "run-bench: $*" >&2; exit 2; }
runs=${BENCH_RUNS:-10}
warmup=${BENCH_WARMUP:-1}
[[ $runs =~ ^[1-9][0-9]*$ && $warmup =~ ^[0-9]+$ ]] || die "BENCH_RUNS must be positive, BENCH_WARMUP a number"
if [ -n "${BENCH_SHAPES:-}" ]; then
  shapes=$BENCH_SHAPES
elif [ -n "${BENCH_THREADS:-}${BENCH_DEPTH:-}" ]; then
  shapes=${BENCH_THREADS:-32}:$((${BENCH_DEPTH:-53} + 7)):0
else
  shapes="32:60:0 128:60:0 1000:60:0:5 32:60:500 32:60:5000:5 32:200:0"
fi
for s in $shapes; do
  [[ $s =~ ^[1-9][0-9]*:([89]|[1-9][0-9]+):[0-9]+(:[1-9][0-9]*)?$ ]] ||
    die "shape '$s' is not THREADS:FRAMES:MAPS[:MAX_RUNS] (threads >= 1, frames >= 8)"
done
spare=${BENCH_SPARE_OPTION:-}
tree_check_int32 BENCH_SPARE_OPTION
[[ ${BENCH_SPIN_DEPTH:-0} =~ ^[0-9]+$ ]] || die "BENCH_SPIN_DEPTH must be a number"
base=
if [ -n "${BENCH_BASE_DUMPER:-}" ]; then
  base=$(tree_arm64_file "$BENCH_BASE_DUMPER")
fi
tools=${BENCH_TOOLS:-dumper floor floor-dyn eu-stack${spare:+ dumper-opt}${base:+ dumper-base}}
for t in $tools; do
  case $t in
    dumper | floor | floor-dyn | eu-stack | gdb | eu-stack-1 | gdb-bt) ;;
    dumper-opt) [ -n "$spare" ] || die "dumper-opt needs BENCH_SPARE_OPTION" ;;
    dumper-base) [ -n "$base" ] || die "dumper-base needs BENCH_BASE_DUMPER" ;;
    *) die "unknown tool '$t'" ;;
  esac
done

tree_open "$1"
work=$build/testbed/bench
mkdir -p "$work"
cc=$(tree_cc)
"$cc" -O2 -Wall -Wextra -Werror -o "$work/bench_exec" "$here/bench_exec.c"
"$cc" -static -O2 -Wall -Wextra -Werror -o "$work/floor" "$here/floor.c"
# The same floor linked as the dumper must be: a PIE with a dynamic libc, so that it pays the
# dynamic loader and libc's start-up, and the emulator's translation of both on every run.
"$cc" -fPIE -pie -O2 -Wall -Wextra -Werror -o "$work/floor-dyn" "$here/floor.c"
strace_bin=${SOVREK_CACHE:-${HOME:-/root}/.cache/sovrek}/testbed/rootfs/usr/bin/strace
[ -f "$strace_bin" ] || die "$strace_bin missing; run testbed/setup.sh"
# The guest's C runtime is the cross toolchain's; strace needs nothing else.
for lib in $(aarch64-linux-gnu-readelf -d "$strace_bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
  [ -e "/usr/aarch64-linux-gnu/lib/$lib" ] || die "strace needs $lib, which the guest lacks"
done

cases=()
{
  tree_demo_payload
  printf 'payload\t%s\t/opt/sovrek/bin/%s\n' "$work/bench_exec" bench_exec "$work/floor" floor \
    "$work/floor-dyn" floor-dyn
  printf 'payload\t%s\t/usr/bin/strace\n' "$strace_bin"
  [ -z "$base" ] || printf 'payload\t%s\t/opt/sovrek/base/sovrek_dumper\n' "$base"
  for f in bench-guest.sh bench-loop.sh context-option.sh; do
    printf 'payload\t%s\t/opt/sovrek/bench/%s\n' "$here/$f" "$f"
  done
  for s in $shapes; do
    IFS=: read -r threads frames maps max_runs <<<"$s"
    shape_runs=$runs
    [ -z "$max_runs" ] || [ "$max_runs" -ge "$runs" ] || shape_runs=$max_runs
    name=bench.t$threads-d$frames-m$maps
    cases+=("$name")
    # Seconds in the guest: a generous bound per tool run that grows with the process (gdb takes
    # seconds per run on 32 threads), for the rounds and the strace runs.
    per_run=$((10 + threads / 10 + maps / 100))
    case " $tools " in *" gdb "* | *" gdb-bt "*) per_run=$((per_run * 10)) ;; esac
    printf 'case\t%s\tbench\t%d\n' "$name" $((120 + (shape_runs + warmup + 1) * per_run * $(wc -w <<<"$tools")))
    printf 'arg\t%s\n' /opt/sovrek/bench/bench-guest.sh "$threads" "$frames" "$maps"
    printf 'env\t%s\n' "BENCH_RUNS=$shape_runs" "BENCH_WARMUP=$warmup" "BENCH_TOOLS=$tools" \
      "BENCH_STRACE=${BENCH_STRACE:-1}" "BENCH_STRACE_TIMES=${BENCH_STRACE_TIMES:-0}" \
      "BENCH_ASLR=${BENCH_ASLR:-1}"
    [ -z "$spare" ] || printf 'env\tBENCH_SPARE_OPTION=%s\n' "$spare"
    [ -z "${BENCH_SPIN_DEPTH:-}" ] || printf 'env\tBENCH_SPIN_DEPTH=%s\n' "$BENCH_SPIN_DEPTH"
    printf 'end\n'
  done
} >"$work/manifest.txt"

# A case filter meant for the test run must not deselect the benchmark.
unset SOVREK_VM_CASES
# Other work on the host slows the emulated guest: the load around the boot goes into the report.
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
python3 "$src/testbed/tb.py" boot --manifest "$work/manifest.txt" --results "$work/results" --group bench
echo "$load_before $(cut -d' ' -f1-3 /proc/loadavg)" >"$work/results/host-load.txt"
exec python3 "$here/report.py" "$work/results" "${cases[@]}"
