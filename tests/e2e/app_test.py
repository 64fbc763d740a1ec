"""The desktop program against the whole system: tessolink-app's window as the program builds it (the
shell, the screens, the socket backend, the settings file; testing/app-driver), run offscreen as a
local user of the socket group inside the client namespace and driven through its own widgets with
Qt's test input, against tessolinkd, the management-server double and a wireguard-go gateway. A first
start from nothing: the terms, the domain, a wrong password, the sign-in, Connect, the privacy
notice, "Connected" with the gateway and its traffic, Disconnect, sign-out; then the sign-in again
(which rotates the device key; the server hands the new one to the gateway) and a second connect.
Run by ctest (labels e2e, netns); needs root."""

import json
import os
import re
import select
import shutil
import signal
import stat
import subprocess
import sys
import time
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "testing", "world"))
import world as W  # noqa: E402

DRIVER = f"{os.path.abspath(W.BUILD)}/testing/app-driver/tl-app-driver"

USERS = [W.TestUser(66001, "alice", "alice-pw-" + os.urandom(4).hex(), "wg", "10.77.0.2")]
# A byte count of the gateway rows above zero, and one of at least a kilobyte.
SOME_BYTES = r"[1-9]\d* B|\d+\.\d (KB|MB|GB)"
KILOBYTES = r"\d+\.\d (KB|MB|GB)"


def text(t):
    """A condition: some visible text reads exactly t."""
    return re.escape(t)


def named(name, pattern=None):
    """A condition: the visible widget of that object name (reading the pattern when given)."""
    return {"name": name} if pattern is None else {"name": name, "text": pattern}


def focused(**what):
    """A condition: the widget with the keyboard focus is this one (text=pattern, placeholder=...)."""
    return {"focus": True, **what}


class AppDriver:
    """tl-app-driver as a local user in the client namespace; one command at a time."""

    def __init__(self, w, user, home):
        self.log_path = f"{w.dir}/app-driver-{user.name}.log"
        env = {"HOME": home, "XDG_RUNTIME_DIR": f"{home}/run", "QT_QPA_PLATFORM": "offscreen",
               "LANG": "C.UTF-8", "PATH": "/usr/bin:/bin", **W.sanitizer_env()}
        with open(self.log_path, "ab") as log:
            self.p = subprocess.Popen(w.ns_user_argv(user, [DRIVER, "--socket", w.socket]), stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, stderr=log, env=env, start_new_session=True)
        self.buf = b""
        self.last = None

    def log(self):
        return W.read_file(self.log_path, "")

    def send(self, *cmd, timeout):
        """Sends one command and returns its reply; a program that stops answering fails the test."""
        self.p.stdin.write(json.dumps(list(cmd)).encode() + b"\n")
        self.p.stdin.flush()
        deadline = time.monotonic() + timeout + 30
        while b"\n" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"tl-app-driver did not answer {cmd!r}; its log:\n{self.log()}")
            r, _, _ = select.select([self.p.stdout], [], [], left)
            if r:
                chunk = os.read(self.p.stdout.fileno(), 65536)
                if not chunk:
                    raise AssertionError(f"tl-app-driver ended ({self.p.wait()}) at {cmd!r}; its log:\n{self.log()}")
                self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        self.last = json.loads(line)
        return self.last

    def do(self, *cmd, timeout=60):
        reply = self.send(*cmd, timeout=timeout)
        if not reply["ok"]:
            raise AssertionError(f"{cmd!r}: {reply['error']}\n  the window shows {reply['texts']}\n"
                                 f"  named {reply['named']}\n  focus {reply['focus']}")
        return reply

    def wait(self, *conds, timeout=60):
        return self.do("wait", list(conds), timeout, timeout=timeout)

    def gone(self, *conds, timeout=60):
        return self.do("gone", list(conds), timeout, timeout=timeout)

    def click(self, cond, timeout=30):
        return self.do("click", cond, timeout, timeout=timeout)

    def type(self, placeholder, t):
        return self.do("type", placeholder, t)

    def keys(self, t):
        return self.do("keys", t)

    def key(self, name):
        return self.do("key", name)

    def close(self):
        reply = self.send("close", timeout=30)
        status = self.p.wait(timeout=30)
        return reply, status

    def kill(self):
        if self.p.poll() is None:
            os.killpg(self.p.pid, signal.SIGKILL)
            self.p.wait()
        for f in (self.p.stdin, self.p.stdout):
            f.close()


