#!/usr/bin/env python3
"""qm-tav-r8 web with 20 live streams open: what a report costs it beside
`listen` receiving the same paced stream, whether every stream gets every
report in order, and how often it wakes when nothing arrives.

    unshare -n bash -c 'ip link set lo up && python3 bench/bench_web.py BUILD_DIR [SECONDS [REST_SECONDS [ROUNDS]]]'

1. ROUNDS rounds (default 3), each: 2,000 reports a second for SECONDS
   (default 10) from report-sender, first to `qm-tav-r8 listen --format jsonl
   --journal <temp> > /dev/null` (the baseline), then to the web server's
   report port, 20 streams reading. Each stream must get every report the
   journal took in the round, in the journal's order, the same bytes as the
   others, the texts in the order sent. CPU is every thread's time on the
   processors (/proc/PID/task/*/schedstat, first field, ns) from just before
   the first datagram until the last report has reached every stream (for
   listen: until the journal holds them all), per report.
2. REST_SECONDS (default 30) with the 20 streams open and nothing arriving:
   the web server's wake-ups (the schedstat's third field, the times a thread
   was put on a processor, summed over its threads and listed by thread) and
   CPU, beside the keep-alive comments the streams got and a `listen` at rest
   in the same window; then the same with `web --no-listen` following the
   journal.

The clients are one thread of this process reading the 20 connections with
a selector (5 users, 4 streams each: the caps are 4 a session, 64 in all);
their CPU is not counted. Sends only to 127.0.0.1, through report-sender;
run it in a network namespace of its own (root), so that the ports and the
datagrams dropped (/proc/net/snmp) are the benchmark's alone.
"""
import atexit
import hashlib
import json
import os
import re
import selectors
import shutil
import signal
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from udpport import free_udp_port, udp_port_free  # noqa: E402

RATE = 2000
# Below the system's range of ports given out for the asking, so that no
# socket of the moment holds one by chance.
WEB_UDP, LISTEN_UDP, REST_UDP = free_udp_port(), free_udp_port(), free_udp_port()
USERS, STREAMS_A_USER = 5, 4
PASSWORD = "bench password of the web page"
DEADLINE = 20  # seconds: the longest wait for anything to come or end
PREFIX = "r" * 58

# The servers started and the temporary folder, ended and removed at exit
# whatever happened.
STARTED = []
FOLDERS = []


@atexit.register
def clean_up():
    for proc in STARTED:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    for folder in FOLDERS:
        shutil.rmtree(folder, ignore_errors=True)


def start(cmd, **kw):
    proc = subprocess.Popen(cmd, **kw)
    STARTED.append(proc)
    return proc


# One event, or the server's comment, as the stream carries them.
EVENT = re.compile(rb"id: (\d+)\nevent: report\ndata: ([^\n]*)\n\n|: keep-alive\n\n")


def udp_counters():
    with open("/proc/net/snmp") as f:
        lines = [l.split() for l in f if l.startswith("Udp:")]
    return dict(zip(lines[0][1:], map(int, lines[1][1:])))


def free_tcp_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(condition, what, seconds=DEADLINE):
    end = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > end:
            raise SystemExit("no %s within %d s" % (what, seconds))
        time.sleep(0.01)


def wait_for(condition, seconds):
    """Waits until condition() or seconds have passed, looking every 5 ms."""
    end = time.monotonic() + seconds
    while not condition() and time.monotonic() < end:
        time.sleep(0.005)


def threads(pid):
    """{tid: (name, cpu ns, timeslices run)} of every thread of the process."""
    found = {}
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                fields = f.read().split()
            with open("/proc/%d/task/%s/comm" % (pid, task)) as f:
                name = f.read().strip()
        except FileNotFoundError:
            continue  # a thread that ended meanwhile
        found[int(task)] = (name, int(fields[0]), int(fields[2]))
    return found


# The system calls a thread of ours sleeps in (x86-64 numbers), to tell the
# threads apart: the network thread in epoll_wait, the follower and the
# recorder in poll, the workers in futex.
SLEEPS_IN = {7: "poll", 23: "select", 202: "futex", 232: "epoll_wait", 270: "pselect6", 271: "ppoll",
             281: "epoll_pwait", 441: "epoll_pwait2"}


