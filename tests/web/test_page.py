#!/usr/bin/python3
"""The page of qm-tav-r8 web in a real browser: Debian's chromium, headless,
driven through chromedriver by python3-selenium, against servers of the
test's own on 127.0.0.1 (report ports other than 50000; door targets are
UDP sockets of the test's own on 127.0.0.1). What a guard does: log in,
watch reports come, open a door, search the history and download it, and
log out; what nobody may do: run a report's text as HTML.

    test_page.py PROGRAM [unittest arguments]

Skipped (77) where chromium, chromedriver or selenium is not installed.
Screenshots go to page-screenshots/ in the build folder (PROGRAM's
folder's parent).

The browser is kept off every network but loopback: every host name
resolves to nothing, and every address but loopback goes to a proxy on
127.0.0.1 that is not there; a request of the page's elsewhere would fail
and show in the console, which each test reads.
"""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from udpport import udp_port_free  # noqa: E402
from programargs import take_program  # noqa: E402
import test_web  # noqa: E402
from test_web import OPEN_DOOR_FRAME, PASSWORD, Server, free_tcp_port, wait_until  # noqa: E402

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
PROGRAM = test_web.PROGRAM
DEADLINE = 20
SCREENSHOTS = ""

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    SELENIUM = True
except ImportError:
    SELENIUM = False


class Browser:
    """A headless chromium with a profile and a download folder of its own."""

    def __init__(self, folder, language):
        self.downloads = os.path.join(folder, "downloads")
        os.makedirs(self.downloads, exist_ok=True)
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for argument in ["--headless=new", "--window-size=1280,900", "--disable-gpu", "--disable-dev-shm-usage",
                         "--user-data-dir=" + os.path.join(folder, "profile"), "--lang=" + language,
                         "--no-first-run", "--no-default-browser-check", "--disable-extensions",
                         "--disable-background-networking", "--disable-component-update", "--disable-sync",
                         "--disable-default-apps", "--disable-domain-reliability",
                         "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
                         "--proxy-server=127.0.0.1:9"]:
            options.add_argument(argument)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")  # chromium refuses to run as root with its sandbox
        options.add_experimental_option("prefs", {"intl.accept_languages": language,
                                                  "download.default_directory": self.downloads,
                                                  "download.prompt_for_download": False})
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        service = Service(executable_path=CHROMEDRIVER, log_path=os.path.join(folder, "chromedriver.log"))
        self.driver = webdriver.Chrome(service=service, options=options)
        self.driver.set_page_load_timeout(DEADLINE)
        self.driver.set_script_timeout(DEADLINE)
        self.driver.execute_cdp_cmd("Browser.setDownloadBehavior",
                                    {"behavior": "allow", "downloadPath": self.downloads})
        self.console = []

    def quit(self):
        self.driver.quit()

    def log(self):
        """Everything the console said so far."""
        self.console += self.driver.get_log("browser")
        return self.console

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def find(self, css):
        return self.driver.find_element(By.CSS_SELECTOR, css)

    def finds(self, css):
        return self.driver.find_elements(By.CSS_SELECTOR, css)

    def text(self, css):
        return self.js("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", css)

    def wait(self, condition, what, seconds=DEADLINE, step=0.05):
        end = time.monotonic() + seconds
        while True:
            value = condition()
            if value:
                return value
            if time.monotonic() > end:
                raise AssertionError("no %s within %s s" % (what, seconds))
            time.sleep(step)

    def live_rows(self):
        """#live's rows, top first, as (id, sender, text)."""
        return [tuple(r) for r in self.js(
            "return [...document.querySelectorAll('#live tbody tr')].map("
            "r => [Number(r.dataset.id), r.cells[1].textContent, r.cells[2].textContent]);")]

    def screenshot(self, name):
        if SCREENSHOTS:
            os.makedirs(SCREENSHOTS, exist_ok=True)
            ActionChains(self.driver).move_to_element(self.find("h1")).perform()  # no button shown as hovered
            self.driver.save_screenshot(os.path.join(SCREENSHOTS, name + ".png"))


