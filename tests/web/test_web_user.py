#!/usr/bin/env python3
"""qm-tav-r8 web user ... run as a user runs it: passwords from standard
input and typed at a terminal (a pseudo-terminal of the test's own, without
echo), the users file's lines, modes and folders, and each refusal as one
line with its exit status. The hashes are checked with Python's own scrypt.

    test_web_user.py [--emulator RUNNER... --] PROGRAM [unittest arguments]

With --emulator (Wine for the Windows build) the program runs through it;
what is POSIX's (modes, the terminal, the XDG default path) is then left out.
"""
import hashlib
import hmac
import os
import pty
import select
import signal
import stat
import subprocess
import sys
import tempfile
import termios
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from programargs import take_program  # noqa: E402

PROGRAM = []
EMULATED = False
DEADLINE = 60  # seconds any one run of the program may take

GOOD = "correct horse battery"


def run(*args, stdin=b"", env=None):
    return subprocess.run([*PROGRAM, "web", "user", *args], input=stdin, capture_output=True, timeout=DEADLINE,
                          env=env)


def scrypt_matches(password, stored):
    """Whether stored (scrypt$N$r$p$SALT$KEY) is password's hash, by Python's scrypt."""
    scheme, n, r, p, salt, key = stored.split("$")
    assert scheme == "scrypt"
    derived = hashlib.scrypt(password.encode(), salt=bytes.fromhex(salt), n=int(n), r=int(r), p=int(p),
                             maxmem=512 << 20, dklen=len(key) // 2)
    return hmac.compare_digest(derived, bytes.fromhex(key))


class Case(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.users = os.path.join(self.dir.name, "web-users")
        # The default file goes into a folder of the test's own, never into
        # the user's own; one beside self.dir, which holds only the file.
        config = tempfile.TemporaryDirectory()
        self.addCleanup(config.cleanup)
        self.env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(config.name, "config"))

    def needs_posix(self):
        if EMULATED:
            self.skipTest("modes, terminals and the XDG default path are POSIX's")

    def ok(self, *args, stdin=b""):
        r = run(*args, "--users", self.users, stdin=stdin, env=self.env)
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        return r.stdout.decode()

    def refused(self, status, message, *args, stdin=b""):
        r = run(*args, "--users", self.users, stdin=stdin, env=self.env)
        self.assertEqual(r.returncode, status, r.stderr)
        self.assertEqual(r.stdout, b"")
        err = r.stderr.decode()
        self.assertRegex(err, r"\Aqm-tav-r8: [^\n]+\n\Z")
        self.assertIn(message, err)

    def lines(self):
        """The file's user lines as (name, role, hash)."""
        with open(self.users, encoding="utf-8") as f:
            return [tuple(line.rstrip("\n").split(":")) for line in f if not line.startswith("#")]

    def file_bytes(self):
        with open(self.users, "rb") as f:
            return f.read()

    def add(self, name, password=GOOD, *args):
        return self.ok("add", name, *args, stdin=(password + "\n").encode())


class Commands(Case):
    def test_add_from_standard_input(self):
        self.assertEqual(self.add("alice", GOOD, "--role", "admin"), "added alice (admin)\n")
        self.assertEqual(self.add("bob.the_2nd-B", "another password"), "added bob.the_2nd-B (viewer)\n")
        # The line's end is optional, a CR before it is not part of it.
        self.ok("add", "carol", stdin=b"carol's password")
        self.ok("add", "dave", stdin=b"dave's password\r\nmore lines\n")
        (alice, admin, alice_hash), bob, carol, dave = self.lines()
        self.assertEqual((alice, admin, bob[:2]), ("alice", "admin", ("bob.the_2nd-B", "viewer")))
        self.assertRegex(alice_hash, r"\Ascrypt\$16384\$12\$1\$[0-9a-f]{32}\$[0-9a-f]{64}\Z")
        self.assertTrue(scrypt_matches(GOOD, alice_hash))
        self.assertFalse(scrypt_matches(GOOD + "!", alice_hash))
        self.assertTrue(scrypt_matches("another password", bob[2]))
        self.assertTrue(scrypt_matches("carol's password", carol[2]))
        self.assertTrue(scrypt_matches("dave's password", dave[2]))
        # The same password twice: two salts, two hashes.
        self.add("erin", GOOD)
        self.assertNotEqual(self.lines()[-1][2], alice_hash)

    def test_list(self):
        self.add("zed", GOOD, "--role", "admin")
        self.add("amy")
        self.assertEqual(self.ok("list"), "zed  admin\namy  viewer\n")

    def test_passwd_role_remove(self):
        self.add("alice", GOOD, "--role", "admin")
        self.add("bob")
        before = self.lines()
        self.assertEqual(self.ok("passwd", "bob", stdin=b"a new password\n"), "changed the password of bob\n")
        after = self.lines()
        self.assertEqual(after[0], before[0])
        self.assertEqual(after[1][:2], ("bob", "viewer"))
        self.assertTrue(scrypt_matches("a new password", after[1][2]))
        self.assertEqual(self.ok("role", "bob", "admin"), "bob is admin now\n")
        self.assertEqual(self.ok("role", "bob", "admin"), "bob is admin already\n")
        self.assertEqual(self.lines()[1], ("bob", "admin", after[1][2]))
        self.assertEqual(self.ok("role", "alice", "viewer"), "alice is viewer now\n")
        self.assertEqual(self.ok("remove", "alice"), "removed alice\n")
        self.assertEqual(self.ok("list"), "bob  admin\n")
        self.assertEqual(os.listdir(self.dir.name), ["web-users"])  # nothing left beside it

    def test_refusals_change_nothing(self):
        self.add("alice")
        before = self.file_bytes()
        rows = [
            (2, "a password needs at least 10 characters (this one has 9)", ["add", "bob"], b"123456789\n"),
            (2, "a password needs at least 10 characters", ["passwd", "alice"], b"short\n"),
            (2, "no password given", ["add", "bob"], b""),
            (2, "no control characters", ["add", "bob"], b"correct\thorse\n"),
            (2, "more than 1024 bytes", ["add", "bob"], b"x" * 1025 + b"\n"),
            (2, "NAME: 'b@d' is not a user name: 1 to 64 ASCII letters, digits, '.', '_' or '-'", ["add", "b@d"],
             b"a good password\n"),
            (2, "is not a user name", ["add", "x" * 65], b"a good password\n"),
            (2, "is not a user name", ["add", "J\u00fcrgen"], b"a good password\n"),
            (2, "--role: 'root' is not a role: give admin or viewer", ["add", "bob", "--role", "root"], b""),
            (2, "ROLE: 'Admin' is not a role", ["role", "alice", "Admin"], b""),
            (2, "ROLE is required", ["role", "alice"], b""),
            (2, "NAME is required", ["remove"], b""),
            (2, "not expected: alice", ["list", "alice"], b""),
            (2, "--users: an empty path", ["list", "--users", ""], b""),
            (1, "there is a user 'alice' already", ["add", "alice"], b"another password\n"),
            (1, "no user 'bob'", ["passwd", "bob"], b"another password\n"),
            (1, "no user 'bob'", ["role", "bob", "admin"], b""),
            (1, "no user 'bob'", ["remove", "bob"], b""),
        ]
        for status, message, args, stdin in rows:
            with self.subTest(args=args):
                self.refused(status, message, *args, stdin=stdin)
                self.assertEqual(self.file_bytes(), before)
        self.assertEqual(sorted(os.listdir(self.dir.name)), ["web-users"])

    def test_groups_alone_are_bad_usage(self):
        for args, message in [(["web", "user"], "web user needs a subcommand: add, passwd, role, remove or list"),
                              (["web", "user", "bogus"], "bogus")]:
            with self.subTest(args=args):
                r = subprocess.run([*PROGRAM, *args], capture_output=True, timeout=DEADLINE)
                self.assertEqual(r.returncode, 2)
                self.assertRegex(r.stderr.decode(), r"\Aqm-tav-r8: [^\n]+\n\Z")
                self.assertIn(message, r.stderr.decode())

    def test_a_missing_or_broken_file(self):
        missing = os.path.join(self.dir.name, "none")
        for args in (["list"], ["passwd", "alice"], ["role", "alice", "admin"], ["remove", "alice"]):
            with self.subTest(args=args):
                r = run(*args, "--users", missing, stdin=b"a good password\n")
                self.assertEqual(r.returncode, 1)
                self.assertIn(missing + ": no users file there", r.stderr.decode())
        with open(self.users, "w", encoding="utf-8") as f:
            f.write("# mine\nalice:admin:scrypt$16384$12$1$00$00\n")
        before = self.file_bytes()
        self.refused(1, self.users + ":2: the password hash of 'alice' is no hash of ours", "list")
        self.refused(1, self.users + ":2:", "add", "bob", stdin=b"a good password\n")
        self.assertEqual(self.file_bytes(), before)


class Posix(Case):
    def setUp(self):
        super().setUp()
        self.needs_posix()

    def test_default_file_is_private_in_private_folders(self):
        config = self.env["XDG_CONFIG_HOME"]
        old = os.umask(0)  # the program's own modes, not a umask's
        try:
            r = run("add", "alice", stdin=b"a good password\n", env=self.env)
        finally:
            os.umask(old)
        self.assertEqual(r.returncode, 0, r.stderr)
        path = os.path.join(config, "qm-tav-r8", "web-users")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(path)).st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(os.stat(config).st_mode), 0o700)
        # A file someone opened to all comes back private when written.
        os.chmod(path, 0o644)
        self.assertEqual(run("role", "alice", "admin", env=self.env).returncode, 0)
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        self.assertEqual(os.listdir(os.path.dirname(path)), ["web-users"])
        r = run("list", env=self.env)
        self.assertEqual(r.stdout, b"alice  admin\n")
        r = run("add", "--help", env=self.env)
        self.assertIn(b"(default: " + path.encode() + b")", r.stdout)

    def test_written_by_rename(self):
        """A reader that holds the file sees the old one whole: the new one is
        another file, put in its place."""
        self.add("alice")
        with open(self.users, "rb") as held:
            before = os.fstat(held.fileno()).st_ino
            self.add("bob")
            self.assertEqual(held.read().count(b"\n"), 2)
        self.assertNotEqual(os.stat(self.users).st_ino, before)


