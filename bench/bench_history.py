#!/usr/bin/env python3
"""The web page's history of years of a busy site: how long GET /api/events
takes, filter by filter, on a journal of millions of rows while listen
writes 2,000 reports a second into it.

    unshare -n bash -c 'ip link set lo up && python3 bench/bench_history.py BUILD_DIR [options]'

    --rows N        rows of the journal made (default 5,000,000)
    --seconds S     how long the reports are sent, the requests asked meanwhile (default 60)
    --rate R        reports a second into listen (default 2000)
    --cache DIR     where the journal made is kept for the next run (default: the temporary folder)

The journal is made once by make-history (minutes; kept in the cache folder,
a copy of it used for each run). Then qm-tav-r8 web --no-listen serves it on
127.0.0.1, and qm-tav-r8 listen --format jsonl > /dev/null receives reports
from report-sender on 127.0.0.1 at the rate and writes them into the same
journal, while the requests below are asked in turns, each time on a new
connection, with a session of a user made for the run. For each: the rows of
its page, the median and the worst time from the request to the last byte of
the answer. At the end: the reports sent, the rows listen wrote (none may be
missing) and the datagrams the system dropped at listen's full queue (this
namespace's /proc/net/snmp), and the journal's size with and without its
index of blocks (the index's pages counted by SQLite's dbstat).
Sends only to 127.0.0.1.
"""
import argparse
import datetime
import http.client
import os
import shutil
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
import unicodedata
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from udpport import free_udp_port, udp_port_free  # noqa: E402

PASSWORD = "bench history password"
TARGET_MS = 200
DAY_MS = 24 * 3600 * 1000


def free_tcp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def udp_dropped():
    with open("/proc/net/snmp") as f:
        lines = [line.split() for line in f if line.startswith("Udp:")]
    return dict(zip(lines[0][1:], map(int, lines[1][1:])))["RcvbufErrors"]


def wait_until(condition, what, seconds=30):
    end = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > end:
            raise SystemExit("no %s within %d s" % (what, seconds))
        time.sleep(0.02)


def read_only(path):
    return sqlite3.connect("file:%s?mode=ro" % urllib.parse.quote(path), uri=True)


def made_journal(build, rows, cache):
    """The journal of make-history with this many rows, made where there is none."""
    os.makedirs(cache, exist_ok=True)
    path = os.path.join(cache, "history-%d.sqlite" % rows)
    if os.path.exists(path):
        db = read_only(path)
        done = db.execute("SELECT value FROM marker WHERE name = 'bench-history-rows'").fetchone()
        indexed = db.execute("SELECT 1 FROM sqlite_master WHERE name = 'entry_block'").fetchone()
        db.close()
        if done and done[0] == rows and indexed:
            return path
        os.remove(path)
    print("making a journal of %d rows in %s (minutes)..." % (rows, path), flush=True)
    start = time.monotonic()
    subprocess.run([os.path.join(build, "bin/make-history"), path, str(rows)], check=True)
    print("made in %.0f s" % (time.monotonic() - start), flush=True)
    return path


def sizes(path):
    """The journal's bytes, and those of its index of blocks."""
    db = read_only(path)
    pages = dict(db.execute("SELECT name, sum(pgsize) FROM dbstat WHERE aggregate = TRUE GROUP BY name"))
    db.close()
    return os.path.getsize(path), pages.get("entry_block", 0)


def print_sizes(when, path):
    total, index = sizes(path)
    print("journal %s: %.0f MB; without its index of blocks %.0f MB (the index %.1f MB, %.1f%% of the journal)"
          % (when, total / 1e6, (total - index) / 1e6, index / 1e6, 100.0 * index / total), flush=True)


