#!/usr/bin/env python3
"""The console program qm-tav-r8 run as a user runs it: its command line
(good and bad), open-door against a socket of the test's own, listen and
events against datagrams sent on loopback, the journal killed mid-stream and
shared by two processes. Loopback only (127.0.0.1, 127.0.0.2).

    test_cli.py [--emulator RUNNER... --] PROGRAM [unittest arguments]

With --emulator (Wine for the Windows build) the program runs through it;
what needs POSIX signals or the XDG default path is then left out.
"""
import csv
import io
import json
import os
import pwd
import re
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from udpport import free_udp_port as free_port, udp_port_free  # noqa: E402
from programargs import take_program  # noqa: E402

PROGRAM = []  # the command that runs the program: [emulator...] program
EMULATED = False
DEADLINE = 30  # seconds any one run of the program may take
# How much longer waits may take where the program runs through an emulator:
# Wine starts a program in seconds, not milliseconds.
SLOWDOWN = 1

OPEN_DOOR_FRAME = bytes([0x55] * 16 + [0xFF] * 10 + [0x04, 0x00, 0x10, 0x00, 0x00, 0x03, 0x01, 0x01, 0x2C, 0x41])
GBK_REPORT = "门已打开，卡号 1234".encode("gbk")
STATUS = bytes([0xC8]) + "状态".encode("gbk")


def run(*args, env=None, timeout=DEADLINE):
    return subprocess.run([*PROGRAM, *args], capture_output=True, timeout=timeout, env=env)


def port_taken(port):
    """Whether a socket holds the UDP port (the listener is ready)."""
    return not udp_port_free(port)


def wait_until(condition, seconds=30, what="condition"):
    end = time.monotonic() + seconds * SLOWDOWN
    while time.monotonic() < end:
        if condition():
            return
        time.sleep(0.01)
    raise AssertionError("timed out waiting for " + what)


def send(port, datagrams, source="127.0.0.1", to="127.0.0.1"):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
        s.bind((source, 0))
        for d in datagrams:
            s.sendto(d, (to, port))
        return s.getsockname()[1]


