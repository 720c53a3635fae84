# stopped-demo.sh, sourced by the driver's hand-run cases from their $CASE_OUT: starts the demo,
# which stops itself as a crashed process waiting for its dump, and sets pid once its oracle names
# it (exit 2 when it never does).
mkdir -p demo
SOVREK_OUT_DIR=$PWD/demo /opt/sovrek/bin/sovrek_demo wait-for-dump stop >demo.stdout 2>demo.stderr &
i=0
while [ ! -s demo/oracle.txt ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
pid=$(sed -n 's/^pid=//p' demo/oracle.txt)
[ -n "$pid" ] || { echo "no demo pid"; exit 2; }
