#!/usr/bin/python3
"""The Wireshark dissector (packaging/wireshark/qmtav.lua) in Debian's
tshark, over captures written by our pcap writer (write_pcap, through
capture::PcapWriter): which datagrams it takes for a report, a status or
the door-open datagram, the text it shows of a report, and that tshark
reads the capture without a warning.

    test_dissector.py WRITE_PCAP QMTAV_LUA [QM_TAV_R8] [unittest arguments]

With QM_TAV_R8 (the program), also the captures it writes itself: events
--format pcap of a journal, open-door --pcap, listen --pcap. Skipped (77)
where tshark is not installed. Nothing is sent but to sockets of the test's
own on 127.0.0.1.
"""
import json
import os
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from udpport import free_udp_port, udp_port_free  # noqa: E402

DEADLINE = 60  # seconds, for each program run
WRITE_PCAP = None
LUA = None
QM_TAV_R8 = None
TSHARK = shutil.which("tshark")

# What Debian's Wireshark says to root, which is no warning of the file's.
ROOT_NOTICE = 'Running as user "root" and group "root". This could be dangerous.'
# Expert infos from PI_WARN up (epan/proto.h: PI_NOTE 0x00400000, PI_WARN 0x00600000).
PI_WARN = 0x00600000

CONTROLLER = "127.0.0.2"
PROGRAM = "127.0.0.1"
DOOR_TARGET = "127.0.0.3"


def window_text(datagram):
    """What the window shows of a report: its first 1024 bytes up to the
    first zero byte, decoded from GBK (a character cut at byte 1024 as
    U+FFFD, as the window's code page shows it)."""
    return datagram[:1024].split(b"\0")[0].decode("gbk", errors="replace")


def door_open():
    out = subprocess.run([WRITE_PCAP, "--door-open"], capture_output=True, text=True, check=True,
                         timeout=DEADLINE).stdout
    return bytes.fromhex(out.strip())


