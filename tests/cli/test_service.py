#!/usr/bin/env python3
"""qm-tav-r8 service ..., the Windows services, run through Wine as an
administrator runs them: install, start, status, stop and uninstall of the
bridge against a real mosquitto on 127.0.0.1 (online, the reports, offline
retained at the stop, the journal whole), the web page as a service, a
settings error left stopped, and each refusal as one line with its status.
The service control manager's registry, the event log's source and the
log file are read back.

    test_service.py --emulator RUNNER... -- PROGRAM [unittest arguments]

Everything runs in a Wine prefix of the test's own, copied from the
project's and removed at the end: an automatic service left in the shared
prefix would start at each later start of it and take its port. Its Wine
server is started first, here, in the namespace the test runs in (a service
would otherwise end with the command that started it), and the services'
output goes to files. Skipped (77) without mosquitto.
"""
import os
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "bridge"))
from programargs import take_program  # noqa: E402
from udpport import free_udp_port  # noqa: E402
from test_bridge_program import Broker, SEARCH_PATH, wait_until  # noqa: E402

PROGRAM = []
WINESERVER = "/usr/lib/wine/wineserver"
PREFIX = None  # the test's own Wine prefix
TEMP = None
SERVER_LOG = None
DEADLINE = 120  # seconds for one command through Wine


def windows_path(path):
    """A Linux path as the Windows program sees it (Wine's drive Z:)."""
    return "Z:" + path.replace("/", "\\")


def program_data(*parts):
    return os.path.join(PREFIX, "drive_c", "ProgramData", "qm-tav-r8", *parts)


def environment():
    env = dict(os.environ, QMTAV_WINE_PREFIX=PREFIX, WINEPREFIX=PREFIX)
    return env