class Listener:
    """qm-tav-r8 listen in the background, its stdout read line by line."""

    def __init__(self, port, *args, env=None):
        """port None: a free one, chosen again where another test takes it
        between the choice and the program's bind (tests run in parallel)."""
        for attempt in range(5):
            self.port = free_port() if port is None else port
            self.proc = subprocess.Popen([*PROGRAM, "listen", "--port", str(self.port), *args],
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
            self.lines = []
            self.lock = threading.Lock()
            self.reader = threading.Thread(target=self._read, daemon=True)
            self.reader.start()
            try:
                wait_until(lambda: port_taken(self.port) or self.proc.poll() is not None, what="the listener")
            except AssertionError:
                self.proc.kill()
                raise
            if self.proc.poll() is None:
                return
            err = self.proc.stderr.read()
            if port is None and b"is in use" in err and attempt < 4:
                continue
            raise AssertionError("listen ended at once: %r" % err)

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.lines.append(line.decode("utf-8"))

    def count(self):
        with self.lock:
            return len(self.lines)

    def wait_lines(self, n, seconds=30):
        wait_until(lambda: self.count() >= n, seconds, "%d lines (have %d)" % (n, self.count()))

    def finish(self, timeout=DEADLINE):
        """Waits for the end; returns (status, stdout lines, stderr)."""
        status = self.proc.wait(timeout)
        self.reader.join(timeout)
        err = self.proc.stderr.read().decode("utf-8")
        self.proc.stdout.close()
        self.proc.stderr.close()
        return status, list(self.lines), err

    def stop(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)
        return self.finish()


class Case(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.journal = os.path.join(self.dir.name, "journal.sqlite")
        # The default journal goes here too, never into the user's own.
        self.env = dict(os.environ, XDG_DATA_HOME=os.path.join(self.dir.name, "data"))

    def needs_posix(self):
        if EMULATED:
            self.skipTest("signals to the program itself and the XDG journal path are POSIX's")

    def journal_with_a_report(self):
        """The journal as listen makes it, holding one report."""
        li = Listener(None, "--journal", self.journal, "--count", "1", env=self.env)
        port = li.port
        send(port, [GBK_REPORT])
        status, _, err = li.finish()
        self.assertEqual(status, 0, err)

    def events(self, *args):
        r = run("events", "--journal", self.journal, *args, env=self.env)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.decode("utf-8")

    def events_json(self, *args):
        return [json.loads(line) for line in self.events("--format", "jsonl", *args).splitlines()]


class CommandLine(Case):
    USAGE = [
        ([], "subcommand"),
        (["nope"], "unknown subcommand 'nope'"),
        (["--bogus"], "--bogus"),
        (["open-door", "--bogus"], "--bogus"),
        (["open-door", "--ip"], "--ip"),
        (["open-door", "--ip", "127.0.0.1", "--port", "abc"], "--port: 'abc' is not a port"),
        (["open-door", "--ip", "127.0.0.1", "--port", "12 "], "--port: '12 ' is not a port"),
        (["open-door", "--ip", "127.0.0.1", "extra"], "extra"),
        # A port that the window's rule would wrap to another one.
        (["open-door", "--ip", "127.0.0.1", "--port", "70000"], "--port: port 70000 is not one of 1 to 65535"),
        (["open-door", "--ip", "127.0.0.1", "--port", "-5"], "--port: port -5 is not one of 1 to 65535"),
        (["open-door", "--ip", "127.0.0.1", "--port", "65536"], "--port: port 65536 is not one of 1 to 65535"),
        (["open-door", "--ip", "127.0.0.1", "--port", "$10000"], "--port: port $10000 is not one of 1 to 65535"),
        (["open-door", "--ip", "127.0.0.1", "--port", "0"], "--port: port 0 is not one of 1 to 65535"),
        (["open-door", "--ip", "127.0.0.1", "--port", ""], "--port: an empty port"),
        (["open-door", "--ip", "", "--port", "9"], "--ip: an empty address"),
        (["open-door", "--ip", "::1", "--port", "9"], "--ip: '::1' is an IPv6 address: only IPv4 is supported"),
        (["open-door", "--ip", "127.0.0.1:9"], "--ip: '127.0.0.1:9' is not an address or a host name"),
        (["listen", "--port", "abc"], "--port: 'abc' is not a port"),
        (["listen", "--port", "70000"], "--port: port 70000 is not one of 1 to 65535"),
        (["listen", "--port", "0x10000"], "--port: port 0x10000 is not one of 1 to 65535"),
        (["listen", "--port", "0"], "--port: port 0 is not one of 1 to 65535"),
        (["listen", "--port", ""], "--port: an empty port"),
        (["listen", "--port"], "--port"),
        (["listen", "--format", "xml"], "--format: 'xml' is not a format: give text or jsonl"),
        (["listen", "--format", "csv"], "--format: 'csv' is not a format: give text or jsonl"),
        (["listen", "--format", "1"], "--format: '1' is not a format"),
        (["listen", "--count", "0"], "--count: '0' is not a whole number from 1 up"),
        (["listen", "--count", "two"], "--count: 'two' is not a whole number from 1 up"),
        (["listen", "--count", "1.5"], "--count: '1.5' is not a whole number from 1 up"),
        (["listen", "--seconds", "-1"], "--seconds: '-1' is not a number of seconds above 0"),
        (["listen", "--seconds", "nan"], "--seconds: 'nan' is not a number of seconds above 0"),
        (["listen", "--seconds", "inf"], "--seconds: 'inf' is not a number of seconds above 0"),
        (["listen", "--journal", "x.sqlite", "--no-journal"], "--no-journal"),
        (["listen", "--journal", ""], "--journal: an empty path"),
        (["agent", "run", "--seconds", "nan"], "--seconds: 'nan' is not a number of seconds above 0"),
        (["agent", "run", "--journal", ""], "--journal: an empty path"),
        (["agent", "call"], "CODE is required"),
        (["events", "--since", "yesterday"], "'yesterday' is not a date"),
        (["events", "--until", "2026-02-30"], "'2026-02-30' is not a date"),
        (["events", "--since", "2026-12-16T25:00"], "is not a date"),
        (["events", "--since", "2026-12-16T10:00+8"], "is not a date"),
        (["events", "--peer", "localhost"], "'localhost' is not a dotted IPv4 address"),
        (["events", "--format", "xml"], "--format: 'xml' is not a format: give text, csv, jsonl or pcap"),
        (["events", "--last", "0"], "--last: '0' is not a whole number from 1 up"),
        (["events", "--last", "abc"], "--last: 'abc' is not a whole number from 1 up"),
        (["events", "--last"], "--last"),
        (["events", "--journal", ""], "--journal: an empty path"),
        (["events", "--output", ""], "--output: an empty file name"),
        (["audit", "--format", "pcap"], "--format: 'pcap' is not a format: give text, csv or jsonl"),
        (["open-door", "--ip", "127.0.0.1", "--journal", "x.sqlite", "--no-journal"], "--no-journal"),
        (["audit", "--format", "xml"], "--format: 'xml' is not a format: give text, csv or jsonl"),
        (["audit", "--last", "0"], "--last: '0' is not a whole number from 1 up"),
        (["audit", "--since", "yesterday"], "'yesterday' is not a date"),
    ]

    def test_bad_usage_is_one_line_and_status_2(self):
        for args, named in self.USAGE:
            with self.subTest(args=args):
                r = run(*args, env=self.env)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(r.stdout, b"")
                err = r.stderr.decode("utf-8")
                self.assertRegex(err, r"\Aqm-tav-r8: [^\n]+\n\Z")
                self.assertIn(named, err)

    def test_help_on_each_subcommand(self):
        for sub in ["open-door", "listen", "events", "audit"]:
            with self.subTest(sub=sub):
                r = run(sub, "--help")
                self.assertEqual(r.returncode, 0, r.stderr)
                out = r.stdout.decode("utf-8")
                self.assertIn("Usage: qm-tav-r8 " + sub, out)
        r = run("--help")
        self.assertEqual(r.returncode, 0)
        for sub in ["open-door", "listen", "events", "audit"]:
            self.assertIn(sub, r.stdout.decode("utf-8"))

    def test_help_and_a_clear_failure_where_no_journal_folder_is_known(self):
        self.needs_posix()
        # A user that has no entry in the password file and no HOME.
        nobody = ["unshare", "--user", "--map-user=4242", "--map-group=4242", "env", "-i"]
        if subprocess.run(nobody + ["true"], capture_output=True).returncode != 0:
            self.skipTest("no user namespace can be made here")
        r = subprocess.run(nobody + [*PROGRAM, "listen", "--help"], capture_output=True, timeout=DEADLINE)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("none here: journal: no folder for it", r.stdout.decode("utf-8"))
        r = subprocess.run(nobody + [*PROGRAM, "events"], capture_output=True, timeout=DEADLINE)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("no folder for it", r.stderr.decode("utf-8"))

    def test_good_times_are_taken(self):
        for when in ["2026-12-16", "2026-12-16T15:04", "2026-12-16 15:04:05", "2026-12-16T15:04:05.123",
                     "2026-12-16T15:04:05Z", "2026-12-16T15:04:05.5+08:00", "2026-12-16T15:04-0530"]:
            with self.subTest(when=when):
                r = run("events", "--journal", self.journal, "--since", when, env=self.env)
                # No journal yet: a failure (1), not a usage error (2).
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(self.journal, r.stderr.decode("utf-8"))


class OpenDoor(Case):
    def receiver(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        s.settimeout(10)
        self.addCleanup(s.close)
        return s, s.getsockname()[1]

    def test_sends_the_frame_and_prints_36(self):
        s, port = self.receiver()
        for text in [str(port), "$%X" % port, "0x%x" % port, "x%X" % port, " %d" % port]:
            with self.subTest(port=text):
                r = run("open-door", "--ip", "127.0.0.1", "--port", text, env=self.env)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"36\n", b""))
                data, _ = s.recvfrom(100)
                self.assertEqual(data, OPEN_DOOR_FRAME)

    def test_a_failed_send_prints_minus_1_and_names_the_step(self):
        # In the system's own words: Windows Sockets' text and number, or
        # the errno text and number (the resolver's words for a name).
        unassignable = "Cannot assign requested address. (10049)" if EMULATED else \
            "Cannot assign requested address (errno 99)"
        no_host = "Host not found. (11001)" if EMULATED else "Name or service not known"
        rows = [
            (["--ip", "0.0.0.0", "--port", "9"], "connecting to 0.0.0.0 port 9 failed: " + unassignable),
            (["--ip", "192.168.0.256", "--port", "9"], "resolving the address 192.168.0.256 failed: " + no_host),
            (["--ip", "255.255.255.255", "--port", "9"], "resolving the address 255.255.255.255 failed"),
            (["--ip", "3rd-floor", "--port", "9"], "resolving the address 3rd-floor failed"),
        ]
        for args, message in rows:
            with self.subTest(args=args):
                r = run("open-door", *args, env=self.env)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(r.stdout, b"-1\n")
                self.assertRegex(r.stderr.decode("utf-8"), r"\Aqm-tav-r8: " + re.escape(message) + r"[^\n]*\n\Z")

    def test_pcap_gets_the_datagram_sent_and_only_that(self):
        s, port = self.receiver()
        s.setblocking(False)
        capture = os.path.join(self.dir.name, "开门.pcap")
        not_a_capture = b"not a capture at all\n" * 3
        door = ["--ip", "127.0.0.1", "--port", str(port)]
        # (what is there before, the target, status, stdout, error, how many door-opens are in it after)
        cases = [
            ("new capture", None, door, 0, b"36\n", None, 1),
            ("added to", "capture", door, 0, b"36\n", None, 2),
            ("failed send", None, ["--ip", "0.0.0.0", "--port", "9"], 1, b"-1\n", "connecting to 0.0.0.0", 0),
            ("bad usage", None, ["--ip", "127.0.0.1", "--port", "0"], 2, b"", "--port", None),
            ("not sent to no capture", not_a_capture, door, 1, b"", "not sent: " + capture + " is not a pcap", None),
        ]
        for name, before, target, status, stdout, error, opens in cases:
            with self.subTest(name):
                if os.path.exists(capture):
                    os.remove(capture)
                if before == "capture":
                    self.assertEqual(run("open-door", *door, "--no-journal", "--pcap", capture,
                                         env=self.env).returncode, 0)
                    s.recvfrom(100)
                elif before is not None:
                    with open(capture, "wb") as f:
                        f.write(before)
                started = time.time()
                r = run("open-door", *target, "--no-journal", "--pcap", capture, env=self.env)
                ended = time.time()
                self.assertEqual((r.returncode, r.stdout), (status, stdout), r.stderr)
                if error:
                    self.assertRegex(r.stderr.decode(), r"\Aqm-tav-r8: [^\n]*" + re.escape(error) + r"[^\n]*\n\Z")
                else:
                    self.assertEqual(r.stderr, b"")
                # What was sent is on the loopback queue by now: nothing is waited for.
                sent = []
                while True:
                    try:
                        sent.append(s.recvfrom(100))
                    except BlockingIOError:
                        break
                self.assertEqual([d for d, _ in sent], [OPEN_DOOR_FRAME] * (status == 0))
                if opens is None:  # left as it was
                    self.assertEqual(os.path.exists(capture), before is not None)
                    if before is not None:
                        with open(capture, "rb") as f:
                            self.assertEqual(f.read(), before)
                    continue
                records = read_pcap(capture)
                self.assertEqual(len(records), opens)
                if not opens:
                    continue
                t, source, source_port, destination, destination_port, payload = records[-1]
                self.assertEqual((source, source_port), ("127.0.0.1", sent[0][1][1]))
                self.assertEqual((destination, destination_port, payload), ("127.0.0.1", port, OPEN_DOOR_FRAME))
                self.assertLessEqual(int(started) * 1000000, t)
                self.assertLessEqual(t, int(ended + 1) * 1000000)

    def audit(self, *args):
        r = run("audit", "--journal", self.journal, *args, env=self.env)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def test_each_door_open_is_an_action_in_the_audit_trail(self):
        s, port = self.receiver()
        r = run("open-door", "--ip", "127.0.0.1", "--port", str(port), "--journal", self.journal, env=self.env)
        self.assertEqual((r.returncode, r.stdout), (0, b"36\n"), r.stderr)
        self.assertEqual(s.recvfrom(100)[0], OPEN_DOOR_FRAME)
        r = run("open-door", "--ip", "0.0.0.0", "--port", "9", "--journal", self.journal, env=self.env)
        self.assertEqual((r.returncode, r.stdout), (1, b"-1\n"), r.stderr)
        # Without a journal: sent, and recorded nowhere.
        r = run("open-door", "--ip", "127.0.0.1", "--port", str(port), "--no-journal", env=self.env)
        self.assertEqual((r.returncode, r.stdout), (0, b"36\n"), r.stderr)
        self.assertEqual(s.recvfrom(100)[0], OPEN_DOOR_FRAME)

        actions = [json.loads(line) for line in self.audit("--format", "jsonl").decode("utf-8").splitlines()]
        self.assertEqual([(a["program"], a["action"], a["target"], a["result"], a["sent"]) for a in actions],
                         [("open-door", "door-open", "127.0.0.1:%d" % port, "sent", 36),
                          ("open-door", "door-open", "0.0.0.0:9", "failed", -1)])
        for a in actions:
            self.assertEqual(a["who_basis"], "local-user")
            self.assertTrue(a["who"] and a["origin"], a)
            if not EMULATED:  # the account and the host as the system names them
                self.assertEqual(a["who"], pwd.getpwuid(os.geteuid()).pw_name)
                self.assertEqual(a["origin"], socket.gethostname())
        self.assertIn("connecting to 0.0.0.0 port 9 failed", actions[1]["detail"])

        # The same in CSV (a spreadsheet's: a byte-order mark, CR LF) and as text lines.
        raw = self.audit("--format", "csv")
        self.assertTrue(raw.startswith(b"\xef\xbb\xbf") and raw.endswith(b"\r\n"))
        records = list(csv.DictReader(io.StringIO(raw[3:].decode("utf-8"), newline="")))
        self.assertEqual([{k: r[k] for k in ("id", "target", "result", "sent", "who")} for r in records],
                         [{"id": str(a["id"]), "target": a["target"], "result": a["result"], "sent": str(a["sent"]),
                           "who": a["who"]} for a in actions])
        lines = self.audit().decode("utf-8").splitlines()
        self.assertEqual(len(lines), 2)
        self.assertRegex(lines[0], r"  open-door  door-open  127\.0\.0\.1:%d  .* \(local user, advisory\) at .*  sent 36$"
                         % port)
        self.assertEqual(self.audit("--last", "1", "--format", "jsonl").decode().count("\n"), 1)
        # The default journal is the same as listen's.
        r = run("open-door", "--ip", "127.0.0.1", "--port", str(port), env=self.env)
        self.assertEqual(r.returncode, 0, r.stderr)
        if not EMULATED:
            default = os.path.join(self.env["XDG_DATA_HOME"], "qm-tav-r8", "journal.sqlite")
            r = run("audit", "--journal", default, "--format", "jsonl", env=self.env)
            self.assertEqual(len(r.stdout.splitlines()), 1, r.stderr)

    def test_a_journal_that_cannot_record_the_door_open_stops_it(self):
        s, port = self.receiver()
        s.settimeout(0.5)
        foreign = os.path.join(self.dir.name, "other.sqlite")
        with sqlite3.connect(foreign) as db:
            db.execute("CREATE TABLE notes (x)")
        db.close()
        folder = os.path.join(self.dir.name, "a-folder")
        os.mkdir(folder)
        for path in (foreign, folder):
            with self.subTest(path=os.path.basename(path)):
                r = run("open-door", "--ip", "127.0.0.1", "--port", str(port), "--journal", path, env=self.env)
                self.assertEqual((r.returncode, r.stdout), (1, b""), r.stderr)
                self.assertRegex(r.stderr.decode("utf-8"),
                                 r"\Aqm-tav-r8: not sent: the journal cannot record the door-open: [^\n]*\n\Z")
                with self.assertRaises(socket.timeout):
                    s.recvfrom(100)

    def test_audit_of_a_journal_without_actions(self):
        li = Listener(None, "--journal", self.journal, "--count", "1", env=self.env)
        port = li.port
        send(port, [GBK_REPORT])
        self.assertEqual(li.finish()[0], 0)
        self.assertEqual(self.audit(), b"")
        self.assertEqual(self.audit("--format", "csv"), b"\xef\xbb\xbf" + b"id,time,program,action,who,who_basis,"
                         b"origin,target,target_name,result,sent,detail\r\n")
        r = run("audit", "--journal", os.path.join(self.dir.name, "none.sqlite"), env=self.env)
        self.assertEqual(r.returncode, 1)
        self.assertIn("no journal at", r.stderr.decode())


def datagram_set():
    """What a controller might send, and what the listener makes of it."""
    long_text = bytes(0x30 + i % 10 for i in range(1500))
    return [
        GBK_REPORT,
        STATUS,
        b"tab\there\x01\x7f end",
        b"two\x00after the zero",
        long_text,
        b"x" * 8193,            # over 8,192 bytes: discarded whole
        b"y" * 8192,            # exactly 8,192: kept, shown capped at 1024
        b"",
        b"last",
    ]


class ListenAndEvents(Case):
    def listen_all(self, datagrams, *args):
        kept = [d for d in datagrams if len(d) <= 8192]
        li = Listener(None, "--journal", self.journal, "--format", "jsonl", "--all", "--count", str(len(kept)),
                      *args, env=self.env)
        port = li.port
        sender_port = send(port, datagrams)
        status, lines, err = li.finish()
        self.assertEqual(status, 0, err)
        self.assertEqual(err, "")
        return [json.loads(line) for line in lines], kept, sender_port

    def check_json(self, rows, kept, sender_port):
        self.assertEqual(len(rows), len(kept))
        for row, d in zip(rows, kept):
            self.assertEqual(bytes.fromhex(row["hex"]), d)
            self.assertEqual(row["hex"], d.hex())
            self.assertEqual(row["size"], len(d))
            self.assertEqual(row["peer"], "127.0.0.1")
            self.assertEqual(row["peer_port"], sender_port)
            self.assertRegex(row["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d$")
            if d[:1] == b"\xc8":
                self.assertEqual(row["kind"], "status")
                self.assertIsNone(row["text"])
            else:
                self.assertEqual(row["kind"], "report")
                self.assertEqual(row["text"], d[:1024].split(b"\0")[0].decode("gbk"))
        self.assertEqual(rows[0]["text"], "门已打开，卡号 1234")
        self.assertEqual(len(rows[4]["text"]), 1024)
        self.assertEqual(rows[3]["text"], "two")

    def test_listen_jsonl_and_the_journal_read_back(self):
        datagrams = datagram_set()
        rows, kept, sender_port = self.listen_all(datagrams)
        self.check_json(rows, kept, sender_port)

        # The journal holds every datagram, reports and status alike.
        everything = self.events_json("--all")
        self.assertEqual([r["hex"] for r in everything], [d.hex() for d in kept])
        self.assertEqual(everything, rows)
        # Without --all only reports.
        reports = self.events_json()
        self.assertEqual([r["hex"] for r in reports], [d.hex() for d in kept if d[:1] != b"\xc8"])
        self.assertEqual(self.events_json("--last", "2"), reports[-2:])
        self.assertEqual(self.events_json("--peer", "127.0.0.1"), reports)
        self.assertEqual(self.events_json("--peer", "127.0.0.2"), [])
        self.assertEqual(self.events_json("--since", "2000-01-01", "--until", "2100-01-01"), reports)
        self.assertEqual(self.events_json("--since", "2100-01-01"), [])
        self.assertEqual(self.events_json("--until", "2000-01-01T00:00:00Z"), [])
        first = rows[0]["time"]
        self.assertEqual(self.events_json("--until", first), [])  # exclusive
        self.assertEqual(self.events_json("--since", first)[0], reports[0])  # inclusive

    def test_events_csv_is_read_back_by_a_csv_reader(self):
        rows, kept, _ = self.listen_all(datagram_set())
        raw = run("events", "--journal", self.journal, "--format", "csv", "--all", env=self.env)
        self.assertEqual(raw.returncode, 0, raw.stderr)
        out = raw.stdout
        self.assertTrue(out.startswith(b"\xef\xbb\xbf"), out[:10])
        self.assertTrue(out.endswith(b"\r\n"))
        text = out[3:].decode("utf-8")
        records = list(csv.DictReader(io.StringIO(text, newline="")))
        self.assertEqual(len(records), len(kept))
        for rec, row in zip(records, rows):
            self.assertEqual(rec["time"], row["time"])
            self.assertEqual(rec["peer"], row["peer"])
            self.assertEqual(int(rec["peer_port"]), row["peer_port"])
            self.assertEqual(int(rec["size"]), row["size"])
            self.assertEqual(rec["kind"], row["kind"])
            self.assertEqual(rec["text"], row["text"] or "")
            self.assertEqual(rec["hex"], row["hex"])
        # Every record ends in CR LF: the line ends outside quoted fields.
        self.assertEqual(text.count("\r\n"), len(kept) + 1)

    def test_text_lines_stay_one_line_and_reports_only(self):
        li = Listener(None, "--no-journal", "--count", "3", env=self.env)
        port = li.port
        sender_port = send(port, [STATUS, b"tab\there\x01\x7f\\ end", b"x" * 9000, GBK_REPORT, b"three"])
        status, lines, err = li.finish()
        self.assertEqual((status, err), (0, ""))
        prefix = r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d  127\.0\.0\.1:%d  " % sender_port
        self.assertEqual(len(lines), 3)
        self.assertRegex(lines[0], prefix + re.escape("tab\\x09here\\x01\\x7F\\\\ end") + "\n$")
        self.assertRegex(lines[1], prefix + "门已打开，卡号 1234\n$")
        self.assertRegex(lines[2], prefix + "three\n$")
        self.assertFalse(os.path.exists(os.path.join(self.dir.name, "data")))  # --no-journal

    def test_peer_filter_and_default_journal(self):
        self.needs_posix()
        li = Listener(None, "--format", "jsonl", env=self.env)
        port = li.port
        send(port, [b"from one"], source="127.0.0.1")
        li.wait_lines(1)
        send(port, [b"from two"], source="127.0.0.2")
        li.wait_lines(2)
        status, lines, err = li.stop(signal.SIGINT)
        self.assertEqual((status, err), (0, ""))
        default = os.path.join(self.dir.name, "data", "qm-tav-r8", "journal.sqlite")
        self.assertTrue(os.path.exists(default))
        r = run("events", "--format", "jsonl", "--peer", "127.0.0.2", env=self.env)
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = [json.loads(l) for l in r.stdout.decode().splitlines()]
        self.assertEqual([x["text"] for x in rows], ["from two"])

    def test_stops_after_seconds_and_on_signals(self):
        port = free_port()
        start = time.monotonic()
        r = run("listen", "--port", str(port), "--seconds", "0.3", "--no-journal")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))
        self.assertLess(time.monotonic() - start, 10 * SLOWDOWN)
        self.needs_posix()
        for sig in [signal.SIGINT, signal.SIGTERM]:
            with self.subTest(sig=sig):
                li = Listener(port, "--journal", self.journal, env=self.env)
                status, lines, err = li.stop(sig)
                self.assertEqual((status, lines, err), (0, [], ""))

    def test_a_busy_port_is_a_clear_failure(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("0.0.0.0", 0))
            port = s.getsockname()[1]
            r = run("listen", "--port", str(port), "--no-journal")
        self.assertEqual(r.returncode, 1)
        self.assertRegex(r.stderr.decode(), r"\Aqm-tav-r8: UDP port %d is in use[^\n]*\n\Z" % port)

    def test_a_file_that_is_no_journal_is_refused_and_kept(self):
        content = b"this is not a database\n" * 100
        with open(self.journal, "wb") as f:
            f.write(content)
        for args in (["listen", "--port", str(free_port()), "--journal", self.journal],
                     ["events", "--journal", self.journal]):
            with self.subTest(args=args[0]):
                r = run(*args, env=self.env)
                self.assertEqual(r.returncode, 1)
                self.assertRegex(r.stderr.decode(), r"\Aqm-tav-r8: [^\n]*" + re.escape(self.journal) + r"[^\n]*\n\Z")
                with open(self.journal, "rb") as f:
                    self.assertEqual(f.read(), content)


