#!/usr/bin/env python3
"""qm-tav-r8 bridge, the program as built, against a real mosquitto that the
test starts on 127.0.0.1 at a port of its own, watched with mosquitto_sub and
driven with mosquitto_pub: reports arrive as JSON in order, the retained
status and the last will when the program is killed, nothing lost across a
restart of the program or of the broker, the door-open command only to the
targets allowed, and TLS with a certificate authority the test makes.
Loopback only. Written for the Windows build run through Wine (the same
MQTT client library and OpenSSL built for Windows); runs on Linux too.

    test_bridge_program.py [--emulator RUNNER... --] PROGRAM [unittest arguments]

Skipped (77) where mosquitto, mosquitto_sub or openssl is not installed.
"""
import json
import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from udpport import free_udp_port, udp_port_free  # noqa: E402
from programargs import take_program  # noqa: E402

PROGRAM = []  # the command that runs the program: [emulator...] program
EMULATED = False
# How much longer waits may take where the program runs through an emulator:
# Wine starts a program in seconds, not milliseconds.
SLOWDOWN = 1
PREFIX = "test/bridge"
SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SEARCH_PATH = os.environ.get("PATH", "") + ":/usr/sbin"  # mosquitto lives in sbin
OPEN_DOOR_FRAME = bytes([0x55] * 16 + [0xFF] * 10 + [0x04, 0x00, 0x10, 0x00, 0x00, 0x03, 0x01, 0x01, 0x2C, 0x41])


def wait_until(condition, seconds, what):
    end = time.monotonic() + seconds * SLOWDOWN
    while time.monotonic() < end:
        if condition():
            return
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)


def report_text(n):
    return "门已打开 %d" % n if n % 10 == 3 else "report %d" % n


def send_reports(port, first, end):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        for n in range(first, end):
            s.sendto(report_text(n).encode("gbk"), ("127.0.0.1", port))
            time.sleep(0.001)


class Broker:
    """mosquitto on 127.0.0.1, on a port chosen at random (not 1883 or
    8883, where a broker of the system's may listen)."""

    def __init__(self, folder, tls=None, persistence=False):
        self.folder, self.tls, self.persistence, self.starts = folder, tls, persistence, 0
        self.proc = None
        for _ in range(20):
            self.port = random.randrange(20000, 40000)
            if self._try_start():
                return
        raise AssertionError("no port for the broker: " + self.log())

    def _try_start(self):
        config = "listener %d 127.0.0.1\n" % self.port
        if self.tls:
            config += "listener %d 127.0.0.1\ncafile %s\ncertfile %s\nkeyfile %s\n" % (self.port + 1, *self.tls)
        config += "log_dest stderr\nlog_type all\nallow_anonymous true\nmax_queued_messages 0\n"
        if self.persistence:
            config += "persistence true\npersistence_location %s/\n" % self.folder
        if os.geteuid() == 0:
            config += "user root\n"  # else it drops to a user that cannot read the test's files
        path = os.path.join(self.folder, "mosquitto.conf")
        with open(path, "w") as f:
            f.write(config)
        self.starts += 1
        self.log_path = os.path.join(self.folder, "mosquitto-%d.log" % self.starts)
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen([shutil.which("mosquitto", path=SEARCH_PATH), "-c", path],
                                         stdout=log, stderr=subprocess.STDOUT)
        try:
            wait_until(lambda: self.proc.poll() is not None or " running" in self.log(), 10, "the broker")
        except AssertionError:
            self.proc.kill()
        return self.proc.poll() is None

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def url(self, tls=False):
        return "mqtts://127.0.0.1:%d" % (self.port + 1) if tls else "mqtt://127.0.0.1:%d" % self.port

    def start(self):
        end = time.monotonic() + 10
        while not self._try_start():  # the port may still be held by the one before
            if time.monotonic() > end:
                raise AssertionError("the broker does not start again: " + self.log())
            time.sleep(0.1)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)


class Subscriber:
    """mosquitto_sub on PREFIX/#, QoS 1, a session that outlives a restart
    of the broker; the messages as (topic, payload) in arrival order."""

    def __init__(self, broker):
        self.broker = broker
        self.messages = []
        self.lock = threading.Lock()
        self.proc = subprocess.Popen(
            ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port), "-t", PREFIX + "/#", "-q", "1", "-v",
             "-c", "-i", "watcher-%d" % broker.port], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        threading.Thread(target=self._read, daemon=True).start()
        # Subscribed once a probe of its own comes back.
        def probed():
            self.publish(PREFIX + "/probe", "probe")
            return self.count("probe") > 0
        wait_until(lambda: probed() or time.sleep(0.2), 10, "the subscriber")

    def _read(self):
        for line in self.proc.stdout:
            topic, _, payload = line.decode("utf-8").rstrip("\n").partition(" ")
            with self.lock:
                self.messages.append((topic, payload))

    def payloads(self, leaf):
        with self.lock:
            return [p for t, p in self.messages if t == PREFIX + "/" + leaf]

    def count(self, leaf):
        return len(self.payloads(leaf))

    def reports(self):
        return [json.loads(p) for p in self.payloads("reports")]

    def publish(self, topic, payload, retain=False):
        subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.broker.port), "-t", topic, "-m",
                        payload, "-q", "1"] + (["-r"] if retain else []), check=True, timeout=10)

    def close(self):
        self.proc.kill()
        self.proc.wait(10)
        self.proc.stdout.close()


