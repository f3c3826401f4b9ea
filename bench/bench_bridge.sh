#!/usr/bin/env bash
# The bridge against a real mosquitto on loopback: paced 64-byte reports,
# 10,000/s for 10 s, every one delivered and in order; then the CPU a report
# costs at 2,000/s and 80,000/s, beside `listen --format jsonl` with the
# journal, measured in the same run. Loopback only; the broker on a port of its own.
#
#   bench/bench_bridge.sh BUILD_DIR [BEFORE_DIR]   (built with -DQMTAV_BENCH=ON:
#                                         qm-tav-r8 and report-sender in bin/;
#                                         BEFORE_DIR: another version's build,
#                                         measured in turns with this one)
set -euo pipefail
build=$(cd "${1:?usage: bench_bridge.sh BUILD_DIR [BEFORE_DIR]}" && pwd)
program=$build/bin/qm-tav-r8
before_program=
[ -n "${2:-}" ] && before_program=$(cd "$2" && pwd)/bin/qm-tav-r8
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

# 2. CPU a report at 2,000/s and at 80,000/s: the bridge, then listen with
# the journal (and, given BEFORE_DIR, the same two of that build), in turns,
# three rounds (medians: the machine is shared and noisy). A process's CPU is
# the sum of its threads' run time (/proc/PID/task/*/schedstat, ns), from
# just before the first report until it has settled (under 5 % of a core for
# half a second: everything published); rows missing from its journal count
# as lost.
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ t += $1 } END { printf "%.0f\n", t }'; }
rows() { python3 -c 'import sqlite3, sys; print(sqlite3.connect(sys.argv[1]).execute("SELECT count(*) FROM entry").fetchone()[0])' "$1"; }
# measure LABEL PROGRAM KIND RATE N ROUND: one line "LABEL RATE ns lost".
measure() {
  local label=$1 prog=$2 kind=$3 rate=$4 n=$5 round=$6 pid journal="$work/$1-$4-$6.sqlite"
  if [ "$kind" = bridge ]; then
    "$prog" bridge --broker "mqtt://127.0.0.1:$port" --topic cpu --port "$udp2" --journal "$journal" \
      2>>"$work/bridge2.log" & pid=$!
  else
    "$prog" listen --format jsonl --port "$udp2" --journal "$journal" >/dev/null & pid=$!
  fi
  pids+=($pid)
  sleep 1
  local start last now
  start=$(cpu_ns "$pid")
  "$sender" "$udp2" "$n" "$rate" "$pad" >/dev/null
  last=$(cpu_ns "$pid")
  for _ in $(seq 40); do
    sleep 0.5; now=$(cpu_ns "$pid")
    [ $((now - last)) -lt 25000000 ] && break
    last=$now
  done
  kill "$pid"; wait "$pid" 2>/dev/null || true
  echo "$label $rate $((now - start)) $((n - $(rows "$journal")))"
}
programs=("bridge $program bridge" "listen $program listen")
[ -n "$before_program" ] && programs+=("bridge-b $before_program bridge" "listen-b $before_program listen")
for round in 1 2 3; do
  for rate in 2000 80000; do
    n=$((rate * 5)); [ "$rate" -eq 2000 ] && n=20000
    for p in "${programs[@]}"; do
      # shellcheck disable=SC2086
      measure $p "$rate" "$n" "$round" >> "$work/cpu"
    done
  done
done
python3 - "$work/cpu" <<'PY'
import collections, statistics, sys
runs = collections.defaultdict(list)
for line in open(sys.argv[1]):
    label, rate, ns, lost = line.split()
    runs[(int(rate), label)].append((int(ns), int(lost)))
for (rate, label), rs in sorted(runs.items()):
    n = 20000 if rate == 2000 else rate * 5
    us = [ns / 1000 / (n - lost) for ns, lost in rs]
    print(f"{rate:>6}/s {label:<9} us a report: " + ", ".join(f"{u:.1f}" for u in us) +
          f"; median {statistics.median(us):.1f}; lost " + ", ".join(str(l) for _, l in rs))
PY