def read_pcap(path):
    """The records of a classic little-endian pcap file of link type 101 as
    (microseconds, source, source port, destination, port, payload)."""
    import struct
    with open(path, "rb") as f:
        data = f.read()
    magic, major, minor, _, _, _, link = struct.unpack_from("<IHHiIII", data)
    assert (magic, major, minor, link) == (0xA1B2C3D4, 2, 4, 101), (hex(magic), major, minor, link)
    records, at = [], 24
    while at < len(data):
        sec, usec, incl, orig = struct.unpack_from("<IIII", data, at)
        assert incl == orig, (incl, orig)
        packet = data[at + 16:at + 16 + incl]
        assert len(packet) == incl and packet[0] == 0x45 and packet[9] == 17
        sport, dport, length = struct.unpack_from(">HHH", packet, 20)
        assert length == incl - 20
        records.append((sec * 1000000 + usec, socket.inet_ntoa(packet[12:16]), sport, socket.inet_ntoa(packet[16:20]),
                        dport, packet[28:]))
        at += 16 + incl
    return records


class EventsToFile(Case):
    """events --output FILE for every format; --format pcap adds the
    datagram rows to a capture."""

    MANY = 2500  # more rows than one batch of the capture

    def setUp(self):
        super().setUp()
        self.journal_with_a_report()
        # Rows written directly: known senders and times, a status datagram,
        # a library text (no datagram), and many reports after them.
        self.rows = [(utc_ms("2026-12-16T08:00:00.125"), 0, "10.1.2.3", 40001, GBK_REPORT),
                     (utc_ms("2026-12-16T08:00:01"), 0, "192.168.7.9", 65535, STATUS),
                     (utc_ms("2026-12-16T08:00:02"), 1, "", 0, "库的文字".encode("gbk")),
                     (utc_ms("2026-12-16T08:00:03.999"), 0, "127.0.0.5", 1, b"")]
        self.rows += [(utc_ms("2026-12-17T00:00:00") + i, 0, "127.0.0.%d" % (i % 200 + 1), 2000 + i, b"n%d" % i)
                      for i in range(self.MANY)]
        with sqlite3.connect(self.journal) as db:
            db.execute("DELETE FROM entry")
            db.executemany("INSERT INTO entry (time_ms, kind, peer, peer_port, bytes) VALUES (?, ?, ?, ?, ?)",
                           self.rows)
        db.close()
        self.out = os.path.join(self.dir.name, "输出.pcap")

    def expected(self, rows):
        return [(t * 1000, peer, peer_port, "0.0.0.0", 50000, b) for t, kind, peer, peer_port, b in rows if kind == 0]

    def test_text_formats_go_to_the_file_as_to_stdout(self):
        for form in ("text", "jsonl", "csv"):
            with self.subTest(format=form):
                path = os.path.join(self.dir.name, "events." + form)
                with open(path, "wb") as f:
                    f.write(b"old content, replaced\n" * 10)
                to_stdout = run("events", "--journal", self.journal, "--all", "--format", form, env=self.env)
                to_file = run("events", "--journal", self.journal, "--all", "--format", form, "--output", path,
                              env=self.env)
                self.assertEqual((to_file.returncode, to_file.stdout, to_file.stderr), (0, b"", b""))
                self.assertEqual(to_stdout.returncode, 0, to_stdout.stderr)
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), to_stdout.stdout)
                self.assertEqual(len(to_stdout.stdout.splitlines()), len(self.rows) + (form == "csv"))

    def test_pcap(self):
        everything = self.expected(self.rows)
        reports = self.expected([r for r in self.rows if r[4][:1] != b"\xc8"])
        peer = self.expected([r for r in self.rows if r[2] == "10.1.2.3"])
        not_a_capture = b"time,peer\r\n" * 5
        # (what is there before, arguments, status, error, records after)
        cases = [
            ("new file", None, ["--all"], 0, None, everything),
            ("appended to", everything, ["--peer", "10.1.2.3"], 0, None, everything + peer),
            ("reports only", None, [], 0, None, reports),
            ("no capture", not_a_capture, ["--all"], 1, "is not a pcap capture", None),
            ("no --output", None, ["--all"], 2, "--output FILE", None),
        ]
        for name, before, args, status, error, after in cases:
            with self.subTest(name):
                if os.path.exists(self.out):
                    os.remove(self.out)
                if isinstance(before, list):
                    self.assertEqual(run("events", "--journal", self.journal, "--all", "--format", "pcap",
                                         "--output", self.out, env=self.env).returncode, 0)
                elif before is not None:
                    with open(self.out, "wb") as f:
                        f.write(before)
                output = [] if name == "no --output" else ["--output", self.out]
                r = run("events", "--journal", self.journal, "--format", "pcap", *output, *args, env=self.env)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertEqual(r.stdout, b"")
                if error is None:
                    self.assertEqual(r.stderr, b"")
                    self.assertEqual(read_pcap(self.out), after)
                else:
                    self.assertRegex(r.stderr.decode(), r"\Aqm-tav-r8: [^\n]*" + re.escape(error) + r"[^\n]*\n\Z")
                    if before is None:
                        self.assertFalse(os.path.exists(self.out))
                    else:
                        with open(self.out, "rb") as f:
                            self.assertEqual(f.read(), before)