class Case(test_web.Case):
    def browser(self, language="zh-CN"):
        folder = tempfile.mkdtemp(dir=self.dir.name)
        b = Browser(folder, language)
        self.addCleanup(b.quit)
        return b

    def catcher(self, address="127.0.0.1"):
        """A controller of the test's own: a UDP socket on loopback."""
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((address, 0))
        s.settimeout(2)
        self.addCleanup(s.close)
        return s, s.getsockname()[1]

    def login(self, b, server, name="admin", password=PASSWORD):
        """Through the form, as a person: / sends to the login first."""
        b.driver.get("http://127.0.0.1:%d/" % server.port)
        b.wait(lambda: b.driver.current_url.endswith("/login"), "the login page")
        b.find("#username").send_keys(name)
        b.find("#password").send_keys(password)
        b.find("#login").click()

    def logged_in(self, b, server, name="admin"):
        self.login(b, server, name)
        b.wait(lambda: b.driver.current_url == "http://127.0.0.1:%d/" % server.port and name in b.text("#who"),
               "the page of %s" % name)
        b.wait(lambda: b.find("#connection").get_attribute("data-state") == "open", "the live stream")

    def assertQuietConsole(self, b, allowed=()):
        """No error in the console (a refused script or style, a failed
        request, an exception), less those the test brings about itself."""
        errors = [e["message"] for e in b.log() if e["level"] == "SEVERE"]
        unexpected = [m for m in errors if not any(re.search(a, m) for a in allowed)]
        self.assertEqual(unexpected, [])


def send(text, port, source=None):
    """A report datagram, GBK as the controllers send it, to 127.0.0.1."""
    s = source or socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.sendto(text.encode("gbk"), ("127.0.0.1", port))
    finally:
        if source is None:
            s.close()


class LoginAndLogout(Case):
    def test_a_wrong_password_is_said_then_the_form_logs_in_and_logout_ends_it(self):
        s = self.server()
        b = self.browser()
        self.login(b, s, password="not the password")
        b.wait(lambda: b.find("#login-error").is_displayed(), "the error")
        self.assertEqual(b.text("#login-error"), "用户名或密码不对。")
        self.assertTrue(b.driver.current_url.endswith("/login"))
        self.assertEqual(b.text("#login"), "登录")
        b.screenshot("login")
        b.find("#password").clear()
        b.find("#password").send_keys(PASSWORD)
        b.find("#login").click()
        b.wait(lambda: "admin" in (b.text("#who") or ""), "the page")
        self.assertEqual(b.text("#who"), "admin（管理员）")
        b.find("#logout").click()
        b.wait(lambda: b.driver.current_url.endswith("/login"), "the login page after the logout")
        b.driver.get("http://127.0.0.1:%d/" % s.port)  # the session is over: back to the login
        b.wait(lambda: b.driver.current_url.endswith("/login"), "the login page")
        r = subprocess.run([*PROGRAM, "audit", "--journal", s.journal, "--format", "jsonl"], capture_output=True,
                           timeout=DEADLINE)
        self.assertEqual([json.loads(line)["action"] for line in r.stdout.decode().splitlines()], ["login", "logout"])
        self.assertQuietConsole(b, allowed=[r"/login - Failed to load resource: .* 401"])

    def test_the_page_speaks_english_when_the_browser_prefers_it(self):
        s = self.server()
        b = self.browser("en-US")
        self.login(b, s)
        self.assertEqual(b.text("label[for=username]"), "User name")
        b.wait(lambda: "admin" in (b.text("#who") or ""), "the page")
        self.assertEqual(b.text("#who"), "admin (admin)")
        self.assertEqual(b.js("return document.documentElement.lang"), "en")
        self.assertEqual([e.text for e in b.finds("#views button")], ["Live", "History", "Controllers",
                                                                       "Audit trail"])
        b.wait(lambda: b.text("#connection") == "Connected, live", "the live stream")
        b.screenshot("live-en")
        self.assertQuietConsole(b)