class Terminal(Case):
    """The password typed twice at a terminal without echo."""

    def setUp(self):
        super().setUp()
        self.needs_posix()

    def typed(self, *args, answers):
        """Runs the program on a pseudo-terminal of its own, typing each answer
        after each prompt (None: Ctrl+C instead); returns (status, all the terminal showed, whether
        the echo was on again at the end)."""
        controller, terminal = pty.openpty()
        proc = subprocess.Popen([*PROGRAM, "web", "user", *args, "--users", self.users], stdin=terminal,
                                stdout=terminal, stderr=terminal, close_fds=True)
        shown = b""
        end = time.monotonic() + DEADLINE
        try:
            for prompt, answer in answers:
                while prompt not in shown:
                    self.assertLess(time.monotonic(), end, "no prompt %r; shown %r" % (prompt, shown))
                    if select.select([controller], [], [], 0.1)[0]:
                        shown += os.read(controller, 1024)
                # The echo goes off before the prompt shows.
                self.assertFalse(termios.tcgetattr(terminal)[3] & termios.ECHO, "the echo is on at %r" % prompt)
                if answer is None:
                    proc.send_signal(signal.SIGINT)  # Ctrl+C
                else:
                    os.write(controller, answer)
            status = proc.wait(DEADLINE)
            echo_back = bool(termios.tcgetattr(terminal)[3] & termios.ECHO)
            while select.select([controller], [], [], 0.2)[0]:
                try:
                    chunk = os.read(controller, 1024)
                except OSError:
                    break
                if not chunk:
                    break
                shown += chunk
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            os.close(controller)
            os.close(terminal)
        return status, shown, echo_back

    def test_typed_at_a_terminal(self):
        self.add("dave")
        rows = [  # what is typed after each prompt (None: Ctrl+C), the status, what it shows
            (["add", "carol"], [(b"New password for carol: ", b"typed password 1\n"),
                                (b"The same again: ", b"typed password 1\n")], 0, b"added carol (viewer)"),
            (["passwd", "dave"], [(b"New password for dave: ", b"typed password 2\n"),
                                  (b"The same again: ", b"typed password 3\n")],
             2, b"qm-tav-r8: the two passwords differ: nothing changed"),
            # Refused before it is asked for again.
            (["add", "erin"], [(b"New password for erin: ", b"typed\n")], 2, b"at least 10 characters"),
            (["add", "erin"], [(b"New password for erin: ", None)], -signal.SIGINT, b""),
        ]
        for args, answers, status, message in rows:
            with self.subTest(args=args, status=status):
                before = self.file_bytes()
                got, shown, echo_back = self.typed(*args, answers=answers)
                self.assertEqual(got, status, shown)
                self.assertIn(message, shown)
                self.assertNotIn(b"typed", shown)
                if len(answers) == 1:
                    self.assertNotIn(b"The same again", shown)
                self.assertTrue(echo_back, "the echo stays off")
                if status != 0:
                    self.assertEqual(self.file_bytes(), before)
        self.assertEqual([line[0] for line in self.lines()], ["dave", "carol"])
        self.assertTrue(scrypt_matches("typed password 1", self.lines()[1][2]))


if __name__ == "__main__":
    command, EMULATED = take_program(sys.argv)
    PROGRAM.extend(command)
    DEADLINE = 120 if EMULATED else 60
    unittest.main()