class ListenToCapture(Case):
    """listen --pcap FILE: every datagram kept, printed or not, as the journal
    has it, to the address it was sent to; events --format pcap then writes
    the same from the journal."""

    def journal_as_records(self, to, port):
        rows = self.events_json("--all")
        return [(utc_ms(r["time"][:23]) * 1000 - offset_us(r["time"]), r["peer"], r["peer_port"],
                 to, port, bytes.fromhex(r["hex"])) for r in rows]

    def test_every_datagram_kept_is_in_the_capture(self):
        capture = os.path.join(self.dir.name, "收到.pcap")
        # (arguments, datagrams, sent to, lines printed)
        cases = [
            ("reports printed", [], [STATUS, STATUS, GBK_REPORT, b"last"], "127.0.0.1", 2),
            ("everything printed", ["--all", "--format", "jsonl"], datagram_set(), "127.0.0.2", 8),
        ]
        for name, args, datagrams, to, lines in cases:
            with self.subTest(name):
                for path in (capture, self.journal):
                    if os.path.exists(path):
                        os.remove(path)
                li = Listener(None, "--journal", self.journal, "--pcap", capture, "--count", str(lines), *args,
                              env=self.env)
                port = li.port
                send(port, datagrams, to=to)
                status, printed, err = li.finish()
                self.assertEqual((status, err), (0, ""))
                self.assertEqual(len(printed), lines)
                records = read_pcap(capture)
                self.assertEqual(records, self.journal_as_records(to, port))
                self.assertEqual([r[5] for r in records], [d for d in datagrams if len(d) <= 8192])
                # The journal keeps where each was sent: events writes them as listen did.
                later = os.path.join(self.dir.name, "事后.pcap")
                if os.path.exists(later):
                    os.remove(later)
                r = run("events", "--journal", self.journal, "--all", "--format", "pcap", "--output", later,
                        env=self.env)
                self.assertEqual((r.returncode, r.stderr), (0, b""))
                self.assertEqual(read_pcap(later), records)

    def test_a_capture_that_cannot_be_written_is_said_once_and_the_journal_goes_on(self):
        capture = os.path.join(self.dir.name, "capture.pcap")
        li = Listener(None, "--journal", self.journal, "--pcap", capture, "--count", "3", env=self.env)
        port = li.port
        send(port, [b"one"])
        li.wait_lines(1)
        # The capture's name now names a folder: no write can reach it.
        os.remove(capture)
        os.mkdir(capture)
        send(port, [b"two"])
        li.wait_lines(2)
        send(port, [b"three"])
        status, printed, err = li.finish()
        self.assertEqual(status, 0, err)
        self.assertEqual(len(printed), 3)
        self.assertRegex(err, r"\Aqm-tav-r8: the capture is given up, the journal goes on: [^\n]*" +
                         re.escape(capture) + r"[^\n]*\n\Z")
        self.assertEqual([r["text"] for r in self.events_json()], ["one", "two", "three"])

    def test_a_file_that_is_no_capture_is_refused_and_kept(self):
        capture = os.path.join(self.dir.name, "notes.txt")
        with open(capture, "wb") as f:
            f.write(b"notes, not a capture\n" * 4)
        r = run("listen", "--port", str(free_port()), "--no-journal", "--pcap", capture, "--seconds", "5",
                env=self.env)
        self.assertEqual(r.returncode, 1)
        self.assertRegex(r.stderr.decode(), r"\Aqm-tav-r8: [^\n]*" + re.escape(capture) + r" is not a pcap[^\n]*\n\Z")
        with open(capture, "rb") as f:
            self.assertEqual(f.read(), b"notes, not a capture\n" * 4)


