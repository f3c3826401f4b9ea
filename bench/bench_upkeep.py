#!/usr/bin/env python3
"""The journal's upkeep beside a writer: how long listen's output waits while
journal prune, backup and vacuum run on the journal it writes, against the
same writer with nothing beside it, in the same run.

    unshare -n bash -c 'ip link set lo up && python3 bench/bench_upkeep.py BUILD_DIR [ROWS] [--cache DIR]'

A journal of ROWS rows over ten years (make-history, default 1,000,000; made
once and kept in the cache folder, copied for the run) is written by
`qm-tav-r8 listen` while report-sender sends it 2,000 reports a second on
127.0.0.1. In turns, each a window of its own: nothing (the baseline),
`journal prune --keep-days 1825` (about half the rows), `journal backup`,
nothing again, `journal vacuum`. For each window: how long it took, the
lines listen printed, and the longest wait between two of them (listen
prints a batch once committed: a wait there is the writer's wait). Then
the reports printed and journaled, which should be the same.
"""
import argparse
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_history import made_journal, wait_until  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from udpport import free_udp_port, udp_port_free  # noqa: E402

RATE = 2000
QUIET_SECONDS = 8


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("rows", nargs="?", type=int, default=1000000)
    parser.add_argument("--cache", default=tempfile.gettempdir())
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    program = os.path.join(build, "bin/qm-tav-r8")
    work = tempfile.mkdtemp(prefix="bench-upkeep-")
    try:
        journal = os.path.join(work, "journal.sqlite")
        shutil.copyfile(made_journal(build, args.rows, args.cache), journal)
        port = free_udp_port()
        listener = subprocess.Popen([program, "listen", "--port", str(port), "--journal", journal],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        arrivals = []
        reader = threading.Thread(target=lambda: arrivals.extend(time.monotonic() for _ in listener.stdout),
                                  daemon=True)
        reader.start()
        wait_until(lambda: not udp_port_free(port), "listener")
        # Enough reports for every window; the sender stops by itself.
        total = RATE * 600
        sender = subprocess.Popen([os.path.join(build, "bin/report-sender"), str(port), str(total), str(RATE),
                                   "r" * 58], stderr=subprocess.DEVNULL)
        windows = []

        def window(name, command=None):
            start = time.monotonic()
            out = ""
            if command:
                r = subprocess.run([program, "journal", *command, "--journal", journal], capture_output=True,
                                   text=True)
                if r.returncode != 0:
                    raise SystemExit("journal %s: %s" % (command[0], r.stderr))
                out = r.stdout.splitlines()[-1]
            else:
                time.sleep(QUIET_SECONDS)
            windows.append((name, start, time.monotonic(), out))

        time.sleep(2)  # the listener at its pace
        window("nothing beside it")
        window("journal prune --keep-days 1825", ["prune", "--keep-days", "1825"])
        window("journal backup", ["backup", os.path.join(work, "copy.sqlite")])
        window("nothing beside it, again")
        window("journal vacuum", ["vacuum"])
        sender.terminate()
        sender.wait()
        time.sleep(1)
        listener.terminate()
        listener.wait(60)
        reader.join(60)
        print("%-32s %9s %7s %13s  %s" % ("beside listen at 2,000/s", "seconds", "lines", "longest wait", "said"))
        for name, start, end, out in windows:
            inside = [t for t in arrivals if start <= t <= end]
            longest = max((b - a for a, b in zip(inside, inside[1:])), default=0)
            print("%-32s %9.1f %7d %10.0f ms  %s" % (name, end - start, len(inside), longest * 1000, out))
        db = sqlite3.connect(journal)
        rows = db.execute("SELECT count(*) FROM entry WHERE substr(bytes, 1, 58) = ?", (b"r" * 58,)).fetchone()[0]
        db.close()
        print("%d reports printed, %d journaled" % (len(arrivals), rows))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