class Web:
    """qm-tav-r8 web --no-listen on 127.0.0.1, following the journal."""

    def __init__(self, build, journal, folder):
        program = os.path.join(build, "bin/qm-tav-r8")
        users = os.path.join(folder, "web-users")
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(folder, "data"),
                   XDG_CONFIG_HOME=os.path.join(folder, "config"))
        subprocess.run([program, "web", "user", "add", "bench", "--role", "viewer", "--users", users],
                       input=(PASSWORD + "\n").encode(), check=True, capture_output=True, env=env)
        self.port = free_tcp_port()
        self.log = open(os.path.join(folder, "web.log"), "wb")
        self.proc = subprocess.Popen([program, "web", "--no-listen", "--listen", "127.0.0.1:%d" % self.port,
                                      "--journal", journal, "--users", users],
                                     stdout=self.log, stderr=self.log, env=env)
        wait_until(self.answers, "web server")
        self.cookie = self.login()

    def answers(self):
        if self.proc.poll() is not None:
            raise SystemExit("web ended at once; see its log")
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                return True
        except OSError:
            return False

    def request(self, method, path, body=None, headers=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        h = {"Host": "127.0.0.1:%d" % self.port}
        h.update(headers or {})
        c.request(method, path, body=body, headers=h)
        r = c.getresponse()
        data = r.read()
        c.close()
        return r, data

    def login(self):
        r, _ = self.request("POST", "/login", "username=bench&password=" + urllib.parse.quote_plus(PASSWORD),
                            {"Content-Type": "application/x-www-form-urlencoded"})
        if r.status != 303:
            raise SystemExit("login refused: %d" % r.status)
        return r.getheader("Set-Cookie").split(";")[0]

    def events(self, query):
        """(rows of the page, seconds) of GET /api/events?query, or of
        GET /api/controllers for the query None (its rows: the senders)."""
        if query is None:
            path = "/api/controllers"
        else:
            path = "/api/events" + ("?" + urllib.parse.urlencode(query) if query else "")
        start = time.perf_counter()
        r, data = self.request("GET", path, headers={"Cookie": self.cookie})
        seconds = time.perf_counter() - start
        if r.status != 200:
            raise SystemExit("%s: %d %s" % (path, r.status, data[:200]))
        return data.count(b'"id":' if query is not None else b'"peer":'), seconds

    def stop(self):
        self.proc.terminate()
        self.proc.wait(30)
        self.log.close()


def padded(text, width):
    """text and spaces to width columns (a Chinese character takes two)."""
    shown = sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in text)
    return text + " " * max(0, width - shown)