def sleeping_in(pid, tid):
    try:
        with open("/proc/%d/task/%d/syscall" % (pid, tid)) as f:
            number = f.read().split()[0]
    except (FileNotFoundError, PermissionError, IndexError):
        return "?"
    return SLEEPS_IN.get(int(number), number) if number.isdigit() else number


def totals(pid):
    """(cpu ns, timeslices run) of the whole process so far."""
    t = threads(pid).values()
    return sum(x[1] for x in t), sum(x[2] for x in t)


def per_thread(pid, before, after):
    """{tid: (what it sleeps in, cpu ns, wakes)} between two threads() of the process."""
    found = {}
    for tid, (name, cpu, wakes) in after.items():
        _, cpu0, wakes0 = before.get(tid, (name, 0, 0))
        found[tid] = ("main" if tid == pid else sleeping_in(pid, tid), cpu - cpu0, wakes - wakes0)
    return found


def journal_ids(path, after=0):
    db = sqlite3.connect("file:%s?mode=ro" % path, uri=True, timeout=DEADLINE)
    try:
        return [row[0] for row in db.execute("SELECT id FROM entry WHERE id > ? ORDER BY id", (after,))]
    finally:
        db.close()


def journal_rows(path):
    db = sqlite3.connect("file:%s?mode=ro" % path, uri=True, timeout=DEADLINE)
    try:
        return db.execute("SELECT count(*) FROM entry").fetchone()[0]
    finally:
        db.close()


def send(build, port, count):
    """count reports at RATE to 127.0.0.1:port; the rate achieved."""
    r = subprocess.run([os.path.join(build, "bin/report-sender"), str(port), str(count), str(RATE), PREFIX],
                       check=True, stderr=subprocess.PIPE, timeout=count / RATE + DEADLINE)
    return float(r.stderr.split()[-1].rstrip(b"/s"))  # "sender: N sent, F failed, T s, R/s"