class Live(Case):
    def test_a_report_shows_within_a_second_and_as_text_only(self):
        controller, port = self.catcher()
        s = self.server("--allow-door-open", "front=127.0.0.1:%d" % port)
        b = self.browser()
        self.logged_in(b, s)
        for n in range(3):
            send("门已打开，时间：2026-12-17 08:0%d:00" % n, s.report_port, controller)
        b.wait(lambda: len(b.live_rows()) == 3, "the first reports")
        text = "门已打开，时间：2026-12-17 08:15:42"
        start = time.monotonic()
        send(text, s.report_port, controller)
        b.wait(lambda: b.live_rows()[0][2] == text, "the report in #live", seconds=1, step=0.01)
        self.assertLess(time.monotonic() - start, 1)
        self.assertEqual(b.live_rows()[0][1], "front · 127.0.0.1:%d" % port)

        # Texts that would be markup, or a replacement pattern, show as sent;
        # each adds its row (a tr and three td) and no other element.
        hostile = ["<img src=x onerror=document.body.dataset.hacked=1>",
                   "<script>document.body.dataset.hacked=1</script>", "&lt;b&gt; $& {0}"]
        before = b.js("return document.getElementsByTagName('*').length")
        for h in hostile:
            send(h, s.report_port)
        b.wait(lambda: [r[2] for r in b.live_rows()[:3]] == hostile[::-1], "the hostile reports")
        self.assertEqual(b.js("return document.getElementsByTagName('*').length"), before + 4 * len(hostile))
        self.assertEqual(b.finds("img"), [])
        self.assertIsNone(b.js("return document.body.dataset.hacked ?? null"))
        self.assertQuietConsole(b)

    def test_the_newest_200_rows_new_on_top(self):
        s = self.server()
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            for n in range(150):
                send("报告 %d" % n, s.report_port, u)
                if n % 50 == 49:
                    time.sleep(0.05)
        cookie = s.session()
        wait_until(lambda: len(s.request("GET", "/api/events?limit=1000", headers=cookie).json()["events"]) == 150,
                   what="150 rows")
        b = self.browser()
        self.logged_in(b, s)
        rows = b.live_rows()
        self.assertEqual([r[2] for r in rows], ["报告 %d" % n for n in range(149, -1, -1)])
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            for n in range(150, 260):
                send("报告 %d" % n, s.report_port, u)
                if n % 50 == 49:
                    time.sleep(0.05)
        b.wait(lambda: b.live_rows()[0][2] == "报告 259", "the last report")
        rows = b.live_rows()
        self.assertEqual(len(rows), 200)
        self.assertEqual([r[2] for r in rows], ["报告 %d" % n for n in range(259, 59, -1)])
        self.assertEqual([r[0] for r in rows], list(range(rows[0][0], rows[0][0] - 200, -1)))
        self.assertQuietConsole(b)

    def test_the_live_view_goes_on_over_a_restart_without_a_gap(self):
        port = free_tcp_port()
        s = self.server(port=port)
        b = self.browser()
        self.logged_in(b, s)
        send("一", s.report_port)
        b.wait(lambda: [r[2] for r in b.live_rows()] == ["一"], "the first report")
        s.stop()
        b.wait(lambda: b.find("#connection").get_attribute("data-state") == "reconnecting", "the lost connection")
        self.assertEqual(b.text("#connection"), "连接断开，正在重连…")
        b.screenshot("live-reconnecting")
        # What comes while the server is away another listener journals.
        listener = subprocess.Popen([*PROGRAM, "listen", "--port", str(s.report_port), "--journal", s.journal,
                                     "--count", "2"], stdout=subprocess.DEVNULL)
        self.addCleanup(listener.kill)
        wait_until(lambda: not udp_port_free(s.report_port), what="the listener")
        send("二", s.report_port)
        send("四", s.report_port)  # not 三: its first byte in GBK, 0xC8, marks a status datagram
        listener.wait(DEADLINE)
        s2 = Server(self.dir.name, port=port, users=())
        self.addCleanup(s2.stop)
        b.wait(lambda: b.find("#connection").get_attribute("data-state") == "open", "the stream again")
        send("五", s2.report_port)
        b.wait(lambda: len(b.live_rows()) == 4, "four rows")
        rows = b.live_rows()
        self.assertEqual([r[2] for r in rows], ["五", "四", "二", "一"])
        self.assertEqual([r[0] for r in rows], sorted({r[0] for r in rows}, reverse=True))
        self.assertQuietConsole(b, allowed=[r"/api/(live|session).* net::ERR_(CONNECTION_REFUSED|INCOMPLETE_CHUNKED"
                                            r"_ENCODING|CONNECTION_RESET|EMPTY_RESPONSE)"])