def utc(ms):
    return datetime.datetime.fromtimestamp(ms / 1000, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def cases(journal):
    db = read_only(journal)
    first_ms = db.execute("SELECT min(time_ms) FROM entry").fetchone()[0]
    last_id = db.execute("SELECT max(id) FROM entry").fetchone()[0]
    db.close()
    day = (first_ms // DAY_MS + 1) * DAY_MS  # the first whole day, ten years ago
    year = day + 365 * DAY_MS  # nine years ago
    deep = last_id // 100  # 1% into the journal
    peer = "10.20.0.7"
    return [
        ("no filter", {}),
        ("since/until: a day ten years ago", {"since": utc(day), "until": utc(day + DAY_MS)}),
        ("peer", {"peer": peer}),
        ("peer, quiet for nine years: 10.20.0.51", {"peer": "10.20.0.51"}),
        ("text, rare: 烟感报警", {"text": "烟感报警"}),
        ("text, common: 刷卡开门", {"text": "刷卡开门"}),
        ("text, 3 characters: 非法卡", {"text": "非法卡"}),
        ("text, 2 characters: 非法", {"text": "非法"}),
        ("text, 2 characters, rare: 烟感", {"text": "烟感"}),
        ("text, 1 character, rare: 烟", {"text": "烟"}),
        ("text, 1 character, common: 门", {"text": "门"}),
        ("combined: a week 9 years ago, peer, 刷卡开门",
         {"since": utc(year), "until": utc(year + 7 * DAY_MS), "peer": peer, "text": "刷卡开门"}),
        ("combined: a month 9 years ago, peer, 刷卡开门",
         {"since": utc(year), "until": utc(year + 30 * DAY_MS), "peer": peer, "text": "刷卡开门"}),
        ("combined: a year 9 years ago, peer, 非法卡",
         {"since": utc(year), "until": utc(year + 365 * DAY_MS), "peer": peer, "text": "非法卡"}),
        ("combined: peer, 烟感报警", {"peer": peer, "text": "烟感报警"}),
        ("before: 1% into the journal", {"before": str(deep)}),
        ("before 1%, peer, 刷卡开门", {"before": str(deep), "peer": peer, "text": "刷卡开门"}),
        ("GET /api/controllers (rows: senders)", None),
    ]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--rows", type=int, default=5_000_000)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--rate", type=int, default=2000)
    parser.add_argument("--cache", default=os.path.join(tempfile.gettempdir(), "qmtav-bench-history"))
    a = parser.parse_args()
    build = os.path.abspath(a.build)
    made = made_journal(build, a.rows, a.cache)
    print_sizes("of %d rows" % a.rows, made)

    folder = tempfile.mkdtemp(prefix="bench-history-")
    try:
        journal = os.path.join(folder, "journal.sqlite")
        shutil.copyfile(made, journal)
        todo = cases(journal)
        web = Web(build, journal, folder)
        port = free_udp_port()
        db = read_only(journal)
        last_id = db.execute("SELECT max(id) FROM entry").fetchone()[0]
        db.close()
        with open(os.devnull, "wb") as null:
            listen = subprocess.Popen([os.path.join(build, "bin/qm-tav-r8"), "listen", "--port", str(port),
                                       "--journal", journal, "--format", "jsonl"], stdout=null)
        wait_until(lambda: not udp_port_free(port), "listener")
        dropped = udp_dropped()
        count = int(a.rate * a.seconds)
        # About 64 bytes: a report as a controller sends it, numbered.
        sender = subprocess.Popen([os.path.join(build, "bin/report-sender"), str(port), str(count), str(a.rate),
                                   "DOOR 99 CARD-OPEN card=00012345 user=Bench Sender n="],
                                  stderr=subprocess.PIPE)
        times = {name: [] for name, _ in todo}
        rows = {}
        rounds = loaded = 0
        while sender.poll() is None or rounds < 3:
            for name, query in todo:
                rows[name], seconds = web.events(query)
                times[name].append(seconds * 1000)
            rounds += 1
            loaded += sender.poll() is None
        sender_err = sender.communicate()[1].decode()
        sent = int(sender_err.split()[1])  # "sender: N sent, ..."
        time.sleep(1)  # the last ones written
        listen.terminate()
        listen.wait(30)
        web.stop()
        db = read_only(journal)
        written = db.execute("SELECT count(*) FROM entry WHERE id > ?", (last_id,)).fetchone()[0]
        behind = db.execute("SELECT max(id) - coalesce((SELECT (max(block) + 1) * 1024 - 1 FROM entry_block), 0)"
                            " FROM entry").fetchone()[0]
        db.close()
        dropped = udp_dropped() - dropped

        print()
        print("GET /api/events, newest first, 100 a page, %d rounds while listen wrote %d reports/s:"
              % (rounds, a.rate))
        print("%s %6s %10s %10s  %s" % (padded("filter", 48), "rows", "median ms", "worst ms",
                                         "within %d ms" % TARGET_MS))
        for name, _ in todo:
            t = times[name]
            print("%s %6d %10.1f %10.1f  %s" % (padded(name, 48), rows[name], statistics.median(t), max(t),
                                                   "yes" if max(t) <= TARGET_MS else
                                                   "median" if statistics.median(t) <= TARGET_MS else "NO"))
        print()
        print("listen: %d sent, %d written, %d missing, %d dropped by the system (%s)"
              % (sent, written, sent - written, dropped, sender_err.strip()))
        print("the index of blocks at listen's end: %d rows after it (%s)"
              % (behind, "fewer than a block: every full block in it" if behind < 1024 else "behind"))
        print_sizes("after the run", journal)
        if loaded < rounds:
            print("(%d of the rounds ended after the sender had)" % (rounds - loaded))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