class DesktopProgramEndToEnd(W.WorldTestCase):
    USERS = USERS
    GATEWAYS = ("wg",)

    @classmethod
    def setUpClass(cls):
        if not os.access(DRIVER, os.X_OK):
            raise unittest.SkipTest(f"{DRIVER} is not built")
        super().setUpClass()

    def setUp(self):
        super().setUp()
        self.w.start_daemon()
        self.alice = self.w.users["alice"]
        # A home of the user's own: the settings file goes there, as it would on a desktop.
        self.home = f"{self.w.dir}/home-{self.alice.name}-{os.urandom(3).hex()}"
        for d in (self.home, f"{self.home}/run"):
            os.mkdir(d, 0o700)
            os.chown(d, self.alice.uid, self.alice.gid)
        self.app = AppDriver(self.w, self.alice, self.home)

    def tearDown(self):
        self.app.kill()
        app_log = self.app.log()
        self.assertNotRegex(app_log, W.SANITIZER_REPORT, "a sanitizer reported a fault in the desktop program")
        self.assertNotIn(self.alice.password, app_log)
        self.assertNotRegex(self.w.daemon.full_log() if self.w.daemon else "", W.SANITIZER_REPORT,
                            "a sanitizer reported a fault in the daemon")
        shutil.rmtree(self.home, ignore_errors=True)

    # ---- helpers -----------------------------------------------------------------------------
    def public_key(self):
        return self.w.user_public_key(self.alice)

    def gateway_peers(self):
        """The wg gateway's peers: public key -> latest handshake (0: none yet)."""
        return {f[0]: int(f[4]) for f in (l.split("\t") for l in self.w.gateway_show("wg").splitlines()[1:])}

    def gateway_requests(self):
        return [json.loads(r["body"]) for r in self.w.control("GET", "requests")["requests"]
                if r["path"] == "/api/vpn/mobile/optimal-connect-user-gateways/"]

    def connected(self, first):
        """Connect, the privacy notice on the first time only, then "Connected" with the gateway and
        traffic that grows with a ping through the tunnel."""
        app = self.app
        app.click(named("vpnConnectButton", text("Connect")))
        if first:
            app.wait(text("Privacy Information"), text("Ok"))
            app.click(text("Ok"))
            app.gone(text("Privacy Information"))
        app.wait(named("vpnStatusLine", text("Connected")), named("vpnPill", text("VPN:Connected")),
                 named("shellChip", text("VPN:Connected")), named("vpnGatewayLine", text("wg gateway")),
                 named("vpnRowName", text("wg gateway")), named("vpnRowRx", SOME_BYTES),
                 named("vpnRowTx", SOME_BYTES), named("vpnConnectButton", text("Disconnect")))
        # No notice on a later connect: "Connected" came without anyone confirming one.
        self.assertNotIn("Privacy Information", app.last["texts"])
        p = self.w.ns_run("ping", "-c", "5", "-i", "0.2", "-s", "1200", "-W", "2", self.w.gateway_inner("wg"))
        self.assertEqual(p.returncode, 0, f"no ping through the tunnel:\n{p.stdout}{p.stderr}")
        app.wait(named("vpnRowRx", KILOBYTES), named("vpnRowTx", KILOBYTES))
        # The gateway took this device key from the server, and shook hands with it.
        key = self.public_key()
        self.assertGreater(self.gateway_peers().get(key, 0), 0, self.w.gateway_show("wg"))
        self.assertEqual(self.gateway_requests()[-1]["device_public_key"], key)
        return key

    def disconnected(self):
        app = self.app
        app.click(named("vpnConnectButton", text("Disconnect")))
        app.wait(named("vpnStatusLine", text("Not Connected")), named("vpnPill", text("VPN:Disconnected")),
                 named("vpnConnectButton", text("Connect")))
        self.assertNotIn(" tl0:", self.w.client_links())

    # ---- the test ------------------------------------------------------------------------------
    def test_first_start_to_second_connect_after_signing_out(self):
        app, alice, w = self.app, self.alice, self.w

        # Nothing remembered yet: the terms come first, with the focus on the first box.
        app.wait(text("Term & Conditions"), text("Agree"), focused(text=text("Privacy Policy")), timeout=90)
        self.assertEqual(app.last["focus"].get("class"), "QCheckBox")
        app.click(text("Agree"))
        app.wait(text("Please accept Terms and Condition"))
        app.click(text("Privacy Policy"))
        app.click(text("Term & Conditions"))
        app.gone(text("Please accept Terms and Condition"))
        app.click(text("Agree"))

        # The domain, typed where the focus is and sent with Enter.
        app.wait(text("Domain Name"), text("Next"), focused(name="domainEntry"))
        app.keys(w.domain)
        app.key("Return")

        # The sign-in page names the server; Enter moves from the user name to the password.
        app.wait(text("Sign In"), text(f"Server: {w.domain}"), text("Sign in"), focused(placeholder="User Name"))
        app.keys(alice.name)
        app.key("Return")
        app.wait(focused(placeholder="Password"))
        app.keys("not-" + alice.password)
        app.key("Return")
        # The daemon's answer, and back in the emptied password entry for the retry.
        app.wait(text("Incorrect username or password."), focused(placeholder="Password"))
        app.keys(alice.password)
        app.key("Return")

        # Signed in: the VPN tab, disconnected.
        app.wait(named("vpnConnectButton", text("Connect")), named("vpnStatusLine", text("Not Connected")),
                 named("shellChip", text("VPN:Disconnected")), text("Settings"))
        self.assertNotIn("Incorrect username or password.", app.last["texts"])
        first_key = self.connected(first=True)
        self.disconnected()

        # Sign-out from the settings tab, confirmed; the session ends at the server too.
        app.click(text("Settings"))
        app.click(text("SignOut"))
        app.wait(text("SignOut confirmation"), text("Are you sure you want to SignOut?"))
        app.click(text("OK"))
        app.wait(text("Sign In"), text(f"Server: {w.domain}"), text("Sign in"))
        srv = [u for u in w.control("GET", "state")["users"] if u["username"] == alice.name][0]
        self.assertEqual(srv["sessions"], [])

        # The sign-in again (no terms: they are remembered) rotates the device key; the server
        # hands the new key to the gateway at the next connect, which replaces the old one there.
        app.type("User Name", alice.name)
        app.type("Password", alice.password)
        app.click(text("Sign in"))
        app.wait(named("vpnConnectButton", text("Connect")), named("vpnStatusLine", text("Not Connected")))
        second_key = self.connected(first=False)
        self.assertNotEqual(second_key, first_key)
        self.assertNotIn(first_key, self.gateway_peers())
        self.disconnected()

        reply, status = app.close()
        self.assertTrue(reply["ok"], reply)
        self.assertEqual(status, 0, app.log())

        # What the program remembered for the next start, in the user's own settings file.
        path = f"{self.home}/.config/tessolink/app.json"
        st = os.stat(path)
        self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (alice.uid, 0o600))
        saved = json.loads(W.read_file(path))
        self.assertEqual((saved.get("last_domain"), saved.get("terms_accepted"), saved.get("privacy_notice_shown")),
                         (w.domain, True, True))


if __name__ == "__main__":
    W.main()
