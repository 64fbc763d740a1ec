"""The browser sign-in of the command-line client, whole: tl-cli-sso (the real client with its
sign-in pointed at the stand-in identity provider of testing/idp, started inside it) run as a
local user, the stand-in browser started as xdg-open, the loopback callback, the token request
over HTTPS, then "login-sso" to tessolinkd in a network namespace and the management-server
double, which accepts the ID token by its subject. Run by ctest (labels e2e, netns); needs root."""

import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "testing", "world"))
import world as W  # noqa: E402

CLI_SSO = f"{os.path.abspath(W.BUILD)}/testing/cli-sso/tl-cli-sso"
FAKE_BROWSER = f"{os.path.abspath(W.BUILD)}/testing/idp/tl-fake-browser"

USERS = W.default_users(65000)
LOGIN_PATH = {"google": "/api/users/gsuite/login/", "entra": "/api/users/entra/login/"}


def jwt_payload(token):
    part = token.split(".")[1]
    return json.loads(base64.urlsafe_b64decode(part + "=" * (-len(part) % 4)))


class BrowserSignInEndToEnd(W.WorldTestCase):
    USERS = USERS
    GATEWAYS = ("wg",)

    @classmethod
    def setUpClass(cls):
        for path in (CLI_SSO, FAKE_BROWSER):
            if not os.access(path, os.X_OK):
                raise unittest.SkipTest(f"{path} is not built")
        super().setUpClass()
        # xdg-open is the stand-in browser, first on the client's PATH.
        cls.tmp = tempfile.mkdtemp(prefix="tl-sso-e2e-")
        os.chmod(cls.tmp, 0o755)
        cls.bindir = os.path.join(cls.tmp, "bin")
        os.mkdir(cls.bindir)
        os.chmod(cls.bindir, 0o755)
        os.symlink(FAKE_BROWSER, os.path.join(cls.bindir, "xdg-open"))

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        super().setUp()
        self.w.start_daemon()
        self.tokens = []

    def tearDown(self):
        log = self.w.daemon.full_log() if self.w.daemon else ""
        self.assertNotRegex(log, W.SANITIZER_REPORT, "a sanitizer reported a fault in the daemon")
        for token in self.tokens:
            self.assertNotIn(token, log, "the daemon logged an ID token")
            # Not a part of it either (the signature is the secret-looking part).
            self.assertNotIn(token.split(".")[2], log)

    # ---- helpers -----------------------------------------------------------------------------
    def user_dir(self, user):
        d = os.path.join(self.tmp, f"{user.name}-{len(self.tokens)}-{os.urandom(3).hex()}")
        os.mkdir(d, 0o700)
        os.chown(d, user.uid, user.gid)
        return d

    def sign_in(self, user, provider, subject):
        """tl-cli-sso ... login --sso provider as the user; (status, stdout, stderr, browser log,
        token or None)."""
        d = self.user_dir(user)
        token_file, browser_log = f"{d}/id-token", f"{d}/browser.log"
        argv = [CLI_SSO, "--sub", subject, "--token-file", token_file, "--",
                "--socket", self.w.socket, "login", "--domain", self.w.domain, "--sso", provider]
        env = {"PATH": f"{self.bindir}:/usr/bin:/bin", "LANG": "C.UTF-8", "HOME": "/nonexistent",
               "TMPDIR": d, "TL_FAKE_BROWSER_LOG": browser_log, **W.sanitizer_env()}
        p = subprocess.run(argv, capture_output=True, text=True, timeout=60, env=env, stdin=subprocess.DEVNULL,
                           **self.w.as_user(user))
        self.assertNotRegex(p.stderr, W.SANITIZER_REPORT, "a sanitizer reported a fault in tl-cli-sso")
        token = W.read_file(token_file)
        if token:
            self.tokens.append(token)
        # The stand-in's CA and keys went with it.
        self.assertEqual(sorted(os.listdir(d)), sorted(n for n in ("id-token", "browser.log")
                                                       if os.path.exists(f"{d}/{n}")))
        return p.returncode, p.stdout, p.stderr, W.read_file(browser_log, ""), token

    def tl(self, user, *args, expect=0):
        status, out, err = self.w.cli(user, *args)
        self.assertEqual(status, expect, f"tessolink {' '.join(args)}: stdout {out!r} stderr {err!r}")
        return out, err

    def session(self, user):
        return json.loads(self.tl(user, "whoami", "--json")[0])

    def assert_browser_round(self, err, browser):
        """The URL notice came before the wait, the browser reached the provider and the callback."""
        self.assertRegex(err, r"^Open this URL if the browser does not open:\n\n  https://127\.0\.0\.1:\d+/\S*"
                              r"authorize\?\S+\n\nWaiting for the browser \(up to 2 minutes; Ctrl-C cancels\)\.\.\.\n")
        self.assertNotIn("could not start a browser", err)
        self.assertRegex(browser, r"(?m)^authorize 302$")
        self.assertRegex(browser, r"(?m)^callback 200 \d+$")

    # ---- tests -----------------------------------------------------------------------------------
    def test_both_providers_then_connect_down_logout(self):
        alice = self.u["alice"]
        for provider in ("google", "entra"):
            with self.subTest(provider=provider):
                status, out, err, browser, token = self.sign_in(alice, provider, f"alice-{provider}")
                self.assertEqual(status, 0, f"stdout {out!r} stderr {err!r} browser {browser!r}")
                self.assertEqual(out, "signed in as alice\n")
                self.assert_browser_round(err, browser)
                if provider == "entra":
                    self.assertRegex(err, r"https://127\.0\.0\.1:\d+/tl-cli-sso-tenant/\S*authorize\?")

                # The ID token of this sign-in is what went to the server, at this provider's endpoint.
                self.assertEqual(jwt_payload(token)["sub"], f"alice-{provider}")
                sent = [q for q in self.w.control("GET", "requests")["requests"] if q["path"] == LOGIN_PATH[provider]]
                self.assertTrue(sent, "no sign-in request reached the server")
                body = json.loads(sent[-1]["body"])
                self.assertEqual(body["token_id" if provider == "google" else "id_token"], token)

                s = self.session(alice)
                self.assertEqual((s["signed_in"], s["username"], s["domain"], s.get("provider")),
                                 (True, "alice", self.w.domain, provider))
                self.assertEqual(self.tl(alice, "whoami")[0], f"signed in as alice on {self.w.domain}\n")

                self.assertEqual(self.tl(alice, "connect")[0], "VPN connected\n")
                W.wait_for(lambda: (lambda st: st["state"] == "STARTED" and st["health"] == "HEALTHY"
                                    and (st.get("peers") or [{}])[0].get("last_handshake"))(
                               json.loads(self.tl(alice, "status", "--json")[0])),
                           20, "a healthy tunnel after the browser sign-in", interval=0.3)
                self.assertEqual(self.w.ping(self.w.gateway_inner("wg")).returncode, 0)

                self.assertEqual(self.tl(alice, "down")[0], "VPN stopped\n")
                self.assertEqual(json.loads(self.tl(alice, "status", "--json")[0])["state"], "STOPPED")
                self.assertEqual(self.tl(alice, "logout")[0], "signed out\n")
                self.assertFalse(self.session(alice)["signed_in"])

    def test_accounts_the_server_does_not_take(self):
        u = self.u
        cases = [
            # user, provider, subject, error line, status
            (u["erin"], "entra", "erin-entra", "tessolink: the server did not accept this account\n", 1),
            (u["erin"], "google", "erin-google", "tessolink: the server did not accept this account\n", 1),
            (u["bob"], "google", "nobody-" + os.urandom(3).hex(),
             "tessolink: the server did not accept this account\n", 1),
            (u["dave"], "entra", "dave-entra", "tessolink: the server requires a password change for this "
                                               "account: sign in with your password\n", 1),
        ]
        for user, provider, subject, error, code in cases:
            with self.subTest(user=user.name, provider=provider, subject=subject):
                status, out, err, browser, token = self.sign_in(user, provider, subject)
                self.assertEqual(status, code, f"stdout {out!r} stderr {err!r}")
                self.assertEqual(out, "")
                # The browser part went through; the refusal is the server's.
                self.assert_browser_round(err, browser)
                self.assertTrue(err.endswith("...\n" + error), err)
                self.assertEqual(jwt_payload(token)["sub"], subject)
                self.assertFalse(self.session(user)["signed_in"])
                _, cerr = self.tl(user, "connect", expect=1)
                self.assertEqual(cerr, 'tessolink: not signed in: run "tessolink login"\n')


if __name__ == "__main__":
    W.main()