def offset_us(shown):
    """The UTC offset of a time as events shows it ("...+08:00"), in microseconds."""
    sign = -1 if shown[-6] == "-" else 1
    return sign * (int(shown[-5:-3]) * 3600 + int(shown[-2:]) * 60) * 1000000

class EventsOnlyReads(Case):
    """events opens the journal to read it only: it creates and changes no
    file, whoever owns the journal and whatever lies in its folder."""

    def setUp(self):
        super().setUp()
        # A name that an SQLite URI must escape, read by its bytes ('?' is
        # no file name's on Windows).
        self.journal = os.path.join(self.dir.name, "journal 日志 %41#" + ("" if EMULATED else "?") + ".sqlite")
        li = Listener(None, "--journal", self.journal, "--count", "2", env=self.env)
        port = li.port
        send(port, [GBK_REPORT, b"second"])
        status, _, err = li.finish()
        self.assertEqual(status, 0, err)

    def snapshot(self):
        """Every file in the journal's folder with its bytes."""
        files = {}
        for name in sorted(os.listdir(self.dir.name)):
            path = os.path.join(self.dir.name, name)
            if os.path.isfile(path):
                with open(path, "rb") as f:
                    files[name] = f.read()
        return files

    def as_reader_only(self):
        """Makes the journal's folder and files read-only; returns what runs
        the program as a user who may read them but not write them (root,
        of the machine or of a namespace, without the capabilities that let
        it write anyway)."""
        self.needs_posix()
        for name in [self.dir.name] + [os.path.join(self.dir.name, n) for n in os.listdir(self.dir.name)]:
            os.chmod(name, 0o555 if os.path.isdir(name) else 0o444)
        self.addCleanup(os.chmod, self.dir.name, 0o755)
        if os.geteuid() != 0:
            return []
        powerless = ["setpriv", "--bounding-set=-all", "--inh-caps=-all", "--"]
        if subprocess.run(powerless + ["true"], capture_output=True).returncode != 0:
            self.skipTest("root cannot give up its capabilities here (setpriv)")
        return powerless

    def test_an_empty_or_foreign_file_is_refused_and_left_as_it_is(self):
        with sqlite3.connect(os.path.join(self.dir.name, "other.sqlite")) as db:
            db.execute("CREATE TABLE t (x)")
        db.close()
        for name in ["empty.sqlite", "other.sqlite"]:
            path = os.path.join(self.dir.name, name)
            if name == "empty.sqlite":
                open(path, "wb").close()
            before = self.snapshot()
            with self.subTest(file=name):
                r = run("events", "--journal", path, env=self.env)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertRegex(r.stderr.decode(), r"\Aqm-tav-r8: " + re.escape(path) + r": [^\n]*left as it is\n\Z")
                self.assertEqual(self.snapshot(), before)

    def test_a_journal_it_may_not_write_is_read_and_left_as_it_is(self):
        other = self.as_reader_only()
        before = self.snapshot()
        self.assertEqual(sorted(before), [os.path.basename(self.journal)])
        for fmt in ["text", "jsonl", "csv"]:
            with self.subTest(format=fmt):
                r = subprocess.run(other + [*PROGRAM, "events", "--journal", self.journal, "--format", fmt],
                                   capture_output=True, timeout=DEADLINE)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("second", r.stdout.decode("utf-8"))
                self.assertEqual(self.snapshot(), before)

    def test_a_journal_being_written_where_it_may_not_write_is_refused_in_one_line(self):
        writer = sqlite3.connect(self.journal)
        self.addCleanup(writer.close)
        writer.execute("INSERT INTO entry (time_ms, kind, peer, peer_port, bytes) VALUES (0, 0, '', 0, x'41')")
        writer.commit()
        other = self.as_reader_only()
        before = self.snapshot()
        self.assertIn(os.path.basename(self.journal) + "-wal", before)
        r = subprocess.run(other + [*PROGRAM, "events", "--journal", self.journal], capture_output=True,
                           timeout=DEADLINE)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertRegex(r.stderr.decode(), r"\Aqm-tav-r8: " + re.escape(self.journal) +
                         r": the journal is being written [^\n]*not writable for you[^\n]*\n\Z")
        self.assertEqual(self.snapshot(), before)