class Tshark(unittest.TestCase):
    """A folder, the door-open datagram, and tshark with our dissector."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="qmtav-dissector-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        # A home of the test's own: no personal plugins or preferences (an
        # installed copy of the dissector) are taken.
        self.env = dict(os.environ, HOME=self.folder, XDG_CONFIG_HOME=os.path.join(self.folder, "config"),
                        LC_ALL="C.UTF-8")
        self.env.pop("WIRESHARK_CONFIG_DIR", None)
        self.door = door_open()
        self.assertEqual(len(self.door), 36)

    def capture(self, datagrams):
        """A capture of (source, source port, destination, port, bytes)."""
        path = os.path.join(self.folder, "抓包.pcap")
        if os.path.exists(path):
            os.remove(path)
        lines = "".join("%s %d %s %d %s\n" % (s, sp, d, dp, b.hex() or "-") for s, sp, d, dp, b in datagrams)
        subprocess.run([WRITE_PCAP, path], input=lines, text=True, check=True, timeout=DEADLINE)
        return path

    def tshark(self, path, fields, *options):
        """Each packet's fields (lists of values) from tshark -T json; fails
        on anything tshark says but the notice to root."""
        command = [TSHARK, "-n", "-X", "lua_script:" + LUA, "-o", "ip.check_checksum:TRUE",
                   "-o", "udp.check_checksum:TRUE", *options, "-r", path, "-T", "json"]
        for field in fields + ["_ws.malformed", "_ws.expert.severity", "ip.checksum.status", "udp.checksum.status"]:
            command += ["-e", field]
        run = subprocess.run(command, capture_output=True, text=True, env=self.env, timeout=DEADLINE)
        said = [line for line in run.stderr.splitlines() if line.strip() and line.strip() != ROOT_NOTICE]
        if run.returncode != 0 or said:
            self.fail("tshark (%d) says:\n%s%s" % (run.returncode, run.stderr, why_not_loaded(run.stderr)))
        packets = [p["_source"]["layers"] for p in json.loads(run.stdout)]
        for number, layers in enumerate(packets, 1):
            with self.subTest(packet=number):
                self.assertNotIn("_ws.malformed", layers)
                self.assertTrue(all(int(s) < PI_WARN for s in layers.get("_ws.expert.severity", [])),
                                layers.get("_ws.expert.severity"))
                # Both checksums as Wireshark computes them: 1 is "good".
                self.assertEqual(layers.get("ip.checksum.status"), ["1"])
                self.assertEqual(layers.get("udp.checksum.status"), ["1"])
        return packets


class Dissector(Tshark):
    def test_kinds_and_texts(self):
        names = "张三 刷卡 开门".encode("gbk")
        long_report = ("门已打开" * 200).encode("gbk")[:1500]
        # A GBK character across byte 1024: the window shows bytes 0-1023.
        across = b"x" + ("门已打开" * 200).encode("gbk")[:1499]
        one_off = [bytes(self.door[:i]) + bytes([self.door[i] ^ 0x01]) + self.door[i + 1:] for i in (0, 15, 16, 25, 26, 35)]
        to_program = lambda b: (CONTROLLER, 40001, PROGRAM, 50000, b)
        to_door = lambda b: (PROGRAM, 41000, DOOR_TARGET, 60000, b)
        # (datagram, kind, text): kind None where the dissector takes no part.
        cases = [
            (to_program(names), "report", window_text(names)),
            (to_program(b"\xc8\x01\x02\x03"), "status", None),
            (to_program(long_report), "report", window_text(long_report)),
            (to_program(across), "report", window_text(across)),
            (to_program(names + b"\0after the zero"), "report", window_text(names)),
            (to_program(b"\0" + names), "report", ""),
            ((PROGRAM, 50000, CONTROLLER, 40001, names), "report", window_text(names)),  # from the port
            (to_door(self.door), "door-open", None),
            (to_program(self.door), "door-open", None),
            (to_door(self.door + b"\0"), None, None),
            (to_door(self.door[:35]), None, None),
        ] + [(to_door(b), None, None) for b in one_off]
        packets = self.tshark(self.capture([c[0] for c in cases]), ["qmtav.kind", "qmtav.text", "qmtav.shown"])
        self.assertEqual(len(packets), len(cases))
        for number, ((datagram, kind, text), layers) in enumerate(zip(cases, packets), 1):
            with self.subTest(packet=number, kind=kind):
                self.assertEqual(layers.get("qmtav.kind"), [kind] if kind else None)
                self.assertEqual(layers.get("qmtav.text"), [text] if text is not None else None)
                # How many bytes the window shows: up to the zero byte, at most 1024.
                shown = [str(len(datagram[4][:1024].split(b"\0")[0]))] if kind == "report" else None
                self.assertEqual(layers.get("qmtav.shown"), shown)
        self.assertIn("张三", packets[0]["qmtav.text"][0])
        self.assertEqual(len(packets[2]["qmtav.text"][0].encode("gbk")), 1024)

    def test_port_preference_and_decode_as(self):
        report = "李四".encode("gbk")
        datagrams = [(CONTROLLER, 40001, PROGRAM, port, report) for port in (50000, 50001, 50002)]
        path = self.capture(datagrams)
        cases = [
            ((), ["report", None, None]),
            (("-o", "qmtav.port:50001"), [None, "report", None]),
            (("-d", "udp.port==50002,qmtav"), ["report", None, "report"]),
        ]
        for options, kinds in cases:
            with self.subTest(options=options):
                packets = self.tshark(path, ["qmtav.kind"], *options)
                self.assertEqual([(p.get("qmtav.kind") or [None])[0] for p in packets], kinds)

    def test_filters(self):
        path = self.capture([
            (CONTROLLER, 40001, PROGRAM, 50000, "张三 开门".encode("gbk")),
            (CONTROLLER, 40001, PROGRAM, 50000, "李四 开门".encode("gbk")),
            (CONTROLLER, 40001, PROGRAM, 50000, b"\xc8\x00"),
            (PROGRAM, 41000, DOOR_TARGET, 60000, self.door),
        ])
        cases = [
            ('qmtav.text contains "张三"', [1]),
            ('qmtav.kind == "report"', [1, 2]),
            ('qmtav.kind == "status"', [3]),
            ('qmtav.kind == "door-open"', [4]),
            ("qmtav", [1, 2, 3, 4]),
        ]
        for display_filter, numbers in cases:
            with self.subTest(display_filter=display_filter):
                packets = self.tshark(path, ["frame.number"], "-Y", display_filter)
                self.assertEqual([int(p["frame.number"][0]) for p in packets], numbers)


class ProgramCaptures(Tshark):
    """What qm-tav-r8 writes as a capture, as the dissector reads it."""

    def setUp(self):
        if not QM_TAV_R8:
            self.skipTest("no QM_TAV_R8 given")
        super().setUp()

    def program(self, *args):
        run = subprocess.run([QM_TAV_R8, *args], capture_output=True, env=self.env, timeout=DEADLINE)
        self.assertEqual(run.returncode, 0, run.stderr)
        return run.stdout

    def journal(self, rows):
        """A journal as listen makes it (for a moment, with nothing sent to
        it), holding rows (kind, peer, peer port, bytes, and where it was sent:
        address, port; None for a row as the journal had it before it kept
        that)."""
        path = os.path.join(self.folder, "journal.sqlite")
        self.program("listen", "--port", str(free_udp_port()), "--journal", path, "--seconds", "0.1")
        with sqlite3.connect(path) as db:
            for i, (kind, peer, peer_port, data, to) in enumerate(rows):
                time = 1797379200000 + 250 * i
                if to is None:
                    db.execute("INSERT INTO entry (time_ms, kind, peer, peer_port, bytes) VALUES (?, ?, ?, ?, ?)",
                               (time, kind, peer, peer_port, data))
                else:
                    db.execute("INSERT INTO entry (time_ms, kind, peer, peer_port, bytes, to_addr, to_port)"
                               " VALUES (?, ?, ?, ?, ?, ?, ?)", (time, kind, peer, peer_port, data, *to))
        db.close()
        return path

    def test_events_capture_dissects_as_events_shows(self):
        names = "张三 刷卡 开门".encode("gbk")
        across = b"x" + ("门已打开" * 200).encode("gbk")[:1499]
        rows = [
            (0, CONTROLLER, 40001, names, ("127.0.0.2", 50000)),
            (0, CONTROLLER, 40001, b"\xc8\x01\x02\x03", ("0.0.0.0", 50000)),
            (1, "", 0, "库的文字".encode("gbk"), ("", 0)),
            (0, "10.0.0.9", 65535, across, None),
            (0, CONTROLLER, 40002, names + b"\0after the zero", ("127.0.0.1", 50000)),
            (0, CONTROLLER, 40003, b"plain ASCII", ("127.0.0.3", 50000)),
        ]
        journal = self.journal(rows)
        sent_to = [to or ("0.0.0.0", 50000) for kind, _, _, _, to in rows if kind == 0]
        capture = os.path.join(self.folder, "事件.pcap")
        self.program("events", "--journal", journal, "--all", "--format", "pcap", "--output", capture)
        shown = [json.loads(line) for line in
                 self.program("events", "--journal", journal, "--all", "--format", "jsonl").decode().splitlines()]
        datagrams = [row for row in shown if row["kind"] != "library"]
        self.assertEqual(len(datagrams), 5)
        packets = self.tshark(capture, ["qmtav.kind", "qmtav.text", "ip.src", "udp.srcport", "ip.dst", "udp.dstport",
                                        "frame.time_epoch"])
        self.assertEqual(len(packets), len(datagrams))
        for row, layers, (to, to_port) in zip(datagrams, packets, sent_to):
            with self.subTest(id=row["id"]):
                self.assertEqual(layers.get("qmtav.kind"), [row["kind"]])
                self.assertEqual(layers.get("qmtav.text"), [row["text"]] if row["text"] is not None else None)
                self.assertEqual((layers["ip.src"], layers["udp.srcport"]), ([row["peer"]], [str(row["peer_port"])]))
                self.assertEqual((layers["ip.dst"], layers["udp.dstport"]), ([to], [str(to_port)]))
        times = [float(p["frame.time_epoch"][0]) for p in packets]
        self.assertEqual(times, [1797379200.0, 1797379200.25, 1797379200.75, 1797379201.0, 1797379201.25])

    def test_a_listen_capture_dissects_and_events_writes_it_alike(self):
        """listen --pcap while a GBK report, a status datagram, a report of
        1500 bytes and open-door's datagram come to it; then events --format
        pcap of the journal it kept: both dissect alike."""
        names = "卡号 0012345678 张三 刷卡开门".encode("gbk")
        long_report = ("门已打开" * 200).encode("gbk")[:1500]
        port = free_udp_port()
        journal = os.path.join(self.folder, "journal.sqlite")
        live = os.path.join(self.folder, "收到.pcap")
        listener = subprocess.Popen([QM_TAV_R8, "listen", "--port", str(port), "--all", "--count", "4",
                                     "--journal", journal, "--pcap", live],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env)
        try:
            deadline = time.monotonic() + DEADLINE
            while udp_port_free(port) and listener.poll() is None and time.monotonic() < deadline:
                time.sleep(0.01)
            self.assertIsNone(listener.poll(), "listen ended at once")
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.bind(("127.0.0.2", 0))
                sender = s.getsockname()
                for datagram in (names, b"\xc8\x01\x02\x03", long_report):
                    s.sendto(datagram, ("127.0.0.1", port))
            self.assertEqual(self.program("open-door", "--ip", "127.0.0.1", "--port", str(port), "--no-journal"),
                             b"36\n")
            out, err = listener.communicate(timeout=DEADLINE)
        finally:
            if listener.poll() is None:
                listener.kill()
                listener.communicate()
        self.assertEqual((listener.returncode, err), (0, b""))
        self.assertEqual(len(out.splitlines()), 4)
        later = os.path.join(self.folder, "事后.pcap")
        self.program("events", "--journal", journal, "--all", "--format", "pcap", "--output", later)
        fields = ["qmtav.kind", "qmtav.text", "qmtav.shown", "ip.src", "udp.srcport", "ip.dst", "udp.dstport"]
        expected = [("report", window_text(names), str(len(names))), ("status", None, None),
                    ("report", window_text(long_report), "1024"), ("door-open", None, None)]
        dissected = {}
        for path in (live, later):
            packets = self.tshark(path, fields, "-o", "qmtav.port:%d" % port)
            dissected[path] = packets
            with self.subTest(capture=os.path.basename(path)):
                self.assertEqual([((p.get("qmtav.kind") or [None])[0], (p.get("qmtav.text") or [None])[0],
                                   (p.get("qmtav.shown") or [None])[0]) for p in packets], expected)
                self.assertEqual([(p["ip.src"], p["udp.srcport"]) for p in packets[:3]],
                                 [([sender[0]], [str(sender[1])])] * 3)
                self.assertEqual({(p["ip.dst"][0], p["udp.dstport"][0]) for p in packets}, {("127.0.0.1", str(port))})
        self.assertIn("张三", dissected[live][0]["qmtav.text"][0])
        self.assertEqual(dissected[live], dissected[later])

    def test_open_door_capture_is_the_door_open(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as catcher:
            catcher.bind(("127.0.0.1", 0))
            catcher.settimeout(DEADLINE)
            port = catcher.getsockname()[1]
            capture = os.path.join(self.folder, "开门.pcap")
            out = self.program("open-door", "--ip", "127.0.0.1", "--port", str(port), "--no-journal", "--pcap", capture)
            self.assertEqual(out, b"36\n")
            datagram, (_, source_port) = catcher.recvfrom(100)
        self.assertEqual(datagram, self.door)
        packets = self.tshark(capture, ["qmtav.kind", "ip.src", "udp.srcport", "ip.dst", "udp.dstport",
                                        "udp.length"])
        self.assertEqual(len(packets), 1)
        layers = packets[0]
        self.assertEqual(layers.get("qmtav.kind"), ["door-open"])
        self.assertEqual((layers["ip.src"], layers["udp.srcport"]), (["127.0.0.1"], [str(source_port)]))
        self.assertEqual((layers["ip.dst"], layers["udp.dstport"]), (["127.0.0.1"], [str(port)]))
        self.assertEqual(layers["udp.length"], [str(8 + 36)])


def why_not_loaded(stderr):
    """Why the dissector's fields may be unknown: Wireshark's own setting
    that keeps root from running Lua scripts, if it is set."""
    if "qmtav" not in stderr or os.geteuid() != 0:
        return ""
    out = subprocess.run([TSHARK, "-G", "folders"], capture_output=True, text=True, timeout=DEADLINE).stdout
    for line in out.splitlines():
        if line.startswith("Global configuration:"):
            init = os.path.join(line.split(":", 1)[1].strip(), "init.lua")
            try:
                with open(init, encoding="utf-8") as f:
                    settings = f.read()
            except OSError:
                return ""
            for setting in ("run_user_scripts_when_superuser = false", "enable_lua = false"):
                if setting in settings:
                    return ("\nThis test runs as root, and %s says %s: Wireshark runs no Lua script of ours "
                            "for root. Run the test as another user, or set it back to true." % (init, setting))
    return ""


if __name__ == "__main__":
    if len(sys.argv) < 3:
        print("usage: test_dissector.py WRITE_PCAP QMTAV_LUA [unittest arguments]", file=sys.stderr)
        sys.exit(2)
    WRITE_PCAP = os.path.abspath(sys.argv.pop(1))
    LUA = os.path.abspath(sys.argv.pop(1))
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        QM_TAV_R8 = os.path.abspath(sys.argv.pop(1))
    if not TSHARK:
        print("skipped: tshark is not installed (scripts/deps.sh installs it)", file=sys.stderr)
        sys.exit(77)
    unittest.main()
