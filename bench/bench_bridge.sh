#!/usr/bin/env bash
# The bridge against a real mosquitto on loopback: paced 64-byte reports,
# 10,000/s for 10 s, every one delivered and in order; then the CPU a report
# costs at 2,000/s, beside `listen --format jsonl` with the journal, measured
# in the same run. Loopback only; the broker on a port of its own.
#
#   bench/bench_bridge.sh BUILD_DIR      (BUILD_DIR built with -DQMTAV_BENCH=ON:
#                                         qm-tav-r8 and report-sender in bin/)
set -euo pipefail
build=$(cd "${1:?usage: bench_bridge.sh BUILD_DIR}" && pwd)
program=$build/bin/qm-tav-r8
sender=$build/bin/report-sender
for tool in "$program" "$sender" /usr/sbin/mosquitto; do
  [ -x "$tool" ] || { echo "missing $tool" >&2; exit 2; }
done
command -v mosquitto_sub >/dev/null || { echo "missing mosquitto_sub (mosquitto-clients)" >&2; exit 2; }

work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

port=$((20000 + RANDOM % 20000)); udp=$((port + 1)); udp2=$((port + 2))
{ echo "listener $port 127.0.0.1"; echo "allow_anonymous true"; echo "max_queued_messages 0"
  [ "$(id -u)" -eq 0 ] && echo "user root"; } > "$work/mosquitto.conf"
/usr/sbin/mosquitto -c "$work/mosquitto.conf" 2>"$work/mosquitto.log" & pids+=($!)
sleep 0.5

# 64-byte reports: "r<n>" padded with dots.
pad=$(printf '%*s' 56 '' | tr ' ' '.')
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# 1. 10,000/s for 10 s.
count=100000
mosquitto_sub -h 127.0.0.1 -p "$port" -q 1 -i bench-sub -t bench/reports -C "$count" > "$work/got" & sub=$!; pids+=($sub)
sleep 0.3
"$program" bridge --broker "mqtt://127.0.0.1:$port" --topic bench --port "$udp" --journal "$work/j1.sqlite" \
  2>"$work/bridge1.log" & bridge=$!; pids+=($bridge)
sleep 1
"$sender" "$udp" "$count" 10000 "$pad" >/dev/null
for _ in $(seq 60); do [ "$(wc -l < "$work/got")" -ge "$count" ] && break; sleep 0.5; done
python3 - "$work/got" "$count" "$pad" <<'PY'
import json, sys
lines = open(sys.argv[1], encoding="utf-8").read().splitlines()
count, pad = int(sys.argv[2]), sys.argv[3]
reports = [json.loads(l) for l in lines]
firsts, seen = [], set()
for r in reports:
    if r["id"] not in seen:
        seen.add(r["id"]); firsts.append(r)
texts = [r["text"] for r in firsts]
expected = [pad + str(n) for n in range(count)]
in_order = all(a["id"] < b["id"] for a, b in zip(firsts, firsts[1:]))
print(f"10,000/s for 10 s: {len(lines)} messages, {len(firsts)} distinct of {count} sent, "
      f"{'in order' if in_order else 'OUT OF ORDER'}, {'none lost' if texts == expected else 'LOST OR WRONG'}")
PY
kill "$bridge"; wait "$bridge" 2>/dev/null || true

# 2. CPU a report at 2,000/s: the bridge, then listen with the journal, in
# turns, three rounds (medians: the machine is shared and noisy).
n=20000
rounds=3
bridge_ticks=() listen_ticks=()
for round in $(seq "$rounds"); do
  "$program" bridge --broker "mqtt://127.0.0.1:$port" --topic cpu --port "$udp2" \
    --journal "$work/b$round.sqlite" 2>"$work/bridge2.log" & bridge=$!; pids+=($bridge)
  sleep 1
  before=$(cpu_ticks "$bridge"); "$sender" "$udp2" "$n" 2000 "$pad" >/dev/null; sleep 0.5
  bridge_ticks+=($(($(cpu_ticks "$bridge") - before)))
  kill "$bridge"; wait "$bridge" 2>/dev/null || true
  "$program" listen --format jsonl --port "$udp2" --journal "$work/l$round.sqlite" >/dev/null & listen=$!; pids+=($listen)
  sleep 1
  before=$(cpu_ticks "$listen"); "$sender" "$udp2" "$n" 2000 "$pad" >/dev/null; sleep 0.5
  listen_ticks+=($(($(cpu_ticks "$listen") - before)))
  kill "$listen"; wait "$listen" 2>/dev/null || true
done
python3 - "$(getconf CLK_TCK)" "$n" "${bridge_ticks[*]}" "${listen_ticks[*]}" <<'PY'
import statistics, sys
hz, n = int(sys.argv[1]), int(sys.argv[2])
us = lambda ticks: [int(t) / hz / n * 1e6 for t in ticks.split()]
bridge, listen = us(sys.argv[3]), us(sys.argv[4])
b, l = statistics.median(bridge), statistics.median(listen)
print("CPU a report at 2,000/s, each round: bridge " + ", ".join(f"{x:.1f}" for x in bridge) +
      " us; listen --format jsonl with the journal " + ", ".join(f"{x:.1f}" for x in listen) + " us")
print(f"CPU a report at 2,000/s, medians: bridge {b:.1f} us, listen {l:.1f} us, "
      f"ratio {b / l if l else float('inf'):.2f} (target at most 2)")
PY
