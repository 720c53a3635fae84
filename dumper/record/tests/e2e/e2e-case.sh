#!/bin/sh
# e2e-case.sh SCENARIO [ARGS...]: one crash of the demo (crash-case.sh) with e2e_hook.sh as the
# before-dump hook. Besides crash-case.sh's files, $CASE_OUT gets:
#   config.env     the handler's SOVREK_* settings exactly as the demo received them
#   before/        the hook's readings of the stopped process (e2e_hook.sh)
#   during/        smaps readings taken while the dumper was attached (e2e_hook.sh)
#   uptime.end     when the demo had ended (with before/uptime.end: how long dump and death took)
#   md5sums        md5sum of every file the crashed process had mapped (for the build-id digests)
#   elfhead/N      the first 4 KiB of each of those files (ELF and program headers, for the load
#                  biases), elfhead/index "N PATH"
out=${CASE_OUT:-$PWD}
cd "$out" || exit 2
export SOVREK_BEFORE_DUMP=/opt/sovrek/e2e/e2e_hook.sh
env | grep '^SOVREK_' | sort >config.env
/opt/sovrek/testbed/crash-case.sh "$@"
read -r up _ </proc/uptime
echo "$up" >uptime.end
if [ -e before/maps ]; then
  mkdir -p elfhead
  n=0
  awk '$6 ~ /^\// {print $6}' before/maps | sort -u | while read -r f; do
    [ -f "$f" ] || continue
    md5sum "$f" >>md5sums
    n=$((n + 1))
    head -c 4096 "$f" >"elfhead/$n"
    echo "$n $f" >>elfhead/index
  done
fi
# The sampler stops by itself once the process is gone; wait for its mark (bounded).
i=0
while [ -d during ] && [ ! -e during/done ] && [ $i -lt 3000 ]; do
  usleep 10000
  i=$((i + 1))
done
exit 0