class Door(Case):
    def test_a_click_sends_the_36_bytes_and_the_audit_shows_it(self):
        front, front_port = self.catcher()
        other, other_port = self.catcher()
        s = self.server("--allow-door-open", "front=127.0.0.1:%d" % front_port, "--allow-door-open",
                        "127.0.0.1:%d" % other_port)
        # What the controllers said before the page was opened (journaled,
        # not new: not marked), as real ones word it.
        now = time.strftime("%Y-%m-%d %H:%M:%S")
        for text, source in [("门已打开，时间：" + now, front), ("刷卡开门 卡号 1234567890 张三", other),
                             ("门磁报警：后门未关", other), ("门已关闭", other), ("刷卡开门 卡号 2233445566 李四", front),
                             ("门已打开，时间：" + now, front), ("门已关闭", front)]:
            send(text, s.report_port, source)
        cookie = s.session()
        wait_until(lambda: len(s.request("GET", "/api/events", headers=cookie).json()["events"]) == 7, what="7 rows")
        b = self.browser()
        self.logged_in(b, s)
        self.assertEqual(len(b.live_rows()), 7)
        b.find('button[data-target="front"]').click()
        datagram, sender = front.recvfrom(100)
        self.assertEqual(datagram, OPEN_DOOR_FRAME)
        self.assertEqual(sender[0], "127.0.0.1")
        b.wait(lambda: b.text("#door-result") == "36", "36 in #door-result")
        self.assertIn("front", b.text("#door-note"))
        # The controller answers, as one does, from its port.
        send(time.strftime("门已打开，时间：%Y-%m-%d %H:%M:%S"), s.report_port, front)
        b.wait(lambda: len(b.live_rows()) == 8, "the controller's answer")
        self.assertEqual(b.live_rows()[0][1], "front · 127.0.0.1:%d" % front_port)
        b.screenshot("live-zh")
        b.find('button[data-target="127.0.0.1:%d"]' % other_port).click()
        self.assertEqual(other.recvfrom(100)[0], OPEN_DOOR_FRAME)
        b.wait(lambda: "127.0.0.1:%d" % other_port in b.text("#door-note"), "the second door-open")
        self.assertEqual(b.text("#door-result"), "36")

        b.find('#views button[data-view="audit"]').click()
        b.wait(lambda: len(b.finds("#audit tbody tr[data-id]")) == 4, "the audit rows")  # two logins, two door-opens
        top = [c.text for c in b.finds("#audit tbody tr:first-child td")]
        self.assertEqual(top[1:], ["web", "开门", "admin（已登录）", "127.0.0.1", "127.0.0.1:%d" % other_port,
                                   "已发送 36"])
        second = [c.text for c in b.finds("#audit tbody tr:nth-child(2) td")]
        self.assertEqual(second[5], "front · 127.0.0.1:%d" % front_port)
        b.screenshot("audit")
        self.assertQuietConsole(b)

    def test_a_viewers_buttons_are_disabled_and_send_nothing(self):
        front, port = self.catcher()
        s = self.server("--allow-door-open", "front=127.0.0.1:%d" % port)
        b = self.browser()
        self.logged_in(b, s, "guard")
        button = b.find('button[data-target="front"]')
        self.assertFalse(button.is_enabled())
        self.assertTrue(b.find("#door-viewer").is_displayed())
        self.assertFalse(b.find('#views button[data-view="audit"]').is_displayed())
        button.click()  # a disabled button takes no click
        front.settimeout(0.5)
        with self.assertRaises(socket.timeout):
            front.recvfrom(100)
        self.assertEqual(b.text("#door-result"), "")
        b.screenshot("viewer")
        self.assertQuietConsole(b)


