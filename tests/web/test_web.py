#!/usr/bin/env python3
"""qm-tav-r8 web as a client meets it, over HTTP on 127.0.0.1 at ports of
the test's own (a report port other than 50000): who may ask (Host, Origin,
the session, the CSRF token), the login and its limits, the API and the
live stream, the audit trail. Loopback only.

    test_web.py [--emulator RUNNER... --] PROGRAM [unittest arguments]

Written for the Windows build run through Wine too (the same server, its
Boost and OpenSSL built for Windows); there a server is stopped by killing
it, as Wine gives a console program no Ctrl+C from a signal.
"""
import http.client
import json
import os
import socket
import sqlite3
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from udpport import free_udp_port, udp_port_free  # noqa: E402
from programargs import take_program  # noqa: E402

PROGRAM = []  # the command that runs the program: [emulator...] program
EMULATED = False
# How much longer waits may take where the program runs through an emulator:
# Wine starts a program in seconds, not milliseconds.
SLOWDOWN = 1
DEADLINE = 30
PASSWORD = "correct horse battery"
OPEN_DOOR_FRAME = bytes([0x55] * 16 + [0xFF] * 10 + [0x04, 0x00, 0x10, 0x00, 0x00, 0x03, 0x01, 0x01, 0x2C, 0x41])
SECURITY = {"content-security-policy", "x-content-type-options", "referrer-policy"}


def free_tcp_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(condition, seconds=20, what="condition"):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if condition():
            return
        time.sleep(0.05)
    raise AssertionError("no %s within %s s" % (what, seconds))


class Answer:
    def __init__(self, response):
        self.status = response.status
        self.headers = {k.lower(): v for k, v in response.getheaders()}
        self.body = response.read()

    def json(self):
        return json.loads(self.body)