class Web:
    """qm-tav-r8 web on 127.0.0.1, its users made by web user add."""

    def __init__(self, build, folder, journal, *more):
        self.port = free_tcp_port()
        self.host = "127.0.0.1:%d" % self.port
        # In a folder of its own, as by default (the configuration's, not the
        # journal's): the server watches the users file's folder, and the
        # journals' files come and go in theirs.
        self.users = os.path.join(folder, "config", "web-users")
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(folder, "data"),
                   XDG_CONFIG_HOME=os.path.join(folder, "config"))
        program = os.path.join(build, "bin/qm-tav-r8")
        if not os.path.exists(self.users):
            for n in range(USERS):
                subprocess.run([program, "web", "user", "add", "user%d" % n, "--role", "viewer", "--users",
                                self.users], input=(PASSWORD + "\n").encode(), check=True, timeout=DEADLINE, env=env,
                               stdout=subprocess.DEVNULL)
        self.log = open(os.path.join(folder, "web.log"), "ab")
        self.proc = start([program, "web", "--listen", self.host, "--port", str(WEB_UDP), "--journal", journal,
                           "--users", self.users, *more], stdout=self.log, stderr=self.log, env=env)
        wait_until(lambda: self.answers() or self.proc.poll() is not None, "web server")
        if self.proc.poll() is not None:
            raise SystemExit("web ended at once; see %s" % self.log.name)

    def answers(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                return True
        except OSError:
            return False

    def cookie(self, name):
        body = "username=%s&password=%s" % (name, PASSWORD.replace(" ", "+"))
        request = ("POST /login HTTP/1.1\r\nHost: %s\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                   "Content-Length: %d\r\nConnection: close\r\n\r\n%s" % (self.host, len(body), body))
        with socket.create_connection(("127.0.0.1", self.port), timeout=DEADLINE) as s:
            s.sendall(request.encode())
            answer = b""
            while b"\r\n\r\n" not in answer:
                more = s.recv(4096)
                if not more:
                    break
                answer += more
        head = answer.split(b"\r\n\r\n")[0].decode()
        if not head.startswith("HTTP/1.1 303"):
            raise SystemExit("login of %s: %s" % (name, head.splitlines()[0] if head else "no answer"))
        for line in head.split("\r\n"):
            if line.lower().startswith("set-cookie:"):
                return line.split(":", 1)[1].strip().split(";")[0]
        raise SystemExit("login of %s: no cookie" % name)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(DEADLINE)
        self.log.close()


class Stream:
    """One client of /api/live: HTTP/1.1, chunked, as a browser reads it."""

    def __init__(self, web, cookie):
        self.sock = socket.create_connection(("127.0.0.1", web.port), timeout=DEADLINE)
        self.sock.sendall(("GET /api/live HTTP/1.1\r\nHost: %s\r\nCookie: %s\r\nAccept: text/event-stream\r\n\r\n"
                           % (web.host, cookie)).encode())
        self.sock.setblocking(False)
        self.raw = b""  # received, not yet de-chunked
        self.body = b""  # de-chunked, not yet a whole event
        self.head = None
        self.ids = []
        self.data = []  # the data lines, kept by the first stream only
        self.keep_data = False
        self.comments = 0
        self.digest = hashlib.sha256()  # of the events since the round began
        self.fault = None
        self.ended = False

    def feed(self, received):
        if not received:
            self.ended = True
            return
        self.raw += received
        if self.head is None:
            end = self.raw.find(b"\r\n\r\n")
            if end < 0:
                return
            self.head, self.raw = self.raw[:end].decode("latin-1"), self.raw[end + 4:]
            if not self.head.startswith("HTTP/1.1 200") or "transfer-encoding: chunked" not in self.head.lower():
                self.fault = "answered: " + self.head.splitlines()[0]
        while True:
            line = self.raw.find(b"\r\n")
            if line < 0:
                break
            size = int(self.raw[:line].split(b";")[0], 16)
            if len(self.raw) < line + 2 + size + 2:
                break
            self.body += self.raw[line + 2:line + 2 + size]
            self.raw = self.raw[line + 4 + size:]
            if size == 0:
                self.ended = True
        pos = 0
        while True:
            m = EVENT.match(self.body, pos)
            if not m:
                break
            pos = m.end()
            if m.group(1) is None:
                self.comments += 1
                continue
            self.ids.append(int(m.group(1)))
            self.digest.update(m.group(0))
            if self.keep_data:
                self.data.append(m.group(2))
        self.body = self.body[pos:]
        if b"\n\n" in self.body and not self.fault:
            self.fault = "not an event: %r" % self.body[:80]


class Clients:
    """The streams, read by one thread with a selector."""

    def __init__(self, web):
        self.streams = []
        for n in range(USERS):
            cookie = web.cookie("user%d" % n)
            self.streams += [Stream(web, cookie) for _ in range(STREAMS_A_USER)]
        self.streams[0].keep_data = True
        self.selector = selectors.DefaultSelector()
        for s in self.streams:
            self.selector.register(s.sock, selectors.EVENT_READ, s)
        self.stopping = False
        self.thread = threading.Thread(target=self.run, daemon=True)  # no wait for it at a failed start
        self.thread.start()
        wait_until(lambda: all(s.head is not None for s in self.streams), "stream answers")
        faults = [s.fault for s in self.streams if s.fault]
        if faults:
            raise SystemExit("streams refused: %s" % faults[0])

    def run(self):
        while not self.stopping:
            for key, _ in self.selector.select(0.2):
                stream = key.data
                try:
                    stream.feed(stream.sock.recv(256 * 1024))
                except BlockingIOError:
                    pass
                except OSError as e:
                    stream.fault, stream.ended = str(e), True
                if stream.ended:
                    self.selector.unregister(stream.sock)

    def comments(self):
        return sum(s.comments for s in self.streams)

    def close(self):
        self.stopping = True
        self.thread.join()
        for s in self.streams:
            s.sock.close()


def listen_round(build, tmp, count, n):
    """count reports into listen with a journal: (cpu ns, wake-ups, lost, rate achieved)."""
    journal = os.path.join(tmp, "listen-%d.sqlite" % n)
    with open(os.devnull, "wb") as null:
        proc = start([os.path.join(build, "bin/qm-tav-r8"), "listen", "--port", str(LISTEN_UDP), "--format", "jsonl",
                      "--journal", journal], stdout=null)
    wait_until(lambda: not udp_port_free(LISTEN_UDP) and os.path.exists(journal), "listen")
    time.sleep(0.3)  # its start is not the reports' cost
    cpu0, wakes0 = totals(proc.pid)
    achieved = send(build, LISTEN_UDP, count)
    wait_for(lambda: journal_rows(journal) >= count, 2)
    cpu1, wakes1 = totals(proc.pid)
    proc.send_signal(signal.SIGTERM)
    proc.wait(DEADLINE)
    return cpu1 - cpu0, wakes1 - wakes0, count - journal_rows(journal), achieved


def web_round(build, web, clients, journal, count):
    """count reports into web: (per_thread(), lost, rate achieved, ms from the last sent to the last streamed,
    faults)."""
    last = (journal_ids(journal) or [0])[-1]
    marks = [len(s.ids) for s in clients.streams]
    for s in clients.streams:
        s.digest = hashlib.sha256()
        s.data = []
    before = threads(web.proc.pid)
    achieved = send(build, WEB_UDP, count)
    sent = time.monotonic()
    wait_for(lambda: all(len(s.ids) - m >= count for s, m in zip(clients.streams, marks)), 2)
    catch_up = (time.monotonic() - sent) * 1000
    per = per_thread(web.proc.pid, before, threads(web.proc.pid))
    ids = journal_ids(journal, last)
    faults = [] if len(ids) == count else ["the journal holds %d of %d sent" % (len(ids), count)]
    for n, (s, m) in enumerate(zip(clients.streams, marks)):
        got = s.ids[m:]
        if s.fault:
            faults.append("stream %d: %s" % (n, s.fault))
        elif got != ids:
            increasing = all(b > a for a, b in zip(got, got[1:]))
            faults.append("stream %d: %d events of %d rows, %s" % (n, len(got), len(ids),
                                                                    "in order" if increasing else "out of order"))
        elif s.digest.digest() != clients.streams[0].digest.digest():
            faults.append("stream %d: other bytes than stream 0" % n)
    texts = [json.loads(d)["text"] for d in clients.streams[0].data]
    if texts != [PREFIX + str(i) for i in range(len(texts))]:
        faults.append("stream 0: the texts not in the order sent")
    return per, count - len(ids), achieved, catch_up, faults


def at_rest(web, clients, baseline, seconds):
    """The web server and a listen at rest for seconds: ({tid: (what it sleeps in, cpu ns, wakes)}, comments,
    listen's (cpu ns, wakes))."""
    time.sleep(1)  # what the start or the last round left is done
    before, comments, base = threads(web.proc.pid), clients.comments(), totals(baseline.pid)
    time.sleep(seconds)
    per = per_thread(web.proc.pid, before, threads(web.proc.pid))
    base_after = totals(baseline.pid)
    return per, clients.comments() - comments, (base_after[0] - base[0], base_after[1] - base[1])


def print_rest(label, per, comments, base, seconds):
    cpu = sum(x[1] for x in per.values())
    wakes = sum(x[2] for x in per.values())
    print("%-22s %8d %9.1f %9.2f %12d   %8d %9.2f" % (label, wakes, wakes / seconds, cpu / 1e6, comments, base[1],
                                                     base[0] / 1e6))
    for tid, (name, thread_cpu, thread_wakes) in sorted(per.items()):
        if thread_wakes:
            print("  %-6d %-13s %8d %9.1f %9.2f" % (tid, name[:13], thread_wakes, thread_wakes / seconds,
                                                         thread_cpu / 1e6))


def main():
    build = os.path.abspath(sys.argv[1])
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
    rest = float(sys.argv[3]) if len(sys.argv) > 3 else 30.0
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    count = int(RATE * seconds)
    tmp = tempfile.mkdtemp(prefix="bench-web-")
    FOLDERS.append(tmp)
    journal = os.path.join(tmp, "journal.sqlite")

    web = Web(build, tmp, journal)
    wait_until(lambda: not udp_port_free(WEB_UDP), "the web server's report port")
    clients = Clients(web)
    print("%d streams open (%d users x %d), %d reports at %d/s a round" % (len(clients.streams), USERS,
                                                                            STREAMS_A_USER, count, RATE))
    print()
    print("%5s %-7s %9s %7s %6s %11s %9s %8s %9s  %s" % ("round", "into", "achieved", "lost", "rows", "CPU us/rep",
                                                         "x listen", "wakes/s", "catch-up", "streams"))
    ratios, listen_costs, web_costs = [], [], []
    by_thread = {}  # the web server's, over every round
    failed = False
    for n in range(rounds):
        before = udp_counters()
        cpu, wakes, lost, achieved = listen_round(build, tmp, count, n)
        dropped = udp_counters()["RcvbufErrors"] - before["RcvbufErrors"]
        listen_cost = cpu / 1e3 / count
        print("%5d %-7s %9.0f %7d %6d %11.2f %9s %8.0f %9s  -" % (n + 1, "listen", achieved, max(lost, dropped),
                                                                 count - lost, listen_cost, "1.00", wakes / seconds,
                                                                 "-"))
        before = udp_counters()
        per, lost, achieved, catch_up, faults = web_round(build, web, clients, journal, count)
        dropped = udp_counters()["RcvbufErrors"] - before["RcvbufErrors"]
        web_cost = sum(x[1] for x in per.values()) / 1e3 / count
        wakes = sum(x[2] for x in per.values())
        for tid, (label, thread_cpu, thread_wakes) in per.items():
            _, cpu0, wakes0 = by_thread.get(tid, (label, 0, 0))
            by_thread[tid] = (label, cpu0 + thread_cpu, wakes0 + thread_wakes)
        ok = "all %d: every report, in order" % len(clients.streams) if not faults else "; ".join(faults[:3])
        failed = failed or bool(faults)
        print("%5d %-7s %9.0f %7d %6d %11.2f %9.2f %8.0f %6.0f ms  %s" % (
            n + 1, "web", achieved, max(lost, dropped), count - lost, web_cost, web_cost / listen_cost,
            wakes / seconds, catch_up, ok))
        ratios.append(web_cost / listen_cost)
        listen_costs.append(listen_cost)
        web_costs.append(web_cost)
        sys.stdout.flush()
    print("median: listen %.2f us a report, web %.2f, web / listen %.2f (target: at most 2)" % (
        statistics.median(listen_costs), statistics.median(web_costs), statistics.median(ratios)))
    print("the web server's threads (by what they sleep in), every round:")
    for tid, (label, thread_cpu, thread_wakes) in sorted(by_thread.items()):
        if thread_cpu:
            print("  %-6d %-13s %6.2f us a report, %4.0f wake-ups a second" % (
                tid, label, thread_cpu / 1e3 / count / rounds, thread_wakes / seconds / rounds))
    print()

    with open(os.devnull, "wb") as null:
        baseline = start([os.path.join(build, "bin/qm-tav-r8"), "listen", "--port", str(REST_UDP), "--format",
                          "jsonl", "--journal", os.path.join(tmp, "rest.sqlite")], stdout=null)
    wait_until(lambda: not udp_port_free(REST_UDP), "listen at rest")
    print("at rest for %.0f s, %d streams open (wake-ups: timeslices run, every thread; the threads that woke below)"
          % (rest, len(clients.streams)))
    print("%-22s %8s %9s %9s %12s   %8s %9s" % ("", "wake-ups", "a second", "CPU ms", "keep-alives",
                                               "listen's", "CPU ms"))
    per, comments, base = at_rest(web, clients, baseline, rest)
    print_rest("web", per, comments, base, rest)
    clients.close()
    web.stop()
    sys.stdout.flush()

    web = Web(build, tmp, journal, "--no-listen")
    clients = Clients(web)
    per, comments, base = at_rest(web, clients, baseline, rest)
    print_rest("web --no-listen", per, comments, base, rest)
    clients.close()
    web.stop()
    baseline.send_signal(signal.SIGTERM)
    baseline.wait(DEADLINE)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