class HistoryAndControllers(Case):
    def test_search_pages_and_the_csv_download(self):
        s = self.server()
        second, _ = self.catcher("127.0.0.2")
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            for n in range(130):
                send("报告 %d" % n, s.report_port, u)
                if n % 50 == 49:
                    time.sleep(0.05)
            for n in range(3):
                send("门已打开 %d" % n, s.report_port, second)
        cookie = s.session()
        wait_until(lambda: len(s.request("GET", "/api/events?limit=1000", headers=cookie).json()["events"]) == 133,
                   what="133 rows")
        b = self.browser()
        self.logged_in(b, s)
        b.find('#views button[data-view="history"]').click()
        history = "return [...document.querySelectorAll('#history tbody tr[data-id]')].map(r => r.cells[2].textContent)"
        b.wait(lambda: len(b.js(history)) == 100, "the first page")
        self.assertEqual(b.js(history)[:4], ["门已打开 2", "门已打开 1", "门已打开 0", "报告 129"])
        b.find("#history-older").click()
        b.wait(lambda: len(b.js(history)) == 33, "the second page")
        self.assertEqual(b.js(history)[-1], "报告 0")
        self.assertFalse(b.find("#history-older").is_enabled())
        b.find("#history-newer").click()
        b.wait(lambda: len(b.js(history)) == 100, "the first page again")

        for field, value, expected in [("#text", "门已打开", ["门已打开 2", "门已打开 1", "门已打开 0"]),
                                       ("#peer", "127.0.0.2", ["门已打开 2", "门已打开 1", "门已打开 0"]),
                                       ("#text", "报告 12", ["报告 129", "报告 128", "报告 127", "报告 126",
                                                            "报告 125", "报告 124", "报告 123", "报告 122",
                                                            "报告 121", "报告 120", "报告 12"])]:
            with self.subTest(field=field, value=value):
                for f in ["#text", "#peer", "#since", "#until"]:
                    b.find(f).clear()
                b.find(field).send_keys(value)
                b.find("#search").click()
                b.wait(lambda: b.js(history) == expected, "the rows found")
        b.find("#since").send_keys("yesterday")
        b.find("#search").click()
        b.wait(lambda: b.find("#history-error").is_displayed(), "the refusal")
        self.assertIn("since", b.text("#history-error"))
        b.find("#since").clear()
        b.find("#until").send_keys("2999-12-31")
        b.find("#text").clear()
        b.find("#text").send_keys("门已打开")
        b.find("#search").click()
        b.wait(lambda: len(b.js(history)) == 3, "the rows found")
        self.assertFalse(b.find("#history-error").is_displayed())
        b.screenshot("history")

        self.assertIn("text=%E9%97%A8", b.find("#export-jsonl").get_attribute("href"))
        b.find("#export-csv").click()
        csv = os.path.join(b.downloads, "events.csv")
        b.wait(lambda: os.path.exists(csv) and not any(f.endswith(".crdownload") for f in os.listdir(b.downloads)),
               "the download")
        r = subprocess.run([*PROGRAM, "events", "--journal", s.journal, "--text", "门已打开", "--until", "2999-12-31",
                            "--format", "csv"], capture_output=True, timeout=DEADLINE)
        with open(csv, "rb") as f:
            self.assertEqual(f.read(), r.stdout)
        self.assertEqual(r.stdout.count(b"\n"), 4)

        b.find('#views button[data-view="controllers"]').click()
        rows = "return [...document.querySelectorAll('#controllers tbody tr')].map(r => [...r.cells].map(c => c.textContent))"
        b.wait(lambda: len(b.js(rows)) == 2, "the controllers")
        by_address = {r[1].rsplit(":", 1)[0]: r for r in b.js(rows)}
        self.assertEqual(by_address["127.0.0.1"][4], "130")
        self.assertEqual(by_address["127.0.0.2"][4:], ["3", "门已打开 2"])
        b.screenshot("controllers")
        self.assertQuietConsole(b, allowed=[r"/api/events\?since=yesterday&.* 400 \(Bad Request\)"])


class Script(unittest.TestCase):
    def test_the_page_never_writes_html(self):
        """The script builds every node itself: none of the ways to put a
        text in as HTML is there to be given one."""
        with open(os.path.join(HERE, "..", "..", "web", "page", "app.js"), encoding="utf-8") as f:
            script = f.read()
        for way in ["innerHTML", "outerHTML", "insertAdjacentHTML", "document.write", "DOMParser",
                    "createContextualFragment", "eval(", "new Function"]:
            self.assertNotIn(way, script)


def missing():
    lacking = [p for p in (CHROMIUM, CHROMEDRIVER) if not os.access(p, os.X_OK)]
    if not SELENIUM:
        lacking.append("python3-selenium")
    return lacking


if __name__ == "__main__":
    command, _ = take_program(sys.argv)
    PROGRAM.extend(command)
    SCREENSHOTS = os.path.join(os.path.dirname(os.path.dirname(command[-1])), "page-screenshots")
    if sys.platform != "linux":
        print("skipped: the browser tests run on Linux only", file=sys.stderr)
        sys.exit(77)
    if missing():
        print("skipped: not installed: %s (scripts/deps.sh installs chromium, chromium-driver and "
              "python3-selenium)" % ", ".join(missing()), file=sys.stderr)
        sys.exit(77)
    shutil.rmtree(SCREENSHOTS, ignore_errors=True)
    unittest.main()
