#!/usr/bin/env python3
"""The command line's listener beside the machine's floor: CPU per datagram and
datagrams lost at paced rates of 64-byte datagrams on loopback.

    unshare -n bash -c 'ip link set lo up && python3 bench/bench_listen.py BUILD_DIR [SECONDS [BEFORE_DIR]]'

Receivers, each a process of its own, measured in the same run:
  floor      recv-floor: a plain blocking recvfrom loop (4 MiB receive queue)
  listen     qm-tav-r8 listen --no-journal --format jsonl > /dev/null
  journal    qm-tav-r8 listen --format jsonl --journal <temp> > /dev/null
  capture    the same with --pcap <temp>: every datagram into a capture too
With BEFORE_DIR (a build of another version), its listen and journal run
too, in turns with this build's, as listen-b and journal-b.
CPU is the receiver's time on the processors, every thread, to the
nanosecond (/proc/PID/task/*/schedstat, read before it is stopped, with a
journal once its index holds every full block of rows), less what
an idle run of the same receiver costs, per datagram received. Lost datagrams are the ones
the system dropped at the receiver's full queue (RcvbufErrors in this
namespace's /proc/net/snmp), and for the journal also the rows missing.
Sends only to 127.0.0.1, through report-sender; run it in a namespace of its
own so that the counters are the benchmark's alone.
"""
import os
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time

RATES = [2000, 20000, 40000, 80000]
PORT = 50123


def udp_counters():
    with open("/proc/net/snmp") as f:
        lines = [l.split() for l in f if l.startswith("Udp:")]
    return dict(zip(lines[0][1:], map(int, lines[1][1:])))


def port_taken(port):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.bind(("0.0.0.0", port))
            return False
        except OSError:
            return True


def wait_ready(proc):
    end = time.monotonic() + 10
    while not port_taken(PORT):
        if proc.poll() is not None or time.monotonic() > end:
            raise SystemExit("receiver did not start")
        time.sleep(0.005)


def schedstat_seconds(pid):
    """The CPU time of every thread of the process so far, to the
    nanosecond: the first field of /proc/PID/task/*/schedstat."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                total += int(f.read().split()[0])
        except FileNotFoundError:
            pass  # a thread that ended meanwhile
    return total / 1e9


def index_caught_up(journal, seconds=300):
    """Waits until the journal's index of blocks holds every full block (a
    journal with one), so that what the index cost is counted too."""
    db = sqlite3.connect("file:%s?mode=ro" % journal, uri=True)
    try:
        if not db.execute("SELECT 1 FROM sqlite_master WHERE name = 'entry_block'").fetchone():
            return
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            behind = db.execute("SELECT coalesce(max(id), 0) / 1024 - coalesce((SELECT max(block) + 1"
                                " FROM entry_block), 0) FROM entry").fetchone()[0]
            if behind <= 0:
                return
            time.sleep(0.1)
        print("(the index of blocks was still behind after %d s)" % seconds, flush=True)
    finally:
        db.close()


def run_receiver(kind, build, count, rate, tmp):
    """Starts the receiver, sends count datagrams at rate, ends it; returns (cpu seconds, rows or None)."""
    run_receiver.runs += 1
    journal = os.path.join(tmp, "journal-%d.sqlite" % run_receiver.runs)
    if kind == "floor":
        cmd = [os.path.join(build, "bin/recv-floor"), str(PORT)]
    elif kind == "listen":
        cmd = [os.path.join(build, "bin/qm-tav-r8"), "listen", "--port", str(PORT), "--no-journal", "--format", "jsonl"]
    else:
        cmd = [os.path.join(build, "bin/qm-tav-r8"), "listen", "--port", str(PORT), "--format", "jsonl",
               "--journal", journal]
        if kind == "capture":
            cmd += ["--pcap", os.path.join(tmp, "capture-%d.pcap" % run_receiver.runs)]
    with open(os.devnull, "wb") as null:
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE if kind == "floor" else null)
    wait_ready(proc)
    if count:
        # About 64-byte datagrams: a 58-byte prefix and the number.
        sender = subprocess.run([os.path.join(build, "bin/report-sender"), str(PORT), str(count), str(rate),
                                 "r" * 58], check=True, stderr=subprocess.PIPE)
        # "sender: N sent, F failed, T s, R/s"
        run_receiver.achieved = float(sender.stderr.split()[-1].rstrip(b"/s"))
    time.sleep(0.3)  # the last ones drained
    if kind in ("journal", "capture"):
        index_caught_up(journal)
    cpu = schedstat_seconds(proc.pid)  # before the stop: its cost is not the datagrams'
    if kind == "floor":
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.sendto(b"end", ("127.0.0.1", PORT))
    else:
        proc.send_signal(signal.SIGTERM)
    _, status, _ = os.wait4(proc.pid, 0)
    if proc.stdout:
        proc.stdout.close()
    proc.returncode = status
    rows = None
    if kind in ("journal", "capture"):
        db = sqlite3.connect(journal)
        rows = db.execute("SELECT count(*) FROM entry").fetchone()[0]
        db.close()
    return cpu, rows


run_receiver.runs = 0


def main():
    build = os.path.abspath(sys.argv[1])
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 3.0
    receivers = [("floor", "floor", build), ("listen", "listen", build), ("journal", "journal", build),
                 ("capture", "capture", build)]
    if len(sys.argv) > 3:
        before = os.path.abspath(sys.argv[3])
        receivers[2:2] = [("listen-b", "listen", before)]
        receivers.append(("journal-b", "journal", before))
    tmp = tempfile.mkdtemp()
    idle = {label: min(run_receiver(kind, dir, 0, 1, tmp)[0] for _ in range(3)) for label, kind, dir in receivers}
    print("idle CPU (start and stop, subtracted below): " +
          ", ".join("%s %.1f ms" % (k, v * 1000) for k, v in idle.items()))
    print()
    print("%8s %9s  %-9s %9s %9s %8s %12s %10s" % ("rate/s", "achieved", "receiver", "sent", "lost", "rows",
                                                   "CPU us/dgram", "x floor"))
    for rate in RATES:
        count = int(rate * seconds)
        floor_cost = None
        for label, kind, dir in receivers:
            before = udp_counters()
            cpu, rows = run_receiver(kind, dir, count, rate, tmp)
            after = udp_counters()
            lost = after["RcvbufErrors"] - before["RcvbufErrors"]
            if rows is not None:
                lost = max(lost, count - rows)
            per = (cpu - idle[label]) / max(1, count - lost) * 1e6
            if kind == "floor":
                floor_cost = per
            print("%8d %9.0f  %-9s %9d %9d %8s %12.2f %10.2f" % (rate, run_receiver.achieved, label, count, lost,
                                                                 "-" if rows is None else rows, per,
                                                                 per / floor_cost if floor_cost > 0 else 0))
            sys.stdout.flush()


if __name__ == "__main__":
    main()