class Bridge:
    """The program's bridge, its stderr in a file."""

    def __init__(self, folder, url, udp_port, *more, name="bridge"):
        self.log_path = os.path.join(folder, name + ".log")
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(
                [*PROGRAM, "bridge", "--broker", url, "--topic", PREFIX, "--port", str(udp_port), "--journal",
                 os.path.join(folder, "journal.sqlite"), "--client-id", "test-" + name, *more],
                stdout=log, stderr=subprocess.STDOUT)

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_log(self, text, seconds=20):
        wait_until(lambda: text in self.log() or self.proc.poll() is not None, seconds, repr(text))
        if text not in self.log():
            raise AssertionError("the bridge ended (%s) without saying %r:\n%s" % (self.proc.poll(), text, self.log()))

    def kill(self):
        self.proc.kill()
        self.proc.wait(30)


class Case(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.folder = self.dir.name
        self.bridges = []
        self.addCleanup(lambda: [b.kill() for b in self.bridges if b.proc.poll() is None])

    def broker(self, **options):
        broker = Broker(self.folder, **options)
        self.addCleanup(broker.stop)
        return broker

    def subscriber(self, broker):
        subscriber = Subscriber(broker)
        self.addCleanup(subscriber.close)
        return subscriber

    def bridge(self, *args, **options):
        bridge = Bridge(self.folder, *args, **options)
        self.bridges.append(bridge)
        return bridge

    def assert_all_in_order(self, reports, count):
        """Each report once in the journal's order; a repeat (at least once)
        carries the same id and text."""
        first = {}
        for r in reports:
            self.assertEqual(first.setdefault(r["id"], r["text"]), r["text"], "one id, two reports")
        ids = sorted(first)
        self.assertEqual([first[i] for i in ids], [report_text(n) for n in range(count)])
        arrivals = []
        for r in reports:
            if r["id"] not in arrivals:
                arrivals.append(r["id"])
        self.assertEqual(arrivals, ids, "first arrivals out of order")


class Reports(Case):
    def test_in_order_with_status_and_last_will_then_resumed(self):
        broker = self.broker()
        watcher = self.subscriber(broker)
        port = free_udp_port()
        bridge = self.bridge(broker.url(), port)
        bridge.wait_log("connected to " + broker.url())
        wait_until(lambda: watcher.payloads("status")[-1:] == ["online"], 10, "online")

        send_reports(port, 0, 150)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.sendto(b"\xC8\x01\x02status", ("127.0.0.1", port))  # journaled, not published
        wait_until(lambda: watcher.count("reports") >= 150, 20, "150 reports")
        report = watcher.reports()[3]
        self.assertEqual((report["text"], report["peer"]), ("门已打开 3", "127.0.0.1"))

        # Killed: the broker publishes the last will.
        bridge.kill()
        wait_until(lambda: watcher.payloads("status")[-1:] == ["offline"], 20, "the last will")

        # Started again on the same journal: the rest, after what was delivered.
        # (Once the killed one's port is free: Wine's server lets go of a
        # killed program's sockets a moment after it.)
        wait_until(lambda: udp_port_free(port), 20, "the killed bridge's port freed")
        again = self.bridge(broker.url(), port, name="again")
        again.wait_log("connected to")
        send_reports(port, 150, 200)
        wait_until(lambda: len({r["id"] for r in watcher.reports()}) >= 200, 20, "200 reports")
        time.sleep(0.5)
        self.assert_all_in_order(watcher.reports(), 200)
        self.assertEqual(watcher.payloads("status")[-1], "online")

    def test_broker_away_for_seconds_mid_stream(self):
        broker = self.broker(persistence=True)
        watcher = self.subscriber(broker)
        port = free_udp_port()
        bridge = self.bridge(broker.url(), port)
        bridge.wait_log("connected to")
        send_reports(port, 0, 100)
        wait_until(lambda: watcher.count("reports") >= 100, 20, "100 reports")
        broker.stop()
        send_reports(port, 100, 200)  # journaled while the broker is away
        # Said in the same words on every system.
        refused = "Connection refused. (10061)" if EMULATED else "Connection refused (errno 111)"
        bridge.wait_log(refused + "; attempt 1,")
        broker.start()
        bridge.wait_log("connected to", 40)
        send_reports(port, 200, 300)
        wait_until(lambda: len({r["id"] for r in watcher.reports()}) >= 300, 40, "300 reports")
        self.assert_all_in_order(watcher.reports(), 300)


class DoorOpen(Case):
    def test_only_with_the_flag_and_only_to_the_targets_allowed(self):
        broker = self.broker()
        watcher = self.subscriber(broker)
        controller = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(controller.close)
        controller.bind(("127.0.0.1", 0))
        controller.settimeout(2 * SLOWDOWN)
        controller_port = controller.getsockname()[1]

        # Without --allow-door-open the command is not even listened for.
        closed = self.bridge(broker.url(), free_udp_port(), name="closed")
        closed.wait_log("connected to")
        watcher.publish(PREFIX + "/door/open", '{"request":"x"}')
        self.assertRaises(socket.timeout, controller.recvfrom, 100)
        self.assertEqual(watcher.count("door/open/result"), 0)
        closed.kill()

        bridge = self.bridge(broker.url(), free_udp_port(), "--allow-door-open",
                             "127.0.0.1:%d" % controller_port, name="open")
        bridge.wait_log("door-open command on")
        wait_until(lambda: "Received SUBSCRIBE from test-open" in broker.log(), 10, "the subscription")
        rows = [
            ('{"request":"r1"}', None),
            ('{"request":"r2","ip":"127.0.0.1","port":"%d"}' % controller_port, None),
            ('{"request":"r3","ip":"127.0.0.1","port":9}', "is not one the bridge may send to"),
            ('{"request":"r4","ip":"127.0.0.2"}', "is not one the bridge may send to"),
            ("open the door", "not a JSON object"),
        ]
        for i, (command, error) in enumerate(rows):
            with self.subTest(command=command):
                watcher.publish(PREFIX + "/door/open", command)
                wait_until(lambda: watcher.count("door/open/result") > i, 10, "the result")
                result = json.loads(watcher.payloads("door/open/result")[i])
                if error is None:
                    self.assertEqual(result, {"request": command[12:14], "sent": 36})
                    self.assertEqual(controller.recvfrom(100)[0], OPEN_DOOR_FRAME)
                else:
                    self.assertIn(error, result["error"])
                    controller.settimeout(0.3 * SLOWDOWN)
                    self.assertRaises(socket.timeout, controller.recvfrom, 100)
                    controller.settimeout(2 * SLOWDOWN)


class ExampleSettings(Case):
    def test_the_packaged_example_read_with_windows_line_ends(self):
        # What the packages carry to start from (the Windows one with its
        # paths), saved as Windows' editors save it; the flags win over it.
        name = "bridge-windows.conf.example" if EMULATED else "bridge.conf.example"
        with open(os.path.join(SOURCE, "packaging", name), encoding="utf-8") as f:
            text = f.read()
        path = os.path.join(self.folder, "bridge.conf")
        with open(path, "w", encoding="utf-8", newline="\r\n") as f:
            f.write(text)
        broker = self.broker()
        watcher = self.subscriber(broker)
        port = free_udp_port()
        bridge = self.bridge(broker.url(), port, "--config", path)
        bridge.wait_log("connected to " + broker.url())
        send_reports(port, 0, 5)
        wait_until(lambda: watcher.count("reports") >= 5, 20, "5 reports")
        self.assert_all_in_order(watcher.reports(), 5)


class Tls(Case):
    def test_with_the_authority_given(self):
        # A certificate authority, and the broker's certificate for 127.0.0.1 signed by it.
        with open(os.path.join(self.folder, "san.cnf"), "w") as f:
            f.write("subjectAltName=IP:127.0.0.1\n")
        for step in ["req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 -subj /CN=test-ca",
                     "req -newkey rsa:2048 -nodes -keyout broker.key -out broker.csr -subj /CN=127.0.0.1",
                     "x509 -req -in broker.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out broker.crt -days 2"
                     " -extfile san.cnf"]:
            subprocess.run(["openssl", *step.split()], cwd=self.folder, check=True, capture_output=True, timeout=60)
        ca = os.path.join(self.folder, "ca.crt")
        broker = self.broker(tls=(ca, os.path.join(self.folder, "broker.crt"), os.path.join(self.folder, "broker.key")))
        watcher = self.subscriber(broker)
        url = broker.url(tls=True)

        untrusting = self.bridge(url, free_udp_port(), name="untrusting")
        if EMULATED:
            # Windows' certificate store is not read: the authority must be given.
            self.assertEqual(untrusting.proc.wait(30 * SLOWDOWN), 2, untrusting.log())
            self.assertIn("mqtts:// needs ca-file on Windows", untrusting.log())
        else:
            untrusting.wait_log("attempt 1,")
            self.assertIn("certificate verify failed", untrusting.log())
            self.assertNotIn("connected to", untrusting.log())
            untrusting.kill()

        port = free_udp_port()
        bridge = self.bridge(url, port, "--ca-file", ca)
        bridge.wait_log("connected to " + url)
        send_reports(port, 0, 20)
        wait_until(lambda: watcher.count("reports") >= 20, 20, "20 reports")
        self.assert_all_in_order(watcher.reports(), 20)


if __name__ == "__main__":
    command, EMULATED = take_program(sys.argv)
    PROGRAM.extend(command)
    SLOWDOWN = 6 if EMULATED else 1
    missing = [p for p in ("mosquitto", "mosquitto_sub", "mosquitto_pub", "openssl")
               if not shutil.which(p, path=SEARCH_PATH)]
    if missing:
        print("SKIPPED: not installed: %s (Debian packages mosquitto, mosquitto-clients, openssl)"
              % ", ".join(missing))
        sys.exit(77)
    unittest.main()