class OutputErrors(Case):
    """Output that cannot be written is a failure that is said; a reader
    that went away ends the program quietly."""

    FULL = "qm-tav-r8: writing the output failed: No space left on device\n"

    def setUp(self):
        super().setUp()
        self.needs_posix()
        if not os.access("/dev/full", os.W_OK):
            self.skipTest("no /dev/full here")
        li = Listener(None, "--journal", self.journal, "--count", "3", env=self.env)
        port = li.port
        send(port, [GBK_REPORT, b"second", b"third"])
        status, _, err = li.finish()
        self.assertEqual(status, 0, err)

    def to_full_disk(self, *args):
        with open("/dev/full", "wb") as full:
            return subprocess.run([*PROGRAM, *args], stdout=full, stderr=subprocess.PIPE, timeout=DEADLINE,
                                  env=self.env)

    def test_a_full_disk_is_a_failure_for_every_command(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as catcher:
            catcher.bind(("127.0.0.1", 0))
            commands = [["events", "--journal", self.journal, "--format", f] for f in ["text", "jsonl", "csv"]]
            commands.append(["open-door", "--ip", "127.0.0.1", "--port", str(catcher.getsockname()[1])])
            for args in commands:
                with self.subTest(args=" ".join(args[:4])):
                    r = self.to_full_disk(*args)
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertEqual(r.stderr.decode(), self.FULL)

    def test_a_full_disk_stops_listen(self):
        port = free_port()
        with open("/dev/full", "wb") as full:
            proc = subprocess.Popen([*PROGRAM, "listen", "--port", str(port), "--journal", self.journal],
                                    stdout=full, stderr=subprocess.PIPE, env=self.env)
        try:
            wait_until(lambda: port_taken(port) or proc.poll() is not None, what="the listener")
            send(port, [b"to nowhere"])
            _, err = proc.communicate(timeout=DEADLINE)
        finally:
            proc.kill()
        self.assertEqual(proc.returncode, 1, err)
        self.assertEqual(err.decode(), self.FULL)
        # What came is in the journal all the same.
        self.assertEqual(self.events_json("--last", "1")[0]["text"], "to nowhere")

    def test_a_closed_pipe_ends_quietly(self):
        with sqlite3.connect(self.journal) as db:
            db.executemany("INSERT INTO entry (time_ms, kind, peer, peer_port, bytes) VALUES (0, 0, '', 0, ?)",
                           [(b"row %d" % n,) for n in range(20000)])
        db.close()
        proc = subprocess.Popen([*PROGRAM, "events", "--journal", self.journal], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=self.env)
        proc.stdout.read(100)
        proc.stdout.close()
        _, err = proc.communicate(timeout=DEADLINE)
        self.assertNotEqual(proc.returncode, 0)
        self.assertEqual(err, b"")


class JournalUnderStress(Case):
    def test_killed_mid_stream_keeps_every_printed_line(self):
        self.needs_posix()
        li = Listener(None, "--journal", self.journal, "--format", "jsonl", env=self.env)
        port = li.port
        total = 20000
        stop = threading.Event()

        def flood():
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                for i in range(total):
                    if stop.is_set():
                        break
                    s.sendto(b"report %d" % i, ("127.0.0.1", port))
                    if i % 50 == 0:
                        time.sleep(0.001)

        sender = threading.Thread(target=flood)
        sender.start()
        try:
            li.wait_lines(1500, seconds=30)
        finally:
            li.proc.kill()
            stop.set()
            sender.join(10)
        li.finish()
        printed = [json.loads(line) for line in li.lines if line.endswith("\n")]
        self.assertGreaterEqual(len(printed), 1500)

        db = sqlite3.connect(self.journal)
        self.assertEqual(db.execute("PRAGMA integrity_check").fetchall(), [("ok",)])
        stored = dict(db.execute("SELECT id, hex(bytes) FROM entry"))
        db.close()
        for row in printed:
            self.assertEqual(stored.get(row["id"], "").lower(), row["hex"], row)

        # The journal opens again and goes on.
        li = Listener(port, "--journal", self.journal, "--format", "jsonl", env=self.env)
        send(port, [b"after the kill"])
        li.wait_lines(1)
        status, lines, err = li.stop()
        self.assertEqual((status, err), (0, ""))
        self.assertGreater(json.loads(lines[0])["id"], max(stored))
        self.assertEqual(self.events_json("--last", "1")[0]["text"], "after the kill")

    def test_a_journal_locked_longer_than_the_busy_timeout_loses_nothing(self):
        """Another program holds the journal's write lock for 15 s (longer
        than SQLite's 10 s wait) while reports arrive: every one is kept,
        printed once it is written, and the lock and its end are said."""
        port = free_port()
        held = [b"held %d" % n for n in range(300)]
        sent = [b"before"] + held + [b"after"]
        # It ends by itself after the last line (Wine ends a program that
        # is sent a signal at once).
        li = Listener(port, "--journal", self.journal, "--format", "jsonl", "--count", str(len(sent)), env=self.env)
        send(port, [b"before"])
        li.wait_lines(1)
        holder = sqlite3.connect(self.journal, timeout=10, isolation_level=None)
        self.addCleanup(holder.close)
        holder.execute("BEGIN EXCLUSIVE")
        for n in range(0, len(held), 10):  # 15 s, 20 datagrams a second
            send(port, held[n:n + 10])
            time.sleep(0.5)
        self.assertEqual(li.count(), 1, "nothing is printed before it is written")
        holder.execute("COMMIT")
        li.wait_lines(len(sent) - 1, seconds=30)
        send(port, [b"after"])
        status, lines, err = li.finish()
        self.assertEqual(status, 0, err)
        self.assertEqual([bytes.fromhex(json.loads(line)["hex"]) for line in lines], sent)
        self.assertEqual([bytes.fromhex(row["hex"]) for row in self.events_json()], sent)
        said = err.splitlines()
        self.assertEqual(len(said), 2, err)
        self.assertRegex(said[0], r"^qm-tav-r8: the journal is locked by another program .*: holding what arrives")
        self.assertRegex(said[1], r"^qm-tav-r8: the journal is written again: \d+ held rows written$")

    def test_a_reader_and_the_listener_share_one_journal(self):
        total = 3000
        li = Listener(None, "--journal", self.journal, "--format", "jsonl", "--count", str(total), env=self.env)
        port = li.port
        done = threading.Event()

        def flood():
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                for i in range(total):
                    s.sendto(b"shared %d" % i, ("127.0.0.1", port))
                    if i % 5 == 0:  # about 2,500 a second: no loss even on a busy machine
                        time.sleep(0.002)
            done.set()

        sender = threading.Thread(target=flood)
        sender.start()
        reads = []
        while not done.is_set() or len(reads) < 3:
            start = time.monotonic()
            r = run("events", "--journal", self.journal, "--format", "jsonl", env=self.env, timeout=10 * SLOWDOWN)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertLess(time.monotonic() - start, 5 * SLOWDOWN)
            reads.append(len(r.stdout.splitlines()))
        sender.join(30)
        status, lines, err = li.finish()
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(reads, sorted(reads))  # a reader sees the journal grow, never shrink
        self.assertEqual(len(self.events_json()), total)


def utc_ms(text):
    """Milliseconds since 1970 of "YYYY-MM-DDTHH:MM:SS[.fff]" in UTC."""
    from datetime import datetime, timezone
    return round(datetime.fromisoformat(text).replace(tzinfo=timezone.utc).timestamp() * 1000)


DAY_MS = 24 * 3600 * 1000


def now_ms():
    return int(time.time() * 1000)


class JournalUpkeep(Case):
    """journal info, prune, backup and vacuum as typed; retain-days applied
    by a running service; pruning and a backup beside a writer."""

    def make_journal(self, rows, actions=(), delivered=None):
        """A journal as listen makes it, then rows (time, bytes) from
        127.0.0.2, actions at their times and the bridge's marker."""
        r = run("listen", "--port", str(free_port()), "--journal", self.journal, "--seconds", "0.1", env=self.env)
        self.assertEqual(r.returncode, 0, r.stderr)
        with sqlite3.connect(self.journal) as db:
            db.executemany("INSERT INTO entry (time_ms, kind, peer, peer_port, bytes, writer)"
                           " VALUES (?, 0, '127.0.0.2', 4000, ?, 'listen')", rows)
            db.executemany("INSERT INTO action (time_ms, program, action, who, who_basis, origin, target, target_name,"
                           " result, sent, detail) VALUES (?, 'open-door', 'door-open', 'me', 'local-user', 'desk',"
                           " '127.0.0.1:65534', '', 'sent', 36, '')", [(t,) for t in actions])
            if delivered is not None:
                db.execute("INSERT INTO marker (name, value) VALUES ('bridge.delivered', ?)", (delivered,))
        db.close()

    def journal_cmd(self, *args, code=0):
        r = run("journal", *args, env=self.env)
        self.assertEqual(r.returncode, code, r.stderr)
        return r.stdout.decode("utf-8"), r.stderr.decode("utf-8")

    def texts(self, path=None):
        r = run("events", "--journal", path or self.journal, "--all", "--format", "jsonl", env=self.env)
        self.assertEqual(r.returncode, 0, r.stderr)
        return [json.loads(line)["text"] for line in r.stdout.decode("utf-8").splitlines()]

    def test_usage(self):
        missing = os.path.join(self.dir.name, "none.sqlite")
        cases = [
            (["journal"], 2, "journal needs a subcommand: info, prune, backup or vacuum"),
            (["journal", "prune", "--journal", missing], 2, "journal prune needs --before TIME or --keep-days N"),
            (["journal", "prune", "--before", "2026-01-01", "--keep-days", "3"], 2, "excludes"),
            (["journal", "prune", "--keep-days", "-1"], 2, "--keep-days"),
            (["journal", "prune", "--before", "yesterday"], 2, "'yesterday' is not a date"),
            (["journal", "backup"], 2, "DEST"),
            (["journal", "info", "--journal", missing], 1, "no journal at " + missing),
            (["journal", "prune", "--keep-days", "1", "--journal", missing], 1, missing + ": no journal there"),
            (["journal", "vacuum", "--journal", missing], 1, missing + ": no journal there"),
            (["bridge", "--retain-days", "0"], 2, "--retain-days: '0' is not a whole number of days"),
        ]
        for args, code, said in cases:
            with self.subTest(args=args):
                r = run(*args, env=self.env)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertIn(said, r.stderr.decode("utf-8"))
                self.assertFalse(os.path.exists(missing))

    def test_info_prune_backup_vacuum(self):
        now = now_ms()
        old = [(now - 10 * DAY_MS + i, ("旧的 %d" % i).encode("gbk") * 20) for i in range(3000)]
        recent = [(now - DAY_MS // 2 + i, ("新的 %d" % i).encode("gbk")) for i in range(5)]
        status = [(now - DAY_MS // 2 + 10, b"\xc8status")]
        # The bridge has published all but the last 2 old rows.
        self.make_journal(old + recent + status, actions=[now - 20 * DAY_MS, now - DAY_MS], delivered=2998)

        out, _ = self.journal_cmd("info", "--journal", self.journal)
        fields = [line.split(None, 1) for line in out.splitlines()]
        self.assertEqual(fields[0], ["journal", self.journal])
        self.assertEqual(dict(f for f in fields[2:8]), {"reports": "3005", "status": "1", "library": "0",
                                                        "actions": "2", "first": fields[6][1], "last": fields[7][1]})
        self.assertRegex(fields[1][1], r"^\d+\.\d MB \(\d+ bytes")
        self.assertIn(["schema", "version 5"], fields)
        self.assertIn(["marker", "bridge.delivered 2998"], fields)

        out, _ = self.journal_cmd("prune", "--keep-days", "7", "--journal", self.journal)
        lines = out.splitlines()
        self.assertRegex(lines[0], r"^deleted 2998 rows from before \d{4}-\d\d-\d\d ")
        self.assertEqual(lines[1:], ["kept 2 rows from before it that the bridge has not published yet"])
        self.assertEqual(self.texts(), ["旧的 2998" * 20, "旧的 2999" * 20] + ["新的 %d" % i for i in range(5)] + [None])
        audit = run("audit", "--journal", self.journal, env=self.env).stdout.decode("utf-8").splitlines()
        self.assertEqual(len(audit), 2)  # kept: the actions only with --actions

        before = time.strftime("%Y-%m-%dT%H:%M:%S", time.localtime((now - 2 * DAY_MS) / 1000))
        out, _ = self.journal_cmd("prune", "--before", before, "--actions", "--journal", self.journal)
        self.assertEqual([line.split(" from before ")[0] for line in out.splitlines()],
                         ["deleted 0 rows", "kept 2 rows", "deleted 1 action"])
        self.assertEqual(len(run("audit", "--journal", self.journal, env=self.env).stdout.splitlines()), 1)

        copy = os.path.join(self.dir.name, "备份", "copy.sqlite")
        os.mkdir(os.path.dirname(copy))
        out, _ = self.journal_cmd("backup", copy, "--journal", self.journal)
        self.assertRegex(out, r"^copied .* to %s, \d+\.\d MB \(\d+ bytes\)\n$" % re.escape(copy))
        self.assertEqual(self.texts(copy), self.texts())
        with sqlite3.connect(copy) as db:
            self.assertEqual(db.execute("PRAGMA integrity_check").fetchone()[0], "ok")
        db.close()
        with open(copy, "rb") as f:
            kept = f.read()
        _, err = self.journal_cmd("backup", copy, "--journal", self.journal, code=1)
        self.assertIn("there is a file there already", err)
        with open(copy, "rb") as f:
            self.assertEqual(f.read(), kept)

        size = os.path.getsize(self.journal) + (os.path.getsize(self.journal + "-wal")
                                                if os.path.exists(self.journal + "-wal") else 0)
        out, _ = self.journal_cmd("vacuum", "--journal", self.journal)
        self.assertRegex(out, r"^vacuum: rewriting .*\nvacuum: \d+\.\d MB before, \d+\.\d MB now\n$")
        self.assertLess(os.path.getsize(self.journal), size / 2)
        self.assertEqual(self.texts(), self.texts(copy))

    def test_undelivered_rows_survive_and_the_bridge_applies_retain_days(self):
        self.needs_posix()
        if b"bridge" not in run("--help").stdout:
            self.skipTest("no bridge in this build (no libmosquitto)")
        now = now_ms()
        self.make_journal([(now - 10 * DAY_MS + i, b"old") for i in range(3)],
                          actions=[now - 10 * DAY_MS, now - 2 * DAY_MS])
        port = free_port()
        # No broker listens there: what the bridge journals stays unpublished.
        closed = free_port()
        bridge = subprocess.Popen([*PROGRAM, "bridge", "--broker", "mqtt://127.0.0.1:%d" % closed, "--port", str(port),
                                   "--journal", self.journal, "--retain-days", "1", "--audit-retain-days", "5"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=self.env)
        said = []
        reader = threading.Thread(target=lambda: said.extend(line.decode("utf-8") for line in bridge.stderr),
                                  daemon=True)
        reader.start()
        try:
            wait_until(lambda: any("retention:" in line for line in said), what="the bridge's retention")
            self.assertIn("qm-tav-r8: bridge: retention: 3 rows older than 1 day deleted, 1 action older than 5 days "
                          "deleted\n", said)
            self.assertEqual(self.texts(), [])
            send(port, [b"one", b"two", b"three"])
            wait_until(lambda: len(self.texts()) == 3, what="three rows journaled")
            out, _ = self.journal_cmd("prune", "--keep-days", "0", "--journal", self.journal)
            self.assertEqual([line.split(" from before ")[0] for line in out.splitlines()],
                             ["deleted 0 rows", "kept 3 rows"])
            self.assertEqual(self.texts(), ["one", "two", "three"])
        finally:
            bridge.terminate()
            bridge.wait(DEADLINE)
            reader.join(DEADLINE)
            bridge.stderr.close()

    def test_prune_backup_and_vacuum_beside_a_writer_at_2000_a_second(self):
        if EMULATED:
            self.skipTest("a writer's pace under an emulator says nothing of the program's")
        now = now_ms()
        self.make_journal([(now - 30 * DAY_MS + i, ("旧的 %d" % i).encode("gbk")) for i in range(100000)])
        port = free_port()
        total = 20000
        listener = subprocess.Popen([*PROGRAM, "listen", "--port", str(port), "--journal", self.journal, "--count",
                                     str(total)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env)
        arrivals = []
        reader = threading.Thread(target=lambda: arrivals.extend(time.monotonic() for _ in listener.stdout),
                                  daemon=True)
        reader.start()
        copy = os.path.join(self.dir.name, "copy.sqlite")
        upkeep = {}

        def prune_then_backup():
            time.sleep(2)
            upkeep["prune"] = run("journal", "prune", "--keep-days", "1", "--journal", self.journal, env=self.env)
            upkeep["backup"] = run("journal", "backup", copy, "--journal", self.journal, env=self.env)
            # The writer waits out a vacuum, keeping what comes meanwhile.
            upkeep["vacuum started"] = time.monotonic()
            upkeep["vacuum"] = run("journal", "vacuum", "--journal", self.journal, env=self.env)

        try:
            wait_until(lambda: port_taken(port) or listener.poll() is not None, what="the listener")
            beside = threading.Thread(target=prune_then_backup)
            beside.start()
            # 20 datagrams every 10 ms, for 10 s at most.
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                start = time.monotonic()
                for i in range(total):
                    if i % 20 == 0:
                        time.sleep(max(0.0, start + i / 2000 - time.monotonic()))
                    s.sendto(("新的 %d" % i).encode("gbk"), ("127.0.0.1", port))
            beside.join(DEADLINE * 2)
            listener.wait(DEADLINE)
            reader.join(DEADLINE)
        finally:
            if listener.poll() is None:
                listener.kill()
                listener.wait()
        err = listener.stderr.read()
        listener.stdout.close()
        listener.stderr.close()
        self.assertEqual((listener.returncode, err), (0, b""))
        self.assertEqual(len(arrivals), total)
        before_vacuum = [t for t in arrivals if t < upkeep["vacuum started"]]
        # The prune and the backup were done while the writer was at work.
        self.assertLess(upkeep["vacuum started"], arrivals[-1] - 1)
        stall = max(b - a for a, b in zip(before_vacuum, before_vacuum[1:]))
        self.assertLess(stall, 0.5, "the listener's output stalled")
        for name in ("prune", "backup", "vacuum"):
            self.assertEqual(upkeep[name].returncode, 0, upkeep[name].stderr)
        self.assertIn(b"deleted 100000 rows", upkeep["prune"].stdout)
        self.assertEqual(self.texts(), ["新的 %d" % i for i in range(total)])
        with sqlite3.connect(copy) as db:
            self.assertEqual(db.execute("PRAGMA integrity_check").fetchone()[0], "ok")
            self.assertEqual(db.execute("SELECT count(*) FROM entry WHERE time_ms < ?", (now - DAY_MS,)).fetchone()[0], 0)
        db.close()


class FarTimes(Case):
    """Times past 2038 (where a 32-bit time_t ends), parsed and shown in local
    time: journal rows at such times read back by events, and --since/--until
    in local time and with offsets. The zones are POSIX rules, which every
    platform (and Wine) reads alike; January and July stay clear of any
    change of the summer-time rules."""

    ROWS = {  # name: UTC time of a journal row
        "2037": "2037-07-01T04:00:00.250",
        "last32": "2038-01-19T03:14:07",
        "first64": "2038-01-19T03:14:08",
        "2100": "2100-01-01T00:00:00",
        "2100summer": "2100-07-01T12:00:00",
    }
    SHOWN = {  # zone: how events --format jsonl shows each row
        "CST-8": {
            "2037": "2037-07-01T12:00:00.250+08:00",
            "last32": "2038-01-19T11:14:07.000+08:00",
            "first64": "2038-01-19T11:14:08.000+08:00",
            "2100": "2100-01-01T08:00:00.000+08:00",
            "2100summer": "2100-07-01T20:00:00.000+08:00",
        },
        "EST5EDT": {
            "2037": "2037-07-01T00:00:00.250-04:00",
            "last32": "2038-01-18T22:14:07.000-05:00",
            "first64": "2038-01-18T22:14:08.000-05:00",
            "2100": "2099-12-31T19:00:00.000-05:00",
            "2100summer": "2100-07-01T08:00:00.000-04:00",
        },
        "UTC0": {name: t + (".000" if "." not in t else "") + "+00:00" for name, t in ROWS.items()},
    }
    SELECTED = [  # zone, filter, the rows it selects
        ("CST-8", ["--since", "2038-01-19T11:14:08"], ["first64", "2100", "2100summer"]),
        ("CST-8", ["--until", "2038-01-19 11:14:08"], ["2037", "last32"]),
        ("CST-8", ["--since", "2100-01-01", "--until", "2100-07-01T20:00"], ["2100"]),
        ("EST5EDT", ["--since", "2100-07-01T08:00"], ["2100summer"]),
        ("EST5EDT", ["--until", "2099-12-31T19:00"], ["2037", "last32", "first64"]),
        ("EST5EDT", ["--since", "2038-01-18T22:14:07.5"], ["first64", "2100", "2100summer"]),
        ("CST-8", ["--since", "2038-01-19T03:14:08Z"], ["first64", "2100", "2100summer"]),
        ("EST5EDT", ["--until", "2038-01-19T11:14:07.001+08:00"], ["2037", "last32"]),
        ("UTC0", ["--since", "2100-07-01T12:00:00.000-00:00"], ["2100summer"]),
        ("UTC0", ["--since", "1970-01-02T00:00Z", "--until", "2999-12-31T23:59:59.999Z"], list(ROWS)),
    ]
    OUT_OF_RANGE = [  # zone, a time no platform's local-time rules cover
        ("UTC0", "3000-01-01"),
        ("EST5EDT", "2999-12-31T23:00-05:00"),
        ("CST-8", "1970-01-01"),
        ("EST5EDT", "1970-01-01T23:59:59.999Z"),
        ("UTC0", "9999-12-31T23:59:59"),
        ("UTC0", "0000-01-01T00:00Z"),
    ]

    def setUp(self):
        super().setUp()
        # A journal as the program makes it, with one row; then rows at the
        # times above, written directly.
        self.journal_with_a_report()
        with sqlite3.connect(self.journal) as db:
            db.execute("DELETE FROM entry")
            for name, t in self.ROWS.items():
                db.execute("INSERT INTO entry (time_ms, kind, peer, peer_port, bytes) VALUES (?, 0, '127.0.0.1', 4000, ?)",
                           (utc_ms(t), name.encode()))
        db.close()

    def events_zone(self, zone, *args):
        r = run("events", "--journal", self.journal, *args, env=dict(self.env, TZ=zone))
        self.assertEqual(r.returncode, 0, r.stderr)
        return [json.loads(line) for line in r.stdout.decode("utf-8").splitlines()]

    def test_rows_are_shown_in_local_time_with_their_offset(self):
        for zone, shown in self.SHOWN.items():
            with self.subTest(zone=zone):
                rows = self.events_zone(zone, "--format", "jsonl")
                self.assertEqual([(r["text"], r["time"]) for r in rows], list(shown.items()))
                # The text form shows the same local time and offset.
                r = run("events", "--journal", self.journal, env=dict(self.env, TZ=zone))
                lines = r.stdout.decode("utf-8").splitlines()
                self.assertEqual([line.split("  ")[0] for line in lines], [t.replace("T", " ") for t in shown.values()])

    def test_since_and_until_in_local_time_and_with_offsets(self):
        for zone, args, names in self.SELECTED:
            with self.subTest(zone=zone, args=args):
                rows = self.events_zone(zone, "--format", "jsonl", *args)
                self.assertEqual([r["text"] for r in rows], names)

    def test_times_no_platform_covers_are_refused_alike(self):
        for zone, when in self.OUT_OF_RANGE:
            with self.subTest(zone=zone, when=when):
                r = run("events", "--journal", self.journal, "--since", when, env=dict(self.env, TZ=zone))
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn("'%s' is outside the times this program can show: 1970-01-02 to 2999-12-31 (UTC)"
                              % when, r.stderr.decode("utf-8"))

    def test_rows_outside_the_range_are_shown_in_utc(self):
        with sqlite3.connect(self.journal) as db:
            db.execute("DELETE FROM entry")
            for name, ms in [("before", -1), ("epoch", 0), ("3000", utc_ms("3000-06-01T00:00:00.5"))]:
                db.execute("INSERT INTO entry (time_ms, kind, peer, peer_port, bytes) VALUES (?, 0, '127.0.0.1', 4000, ?)",
                           (ms, name.encode()))
        db.close()
        for zone in self.SHOWN:
            with self.subTest(zone=zone):
                rows = self.events_zone(zone, "--format", "jsonl")
                self.assertEqual([(r["text"], r["time"]) for r in rows],
                                 [("before", "1969-12-31T23:59:59.999Z"), ("epoch", "1970-01-01T00:00:00.000Z"),
                                  ("3000", "3000-06-01T00:00:00.500Z")])
                r = run("events", "--journal", self.journal, env=dict(self.env, TZ=zone))
                self.assertEqual(r.stdout.decode("utf-8").splitlines()[0].split("  ")[0], "1969-12-31 23:59:59.999 UTC")



class ClockChanges(FarTimes):
    """--since and --until at local times that the end of summer time
    repeats, or its start skips (New York, 2026): a range never loses rows,
    whichever flags are given together."""

    ROWS = {  # name: UTC time; the local time in EST5EDT
        "01:45 EST, March": "2026-03-08T06:45:00",
        "03:15 EDT, March": "2026-03-08T07:15:00",
        "01:15 EDT": "2026-11-01T05:15:00",
        "01:45 EDT": "2026-11-01T05:45:00",
        "01:15 EST": "2026-11-01T06:15:00",
        "01:45 EST": "2026-11-01T06:45:00",
    }
    CHANGES = [  # filter, the rows it selects
        (["--since", "2026-11-01T01:30"], ["01:45 EDT", "01:15 EST", "01:45 EST"]),
        (["--until", "2026-11-01T01:30"], ["01:45 EST, March", "03:15 EDT, March", "01:15 EDT", "01:45 EDT",
                                           "01:15 EST"]),
        (["--since", "2026-11-01T01:30", "--until", "2026-11-01T01:30"], ["01:45 EDT", "01:15 EST"]),
        (["--since", "2026-11-01T01:30", "--until", "2026-11-01T01:50"], ["01:45 EDT", "01:15 EST", "01:45 EST"]),
        (["--since", "2026-11-01T01:50", "--until", "2026-11-01T01:30"], ["01:15 EST"]),
        (["--since", "2026-03-08T02:30"], ["03:15 EDT, March", "01:15 EDT", "01:45 EDT", "01:15 EST", "01:45 EST"]),
        (["--until", "2026-03-08T02:30"], ["01:45 EST, March"]),
        # 01:00 comes twice too: the second one ends the range.
        (["--since", "2026-03-08T02:30", "--until", "2026-11-01T01:00"], ["03:15 EDT, March", "01:15 EDT",
                                                                          "01:45 EDT"]),
    ]

    def test_repeated_and_skipped_local_times(self):
        for args, names in self.CHANGES:
            with self.subTest(args=args):
                rows = self.events_zone("EST5EDT", "--format", "jsonl", *args)
                self.assertEqual([r["text"] for r in rows], names)

    def test_text_lines_show_which_offset(self):
        r = run("events", "--journal", self.journal, env=dict(self.env, TZ="EST5EDT"))
        self.assertEqual([line.split("  ")[0][11:] for line in r.stdout.decode("utf-8").splitlines()],
                         ["01:45:00.000-05:00", "03:15:00.000-04:00", "01:15:00.000-04:00", "01:45:00.000-04:00",
                          "01:15:00.000-05:00", "01:45:00.000-05:00"])

    # What FarTimes checks needs its own rows.
    test_rows_are_shown_in_local_time_with_their_offset = None
    test_since_and_until_in_local_time_and_with_offsets = None
    test_times_no_platform_covers_are_refused_alike = None
    test_rows_outside_the_range_are_shown_in_utc = None

if __name__ == "__main__":
    command, EMULATED = take_program(sys.argv)
    PROGRAM.extend(command)
    SLOWDOWN = 6 if EMULATED else 1
    unittest.main()