class Server:
    """qm-tav-r8 web on 127.0.0.1 at a port of its own, users made by web user add."""

    def __init__(self, folder, *more, users=(("admin", "admin"), ("guard", "viewer")), port=None, tls=None):
        self.folder = folder
        self.tls = tls  # the certificate to trust: the server speaks HTTPS
        self.port = port or free_tcp_port()
        self.report_port = free_udp_port()
        self.users = os.path.join(folder, "web-users")
        self.journal = os.path.join(folder, "journal.sqlite")
        self.env = dict(os.environ, XDG_DATA_HOME=os.path.join(folder, "data"),
                        XDG_CONFIG_HOME=os.path.join(folder, "config"))
        for name, role in users:
            r = subprocess.run([*PROGRAM, "web", "user", "add", name, "--role", role, "--users", self.users],
                               input=(PASSWORD + "\n").encode(), capture_output=True, timeout=DEADLINE, env=self.env)
            assert r.returncode == 0, r.stderr
        self.log = open(os.path.join(folder, "web.log"), "ab")
        self.proc = subprocess.Popen([*PROGRAM, "web", "--listen", "127.0.0.1:%d" % self.port, "--port",
                                      str(self.report_port), "--journal", self.journal, "--users", self.users, *more],
                                     stdout=self.log, stderr=self.log, env=self.env)
        wait_until(lambda: self.answers() or self.proc.poll() is not None, 20 * SLOWDOWN, what="the server")
        if self.proc.poll() is not None:
            raise AssertionError("web ended at once: %s" % self.output())

    def answers(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                return True
        except OSError:
            return False

    def output(self):
        with open(os.path.join(self.folder, "web.log"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self):
        if self.proc.poll() is None:
            if EMULATED:
                self.proc.kill()
            else:
                self.proc.terminate()
            self.proc.wait(DEADLINE)
        self.log.close()
        return self.proc.returncode

    def request(self, method, path, body=None, headers=None, host=None, source="127.0.0.1"):
        if self.tls:
            c = http.client.HTTPSConnection("127.0.0.1", self.port, timeout=DEADLINE, source_address=(source, 0),
                                            context=ssl.create_default_context(cafile=self.tls))
        else:
            c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=DEADLINE, source_address=(source, 0))
        h = {"Host": host or "127.0.0.1:%d" % self.port}
        h.update(headers or {})
        c.request(method, path, body=body, headers=h)
        a = Answer(c.getresponse())
        c.close()
        return a

    def login(self, name="admin", password=PASSWORD, source="127.0.0.1", headers=None):
        body = "username=%s&password=%s" % (name, password.replace(" ", "+"))
        h = {"Content-Type": "application/x-www-form-urlencoded"}
        h.update(headers or {})
        return self.request("POST", "/login", body, h, source=source)

    def session(self, name="admin"):
        a = self.login(name)
        assert a.status == 303, (a.status, a.body)
        cookie = a.headers["set-cookie"].split(";")[0]
        info = self.request("GET", "/api/session", headers={"Cookie": cookie}).json()
        return {"Cookie": cookie, "X-CSRF-Token": info["csrf"]}


class Case(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def server(self, *more, **kw):
        s = Server(self.dir.name, *more, **kw)
        self.addCleanup(s.stop)
        return s

    def catcher(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        s.settimeout(0.5)
        self.addCleanup(s.close)
        return s, s.getsockname()[1]

    def audit(self, server):
        r = subprocess.run([*PROGRAM, "audit", "--journal", server.journal, "--format", "jsonl"], capture_output=True,
                           timeout=DEADLINE)
        self.assertEqual(r.returncode, 0, r.stderr)
        return [json.loads(line) for line in r.stdout.decode().splitlines()]


class WhoMayAsk(Case):
    def test_every_route_needs_a_session(self):
        s = self.server()
        for method, path, status in [("GET", "/", 303), ("GET", "/api/session", 401), ("GET", "/api/events", 401),
                                     ("GET", "/api/events.csv", 401), ("GET", "/api/live", 401),
                                     ("GET", "/api/controllers", 401), ("GET", "/api/audit", 401),
                                     ("GET", "/api/doors", 401), ("GET", "/index.html", 303),
                                     ("POST", "/api/door/open", 401), ("POST", "/logout", 303),
                                     ("GET", "/nowhere", 303), ("GET", "/api/nowhere", 401)]:
            with self.subTest(path=path):
                a = s.request(method, path, body="{}" if method == "POST" else None)
                self.assertEqual(a.status, status, a.body)
                if status == 303:
                    self.assertEqual(a.headers["location"], "/login")
                else:
                    self.assertEqual(a.headers["content-type"], "application/json")
                self.assertTrue(SECURITY <= set(a.headers), a.headers)
        self.assertEqual(s.request("GET", "/login").status, 200)

    def test_a_foreign_host_or_origin_is_refused(self):
        s = self.server()
        cookie = s.session()
        for host in ["evil.example", "evil.example:%d" % s.port, "127.0.0.1:1", "127.0.0.1"]:
            with self.subTest(host=host):
                a = s.request("GET", "/api/session", headers=cookie, host=host)
                self.assertEqual(a.status, 421)
                self.assertTrue(SECURITY <= set(a.headers))
        self.assertEqual(s.request("GET", "/api/session", headers=cookie, host="localhost:%d" % s.port).status, 200)
        for origin in ["null", "http://evil.example", "https://127.0.0.1:%d" % s.port, "http://127.0.0.1:1"]:
            with self.subTest(origin=origin):
                self.assertEqual(s.login(headers={"Origin": origin}).status, 403)
                self.assertEqual(s.request("GET", "/api/session", headers=dict(cookie, Origin=origin)).status, 403)
        self.assertEqual(s.login(headers={"Origin": "http://127.0.0.1:%d" % s.port}).status, 303)

    def test_csrf_token_missing_or_wrong_changes_nothing(self):
        catcher, port = self.catcher()
        s = self.server("--allow-door-open", "front=127.0.0.1:%d" % port)
        cookie = s.session()
        body = json.dumps({"target": "front"})
        for token in [None, "", "0" * 64, cookie["X-CSRF-Token"][:-1]]:
            with self.subTest(token=token):
                h = {"Cookie": cookie["Cookie"], "Content-Type": "application/json"}
                if token is not None:
                    h["X-CSRF-Token"] = token
                self.assertEqual(s.request("POST", "/api/door/open", body, h).status, 403)
                self.assertEqual(s.request("POST", "/logout", "", h).status, 403)
                with self.assertRaises(socket.timeout):
                    catcher.recvfrom(100)
        self.assertEqual(s.request("GET", "/api/session", headers=cookie).status, 200)  # not logged out

    def test_every_answer_carries_the_security_fields(self):
        s = self.server()
        cookie = s.session()
        answers = [s.request("GET", "/login"), s.login("admin", "wrong password!"),
                   s.request("GET", "/api/session", headers=cookie), s.request("GET", "/api/nowhere", headers=cookie),
                   s.request("GET", "/api/events?limit=0", headers=cookie), s.request("GET", "/", host="x"),
                   s.request("POST", "/login", "x" * (70 * 1024))]
        for a in answers:
            with self.subTest(status=a.status):
                self.assertIn("default-src 'self'", a.headers["content-security-policy"])
                self.assertIn("frame-ancestors 'none'", a.headers["content-security-policy"])
                self.assertEqual(a.headers["x-content-type-options"], "nosniff")
                self.assertEqual(a.headers["referrer-policy"], "same-origin")
        self.assertEqual(answers[-1].status, 413)
        self.assertEqual(answers[2].headers["cache-control"], "no-store")


class PageFiles(Case):
    def test_the_page_and_the_files_it_needs_before_a_login(self):
        s = self.server()
        cookie = s.session()
        for path, session, status, kind, holds in [
                ("/login", None, 200, "text/html; charset=utf-8", b'id="username"'),
                ("/app.js", None, 200, "text/javascript; charset=utf-8", b"EventSource"),
                ("/app.css", None, 200, "text/css; charset=utf-8", b"#door-result"),
                ("/icon.svg", None, 200, "image/svg+xml", b"<svg"),
                ("/", cookie, 200, "text/html; charset=utf-8", b'<table id="live">'),
                ("/", None, 303, None, b""),
                ("/index.html", cookie, 404, "application/json", b"no such page"),
                ("/login.html", None, 303, None, b""),
                ("/app.js/x", None, 303, None, b"")]:
            with self.subTest(path=path, session=bool(session)):
                a = s.request("GET", path, headers=session)
                self.assertEqual(a.status, status, a.body)
                self.assertEqual(a.headers.get("content-type"), kind)
                self.assertIn(holds, a.body)
                self.assertTrue(SECURITY <= set(a.headers), a.headers)
        # Scripts and styles come only from the page's own files.
        self.assertNotIn(b"<script>", s.request("GET", "/", headers=cookie).body)
        self.assertNotIn(b"style=", s.request("GET", "/login").body)
        self.assertEqual(s.request("GET", "/app.js").headers["cache-control"], "no-cache")

    def test_the_door_targets_for_the_buttons(self):
        for doors, expected in [
                ([], []),
                (["front=127.0.0.1:65534", "127.0.0.2:65533", "back=127.0.0.1:9"],
                 [{"name": "front", "target": "127.0.0.1:65534"}, {"name": None, "target": "127.0.0.2:65533"},
                  {"name": "back", "target": "127.0.0.1:9"}])]:
            with self.subTest(doors=doors):
                s = Server(tempfile.mkdtemp(dir=self.dir.name), *[a for d in doors for a in ("--allow-door-open", d)])
                self.addCleanup(s.stop)
                for user in ["admin", "guard"]:
                    a = s.request("GET", "/api/doors", headers=s.session(user))
                    self.assertEqual(a.status, 200, a.body)
                    self.assertEqual(a.json(), expected)
                    self.assertEqual(a.headers["cache-control"], "no-store")


class Logins(Case):
    def test_unknown_user_and_wrong_password_alike(self):
        s = self.server()
        unknown = [s.login("nobody", "whatever password") for _ in range(2)]
        wrong = [s.login("admin", "whatever password") for _ in range(2)]
        for a in unknown + wrong:
            self.assertEqual((a.status, a.body), (unknown[0].status, unknown[0].body))
        self.assertEqual(unknown[0].status, 401)
        self.assertNotIn("set-cookie", unknown[0].headers)

    def test_limited_per_pair_and_per_address(self):
        s = self.server()
        for _ in range(5):
            self.assertEqual(s.login("admin", "not the password").status, 401)
        refused = s.login("admin")  # right, but limited: no hash is even tried
        self.assertEqual(refused.status, 429)
        self.assertGreaterEqual(int(refused.headers["retry-after"]), 1)
        # From another address the right password still logs in.
        self.assertEqual(s.login("admin", source="127.0.0.2").status, 303)
        # An address that tries 20 names is refused for every name.
        for n in range(20):
            s.login("user%d" % n, "not the password", source="127.0.0.3")
        self.assertEqual(s.login("guard", source="127.0.0.3").status, 429)
        self.assertEqual(s.login("guard", source="127.0.0.4").status, 303)
        # One row a refusal in the audit trail, not one a request.
        failed = [a for a in self.audit(s) if a["action"] == "login-failed"]
        self.assertEqual(len(failed), 2, failed)

    def test_a_removed_user_is_logged_out_and_their_stream_ends(self):
        s = self.server()
        cookie = s.session("guard")
        c = http.client.HTTPConnection("127.0.0.1", s.port, timeout=15)
        c.request("GET", "/api/live", headers={"Host": "127.0.0.1:%d" % s.port, "Cookie": cookie["Cookie"]})
        live = c.getresponse()
        self.assertEqual(live.status, 200)
        self.assertEqual(live.getheader("Content-Type"), "text/event-stream")
        r = subprocess.run([*PROGRAM, "web", "user", "remove", "guard", "--users", s.users], capture_output=True,
                           timeout=DEADLINE)
        self.assertEqual(r.returncode, 0, r.stderr)
        start = time.monotonic()
        while live.read1(4096):
            pass  # the stream ends
        self.assertLess(time.monotonic() - start, 6)
        self.assertEqual(s.request("GET", "/api/session", headers=cookie).status, 401)

    def test_logout_ends_the_session(self):
        s = self.server()
        cookie = s.session()
        a = s.request("POST", "/logout", "", cookie)
        self.assertEqual(a.status, 303)
        self.assertEqual(s.request("GET", "/api/session", headers=cookie).status, 401)
        self.assertEqual([a["action"] for a in self.audit(s)], ["login", "logout"])

    def test_refuses_to_start_without_users_or_unsafely(self):
        folder = self.dir.name
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(folder, "config"), XDG_DATA_HOME=folder)
        for args, said in [(["--users", os.path.join(folder, "none")], "web user add"),
                           (["--listen", "0.0.0.0:%d" % free_tcp_port()], "--tls-cert"),
                           (["--tls-cert", "x.pem"], "together")]:
            with self.subTest(args=args):
                r = subprocess.run([*PROGRAM, "web", "--port", str(free_udp_port()), *args], capture_output=True,
                                   timeout=DEADLINE, env=env)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(said, r.stderr.decode())


class Api(Case):
    def test_door_open_for_admins_only_to_allowed_targets(self):
        catcher, port = self.catcher()
        s = self.server("--allow-door-open", "front=127.0.0.1:%d" % port)
        admin, guard = s.session("admin"), s.session("guard")
        h = dict(admin, **{"Content-Type": "application/json"})
        for target, status in [("front", 200), ("127.0.0.1:%d" % port, 200), ("127.0.0.1:$%X" % port, 200),
                               ("back", 400), ("127.0.0.1:9", 400), ("127.0.0.1:70000", 400)]:
            with self.subTest(target=target):
                a = s.request("POST", "/api/door/open", json.dumps({"target": target}), h)
                self.assertEqual(a.status, status, a.body)
                if status == 200:
                    self.assertEqual(a.json(), {"sent": 36})
                    self.assertEqual(catcher.recvfrom(100)[0], OPEN_DOOR_FRAME)
                else:
                    with self.assertRaises(socket.timeout):
                        catcher.recvfrom(100)
        self.assertEqual(s.request("POST", "/api/door/open", "{", h).status, 400)
        a = s.request("POST", "/api/door/open", json.dumps({"target": "front"}), guard)
        self.assertEqual(a.status, 403)
        doors = [a for a in self.audit(s) if a["action"] == "door-open"]
        self.assertEqual([(a["who"], a["result"], a["target_name"]) for a in doors],
                         [("admin", "sent", "front")] * 3 + [("admin", "refused", "")] * 4 + [("guard", "refused", "")])
        self.assertEqual({a["origin"] for a in doors}, {"127.0.0.1"})
        self.assertEqual(s.request("GET", "/api/audit", headers=guard).status, 403)
        self.assertEqual(len(s.request("GET", "/api/audit?limit=3", headers=admin).json()["actions"]), 3)

    def test_events_pages_filters_and_exports_as_the_command_line(self):
        s = self.server()
        cookie = s.session()
        texts = ["门已打开 %d" % n for n in range(5)] + ["<img src=x onerror=alert(1)>"]
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            for t in texts:
                u.sendto(t.encode("gbk"), ("127.0.0.1", s.report_port))
                time.sleep(0.03)
            u.sendto(b"\xc8status", ("127.0.0.1", s.report_port))
        wait_until(lambda: len(s.request("GET", "/api/events?all=1", headers=cookie).json()["events"]) == 7,
                   what="the rows")
        first = s.request("GET", "/api/events?limit=4", headers=cookie)
        self.assertEqual(first.headers["content-type"], "application/json")
        page = first.json()
        self.assertEqual([e["text"] for e in page["events"]], texts[::-1][:4])
        rest = s.request("GET", "/api/events?limit=4&before=%d" % page["next"], headers=cookie).json()
        self.assertEqual([e["text"] for e in rest["events"]], texts[::-1][4:])
        self.assertIsNone(rest["next"])
        found = s.request("GET", "/api/events?text=%E5%B7%B2%E6%89%93%E5%BC%80%203", headers=cookie).json()
        self.assertEqual([e["text"] for e in found["events"]], ["门已打开 3"])
        # Texts long and short, ASCII and Chinese: case kept, page by page.
        for text, shown in [("打开 3", ["门已打开 3"]), ("打开", texts[4::-1]), ("3", ["门已打开 3"]),
                            ("onerror=", [texts[5]]), ("ONERROR", []), ("x o", [texts[5]]), ("已打开", texts[4::-1])]:
            with self.subTest(text=text):
                pages, before = [], ""
                while before is not None and len(pages) < 10:
                    page = s.request("GET", "/api/events?limit=2&%s%s" % (urllib.parse.urlencode({"text": text}),
                                                                          before), headers=cookie).json()
                    pages += [e["text"] for e in page["events"]]
                    before = None if page["next"] is None else "&before=%d" % page["next"]
                self.assertEqual(pages, shown)
        for query, status in [("limit=0", 400), ("limit=1001", 400), ("since=yesterday", 400), ("peer=x", 400),
                              ("before=-1", 400), ("text=%zz", 400)]:
            with self.subTest(query=query):
                self.assertEqual(s.request("GET", "/api/events?" + query, headers=cookie).status, status)
        for fmt in ["csv", "jsonl"]:
            with self.subTest(fmt=fmt):
                a = s.request("GET", "/api/events.%s?all=1" % fmt, headers=cookie)
                self.assertIn("attachment", a.headers["content-disposition"])
                r = subprocess.run([*PROGRAM, "events", "--journal", s.journal, "--all", "--format", fmt],
                                   capture_output=True, timeout=DEADLINE)
                self.assertEqual(a.body, r.stdout)
        controllers = s.request("GET", "/api/controllers", headers=cookie).json()
        self.assertEqual(len(controllers), 1)
        self.assertEqual(controllers[0]["count"], 7)
        self.assertEqual(controllers[0]["peer"], "127.0.0.1")

    def test_a_download_of_many_pieces_is_the_command_lines(self):
        s = self.server()
        cookie = s.session()
        n = 4500  # more than two pieces of the download
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            for i in range(n):
                u.sendto(("报告 %d, \"quoted\"" % i).encode("gbk"), ("127.0.0.1", s.report_port))
                if i % 100 == 99:
                    time.sleep(0.02)

        def last_came():
            newest = s.request("GET", "/api/events?limit=1", headers=cookie).json()["events"]
            return newest and newest[0]["text"].startswith("报告 %d," % (n - 1))

        wait_until(last_came, 30 * SLOWDOWN, what="the last row")
        for fmt in ["csv", "jsonl"]:
            with self.subTest(fmt=fmt):
                a = s.request("GET", "/api/events.%s?text=%%22quoted" % fmt, headers=cookie)
                self.assertEqual(a.status, 200)
                self.assertEqual(a.headers.get("transfer-encoding"), "chunked")
                r = subprocess.run([*PROGRAM, "events", "--journal", s.journal, "--text", "\"quoted", "--format", fmt],
                                   capture_output=True, timeout=DEADLINE * SLOWDOWN)
                self.assertEqual(a.body, r.stdout)
                self.assertEqual(a.body.count(b"\n"), n + (1 if fmt == "csv" else 0))

    def test_live_stream_resumes_across_a_restart(self):
        port = free_tcp_port()
        s = self.server(port=port)
        cookie = s.session()

        def send(text):
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                u.sendto(text.encode("gbk"), ("127.0.0.1", s.report_port))

        c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        c.request("GET", "/api/live", headers={"Host": "127.0.0.1:%d" % port, "Cookie": cookie["Cookie"]})
        live = c.getresponse()
        send("一")
        events = read_events(live, 1)
        self.assertEqual([json.loads(e["data"])["text"] for e in events], ["一"])
        last = events[-1]["id"]
        c.close()
        s.stop()
        # Under Wine the port outlives a killed program for a moment: the
        # listener's is the one taken after it is free.
        wait_until(lambda: udp_port_free(s.report_port), what="the server's report port to be given back")
        # Reports that come while the server is away are journaled by another listener.
        listener = subprocess.Popen([*PROGRAM, "listen", "--port", str(s.report_port), "--journal", s.journal,
                                     "--count", "2"], stdout=subprocess.DEVNULL)
        self.addCleanup(listener.kill)
        wait_until(lambda: not udp_port_free(s.report_port), what="the listener")
        send("二")
        send("四")
        listener.wait(DEADLINE)
        s2 = Server(self.dir.name, port=port, users=())
        s2.report_port = s.report_port
        self.addCleanup(s2.stop)
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        c.request("GET", "/api/live", headers={"Host": "127.0.0.1:%d" % port, "Cookie": cookie["Cookie"],
                                               "Last-Event-ID": last})
        live = c.getresponse()
        self.assertEqual(live.status, 200)  # the session outlived the restart
        self.assertEqual([json.loads(e["data"])["text"] for e in read_events(live, 2)], ["二", "四"])
        c.close()

    def test_no_listen_follows_another_writer_and_streams_are_capped(self):
        s = self.server("--no-listen")
        cookie = s.session()
        listener = subprocess.Popen([*PROGRAM, "listen", "--port", str(s.report_port), "--journal", s.journal,
                                     "--count", "1"], stdout=subprocess.DEVNULL)
        self.addCleanup(listener.kill)
        wait_until(lambda: not udp_port_free(s.report_port), what="the listener")
        streams = []
        for _ in range(4):
            c = http.client.HTTPConnection("127.0.0.1", s.port, timeout=10)
            c.request("GET", "/api/live", headers={"Host": "127.0.0.1:%d" % s.port, "Cookie": cookie["Cookie"]})
            streams.append((c, c.getresponse()))
            self.assertEqual(streams[-1][1].status, 200)
        self.assertEqual(s.request("GET", "/api/live", headers=cookie).status, 503)
        start = time.monotonic()
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            u.sendto("来自另一个程序".encode("gbk"), ("127.0.0.1", s.report_port))
        for c, live in streams:
            self.assertEqual(json.loads(read_events(live, 1)[0]["data"])["text"], "来自另一个程序")
            c.close()
        self.assertLess(time.monotonic() - start, 1.5)


class Retention(Case):
    def test_retain_days_from_the_config_applied_at_the_start(self):
        journal = os.path.join(self.dir.name, "journal.sqlite")
        r = subprocess.run([*PROGRAM, "listen", "--port", str(free_udp_port()), "--journal", journal, "--seconds", "0.1"],
                           capture_output=True, timeout=DEADLINE)
        self.assertEqual(r.returncode, 0, r.stderr)
        now, day = int(time.time() * 1000), 24 * 3600 * 1000
        with sqlite3.connect(journal) as db:
            db.executemany("INSERT INTO entry (time_ms, kind, peer, peer_port, bytes) VALUES (?, 0, '127.0.0.2', 1, ?)",
                           [(now - 3 * day, b"old 1"), (now - 3 * day + 1, b"old 2"), (now - day, b"recent")])
            db.execute("INSERT INTO action (time_ms, program, action, who, who_basis, origin, target, target_name,"
                       " result, sent, detail) VALUES (?, 'web', 'login', 'admin', 'login', '127.0.0.1', '', '', 'ok',"
                       " NULL, '')", (now - 3 * day,))
        db.close()
        config = os.path.join(self.dir.name, "web.conf")
        with open(config, "w", encoding="utf-8") as f:
            f.write("retain-days = 2\n")
        s = self.server("--no-listen", "--config", config)
        wait_until(lambda: "retention:" in s.output(), what="the retention")
        self.assertIn("web: retention: 2 rows older than 2 days deleted\n", s.output())
        r = subprocess.run([*PROGRAM, "events", "--journal", journal, "--format", "jsonl"], capture_output=True,
                           timeout=DEADLINE)
        self.assertEqual([json.loads(line)["text"] for line in r.stdout.decode().splitlines()], ["recent"])
        self.assertEqual([a["action"] for a in self.audit(s)], ["login"])  # the audit trail kept unless told


class Tls(Case):
    def test_the_session_cookie_is_bound_to_https_and_this_host(self):
        folder = self.dir.name
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "web.key", "-out",
                        "web.crt", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                       cwd=folder, check=True, capture_output=True, timeout=60)
        crt, key = os.path.join(folder, "web.crt"), os.path.join(folder, "web.key")
        s = self.server("--tls-cert", crt, "--tls-key", key, tls=crt)
        a = s.login()
        self.assertEqual(a.status, 303, a.body)
        cookie = a.headers["set-cookie"]
        self.assertTrue(cookie.startswith("__Host-qmtav-session="), cookie)
        for attribute in ["Secure", "HttpOnly", "SameSite=Strict", "Path=/"]:
            self.assertIn(attribute, [p.strip() for p in cookie.split(";")])
        self.assertNotIn("Domain", cookie)
        h = {"Cookie": cookie.split(";")[0]}
        self.assertEqual(s.request("GET", "/api/session", headers=h).json()["user"], "admin")
        # The page's own origin is https://; the same host over http:// is another site.
        self.assertEqual(s.login(headers={"Origin": "https://127.0.0.1:%d" % s.port}).status, 303)
        self.assertEqual(s.login(headers={"Origin": "http://127.0.0.1:%d" % s.port}).status, 403)
        # Plain HTTP to the TLS port gets no page, and the server serves on.
        with socket.create_connection(("127.0.0.1", s.port), timeout=DEADLINE) as plain:
            plain.sendall(b"GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            answer = b""
            try:
                while chunk := plain.recv(4096):
                    answer += chunk
            except (ConnectionResetError, socket.timeout):
                pass
            self.assertNotIn(b"HTTP/1.1 200", answer)
        self.assertEqual(s.request("GET", "/api/session", headers=h).status, 200)


def read_events(response, n):
    """The next n events of a text/event-stream (comments skipped)."""
    events, current, buffer = [], {}, b""
    while len(events) < n:
        chunk = response.read1(4096)
        if not chunk:
            raise AssertionError("the stream ended after %d events" % len(events))
        buffer += chunk
        while b"\n" in buffer:
            line, buffer = buffer.split(b"\n", 1)
            line = line.decode("utf-8")
            if line == "":
                if current:
                    events.append(current)
                current = {}
            elif not line.startswith(":"):
                key, _, value = line.partition(":")
                current[key] = value[1:] if value.startswith(" ") else value
    return events


if __name__ == "__main__":
    command, EMULATED = take_program(sys.argv)
    PROGRAM.extend(command)
    SLOWDOWN = 6 if EMULATED else 1
    unittest.main()