def run(*args, stdin=None):
    """The program with args: (exit status, stdout, stderr). Output to files,
    not pipes: a service that the command starts would hold a pipe open."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        status = subprocess.run(PROGRAM + list(args), stdout=out, stderr=err, input=stdin, env=environment(),
                                timeout=DEADLINE).returncode
        out.seek(0)
        err.seek(0)
        return status, out.read().decode("utf-8", "replace"), err.read().decode("utf-8", "replace")


def wine_tool(*args):
    """One of Wine's own programs (reg) in the test's prefix: (status, output)."""
    runner = PROGRAM[:-1]
    with tempfile.TemporaryFile() as out:
        status = subprocess.run(runner + list(args), stdout=out, stderr=subprocess.STDOUT, env=environment(),
                                timeout=DEADLINE).returncode
        out.seek(0)
        return status, out.read().decode("utf-8", "replace")


def registry(key):
    """reg query KEY: the output, or None where the key is not there."""
    status, output = wine_tool("reg", "query", key)
    return output if status == 0 else None


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


class Retained:
    """The retained message of a topic, read with mosquitto_sub."""

    def __init__(self, broker):
        self.broker = broker

    def __call__(self, topic):
        result = subprocess.run([shutil.which("mosquitto_sub", path=SEARCH_PATH), "-h", "127.0.0.1", "-p",
                                 str(self.broker.port), "-t", topic, "-C", "1", "-W", "3"],
                                capture_output=True, timeout=10)
        return result.stdout.decode().strip()


def setUpModule():
    global PREFIX, TEMP, SERVER_LOG
    if not shutil.which("mosquitto", path=SEARCH_PATH) or not shutil.which("mosquitto_sub", path=SEARCH_PATH):
        print("skipped: mosquitto and mosquitto_sub are not installed (scripts/deps.sh installs them)")
        sys.exit(77)
    arch = "x86" if "QMTAV_WINE_ARCH=x86" in PROGRAM else os.environ.get("QMTAV_WINE_ARCH", "x64")
    base = os.environ.get("QMTAV_WINE_PREFIX") or os.path.expanduser("~/.cache/qm-tav-r8/wine-" + arch)
    TEMP = tempfile.mkdtemp(prefix="test-service-")
    PREFIX = os.path.join(TEMP, "prefix")
    if os.path.isfile(os.path.join(base, "system.reg")):
        subprocess.run(["cp", "-a", base, PREFIX], check=True)
    # The prefix's server, before any of its programs, in this namespace.
    SERVER_LOG = open(os.path.join(TEMP, "wineserver.log"), "wb")
    subprocess.run([WINESERVER, "-p"], env=environment(), stdout=SERVER_LOG, stderr=subprocess.STDOUT, check=True,
                   timeout=30)
    # Its first program starts Wine's own services, the service control
    # manager among them, which answers a little later: asked about a
    # service of Wine's until it does.
    end = time.monotonic() + DEADLINE
    while "cannot be reached" in run("service", "status", "PlugPlay")[2]:
        if time.monotonic() > end:
            raise AssertionError("Wine's service control manager does not answer")
        time.sleep(0.5)


def tearDownModule():
    if PREFIX:
        subprocess.run([WINESERVER, "-k"], env=environment(), timeout=60)
        subprocess.run([WINESERVER, "-w"], env=environment(), timeout=60)
    if SERVER_LOG:
        SERVER_LOG.close()
    if TEMP:
        shutil.rmtree(TEMP, ignore_errors=True)


class ServiceTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(dir=TEMP)

    def write(self, name, text):
        path = os.path.join(self.folder, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def ok(self, *args, stdin=None):
        status, out, err = run(*args, stdin=stdin)
        self.assertEqual(status, 0, "%s: %s%s" % (" ".join(args), out, err))
        return out

    def refused(self, status, *args):
        """The command's one line on stderr, where it exits with status."""
        got, out, err = run(*args)
        self.assertEqual(got, status, "%s: %s%s" % (" ".join(args), out, err))
        lines = [line for line in err.splitlines() if not line.startswith("qm-tav-r8: warning:")]
        self.assertEqual(len(lines), 1, err)
        self.assertTrue(lines[0].startswith("qm-tav-r8: "), err)
        return lines[0]

    def uninstall_at_end(self, name):
        def clean():
            run("service", "stop", name)
            run("service", "uninstall", name)
        self.addCleanup(clean)

    def test_bridge_as_a_service(self):
        broker = Broker(self.folder)
        self.addCleanup(broker.stop)
        retained = Retained(broker)
        port = free_udp_port()
        password = self.write("broker password.txt", "not checked by this broker\n")
        config = self.write("bridge.conf", "broker = mqtt://127.0.0.1:%d\ntopic = test/service\nport = %d\n"
                                           "username = site\npassword-file = %s\n"
                                           % (broker.port, port, windows_path(password)))
        name = "qm-tav-r8-bridge"
        self.uninstall_at_end(name)

        out = self.ok("service", "install", "bridge", "--config", windows_path(config))
        self.assertIn("installed the service %s" % name, out)
        self.assertIn("service start %s" % name, out)
        # As the service control manager keeps it: automatic, as LocalService,
        # the program with --service and the config copied beside its files.
        key = registry("HKLM\\SYSTEM\\CurrentControlSet\\Services\\" + name)
        self.assertIsNotNone(key)
        self.assertRegex(key, r"Start\s+REG_DWORD\s+0x2\b")
        self.assertRegex(key, r"ObjectName\s+REG_SZ\s+NT AUTHORITY\\LocalService")
        self.assertIn('bridge --service --config "C:\\ProgramData\\qm-tav-r8\\%s\\bridge.conf"' % name, key)
        self.assertIn("publishes the door controllers' reports", key)
        source = registry("HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + name)
        self.assertIsNotNone(source)
        self.assertRegex(source, r"EventMessageFile\s+REG_EXPAND_SZ\s+%SystemRoot%\\System32\\EventCreate\.exe")
        self.assertRegex(source, r"TypesSupported\s+REG_DWORD\s+0x7\b")
        copied = read(program_data(name, "bridge.conf"))
        self.assertIn("password-file = C:\\ProgramData\\qm-tav-r8\\%s\\password-file.txt" % name, copied)
        self.assertIn("journal = C:\\ProgramData\\qm-tav-r8\\journal.sqlite", copied)
        self.assertEqual(read(program_data(name, "password-file.txt")), "not checked by this broker\n")

        self.assertIn("%s: running" % name, self.ok("service", "start", name))
        self.assertIn("%s: running" % name, self.ok("service", "status", name))
        wait_until(lambda: retained("test/service/status") == "online", 30, "online on the broker")
        self.assertIn("is running", self.refused(1, "service", "uninstall", name))
        self.assertIn("installed already", self.refused(1, "service", "install", "bridge", "--config",
                                                        windows_path(config)))

        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            for n in range(20):
                s.sendto(("门已打开 %d" % n).encode("gbk"), ("127.0.0.1", port))
                time.sleep(0.005)
        self.assertIn("%s: stopped" % name, self.ok("service", "stop", name))
        self.assertEqual(retained("test/service/status"), "offline")
        status, out, _ = run("service", "status", name)
        self.assertEqual(status, 3, out)
        self.assertIn("%s: stopped\n" % name, out)
        # Every report committed and the journal whole once it has stopped.
        with sqlite3.connect("file:%s?mode=ro" % program_data("journal.sqlite"), uri=True) as journal:
            self.assertEqual(journal.execute("PRAGMA integrity_check").fetchone()[0], "ok")
            texts = [row[0].decode("gbk") for row in journal.execute("SELECT bytes FROM entry ORDER BY id")]
        self.assertEqual(texts, ["门已打开 %d" % n for n in range(20)])
        log = read(program_data(name + ".log"))
        for line in ("starting: qm-tav-r8", "bridge: listening for reports on UDP port %d" % port,
                     "bridge: connected to mqtt://127.0.0.1:%d" % broker.port, "bridge: stopped", " stopped\n"):
            self.assertIn(line, log)

        out = self.ok("service", "uninstall", name)
        self.assertIn("its data is left where it was: C:\\ProgramData\\qm-tav-r8", out)
        wait_until(lambda: registry("HKLM\\SYSTEM\\CurrentControlSet\\Services\\" + name) is None, 10,
                   "the service's key to go")
        self.assertIsNone(registry("HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + name))
        for left in (program_data("journal.sqlite"), program_data(name + ".log"), program_data(name, "bridge.conf")):
            self.assertTrue(os.path.isfile(left), left)
        self.assertIn("no service named %s is installed" % name, self.refused(1, "service", "status", name))

    def test_a_settings_error_leaves_it_stopped(self):
        broker_port = 1  # never reached: the settings stop it first
        config = self.write("bridge.conf", "broker = mqtt://127.0.0.1:%d\nport = %d\n" % (broker_port, free_udp_port()))
        name = "qm-tav-r8-wrong"
        self.uninstall_at_end(name)
        self.ok("service", "install", "bridge", "--config", windows_path(config), "--name", name)
        # Mended by hand into a wrong one after the install, as it may be.
        with open(program_data(name, "bridge.conf"), "a", encoding="utf-8") as f:
            f.write("retain-days = 0\n")
        self.assertIn("did not start", self.refused(1, "service", "start", name))
        status, out, _ = run("service", "status", name)
        self.assertEqual(status, 3, out)
        self.assertIn("%s: stopped: its settings are wrong (exit 2)" % name, out)
        log = read(program_data(name + ".log"))
        self.assertIn("retain-days '0'", log)
        self.assertIn("the settings are wrong (exit 2), so it is not restarted", log)

    def test_web_page_as_a_service(self):
        users = os.path.join(self.folder, "users")
        self.ok("web", "user", "add", "admin", "--users", windows_path(users), stdin=b"a long enough password\n")
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            http_port = s.getsockname()[1]
        config = self.write("web.conf", "listen = 127.0.0.1:%d\nno-listen = true\nusers = %s\n"
                                        % (http_port, windows_path(users)))
        name = "qm-tav-r8-web"
        self.uninstall_at_end(name)
        self.ok("service", "install", "web", "--config", windows_path(config))
        self.assertEqual(read(program_data(name, "users")), read(users))
        self.assertIn("%s: running" % name, self.ok("service", "start", name))

        def page():
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d/login" % http_port, timeout=5) as answer:
                    return answer.status
            except OSError:
                return None
        wait_until(lambda: page() == 200, 30, "the login page")
        self.assertIn("%s: stopped" % name, self.ok("service", "stop", name))
        self.assertIsNone(page())
        log = read(program_data(name + ".log"))
        self.assertIn("starting: qm-tav-r8", log)
        self.assertTrue(log.endswith(" stopped\n"), log)

    def test_refusals(self):
        missing = windows_path(os.path.join(self.folder, "none.conf"))
        wrong = self.write("wrong.conf", "broker = mqtt://127.0.0.1:1\nport = 0\n")
        for status, args, says in (
            (2, ("service", "install", "bridge", "--config", missing), "no config file at"),
            (2, ("service", "install", "bridge", "--config", windows_path(wrong)), "port"),
            (2, ("service", "install", "bridge", "--config", windows_path(wrong), "--name", "a/b"), "--name"),
            (2, ("service", "install", "listen", "--config", windows_path(wrong)), "KIND"),
            (1, ("service", "stop", "PlugPlay"), "PlugPlay is not a service of qm-tav-r8"),
            (1, ("service", "uninstall", "PlugPlay"), "PlugPlay is not a service of qm-tav-r8"),
            (1, ("service", "start", "qm-tav-r8-none"), "no service named qm-tav-r8-none is installed"),
            (2, ("bridge", "--service", "--config", windows_path(wrong)), "--service is for the service control"),
        ):
            with self.subTest(args=args):
                self.assertIn(says, self.refused(status, *args))
        self.assertIsNone(registry("HKLM\\SYSTEM\\CurrentControlSet\\Services\\qm-tav-r8-bridge"))


if __name__ == "__main__":
    PROGRAM, _ = take_program(sys.argv)
    unittest.main()
