#!/usr/bin/env bash
# The transport streaming to 64 listeners through the benchmark's harness, in
# a network namespace of its own: every listener gets every packet and the
# ring never overflows (a machine's stall aside). Checks what arrived, never
# how fast.
#
# usage: transport_bench_smoke.sh BENCH_PROGRAM
set -euo pipefail
bench=$1

if ! unshare -n true 2>/dev/null; then
  echo "no private network namespace here (it takes root): skipped"
  exit 77
fi

# A stall of this machine longer than the plug-in's ring (85 ms) overflows
# it, whatever the transport does: such a run is tried again, at most three
# times. A lost packet fails at once.
for attempt in 1 2 3; do
  result=$(unshare -n bash -c 'ip link set lo up && exec "$0" --system ours --listeners 64 --seconds 1 --warmup 0.5' \
    "$bench" 2>/dev/null | tail -1)
  echo "$result"
  set +e
  /usr/bin/python3 - "$result" <<'PY'
import json, sys
r = json.loads(sys.argv[1])
problems = []
if "error" in r:
    problems.append(r["error"])
if r.get("packets_received", 0) <= 0:
    problems.append("no packet arrived")
if r.get("lost", 1) != 0:
    problems.append(f"{r.get('lost')} packets lost")
if problems:
    sys.exit("FAILED: " + "; ".join(problems))
if r.get("ring_overflows", 1) != 0:
    print(f"{r.get('ring_overflows')} ring overflows (longest latency {r.get('latency_max_us', 0) / 1000:.0f} ms): "
          "this machine stalled the sender")
    sys.exit(3)
print(f"{r['packets_received']} packets to 64 listeners, none lost, the ring never full")
PY
  status=$?
  set -e
  [ $status -ne 3 ] && exit $status
done
echo "FAILED: the ring overflowed in all 3 attempts"
exit 1
