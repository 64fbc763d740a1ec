"""tessolinkd end to end: the real daemon in a network namespace, driven over its socket with raw
protocol lines by processes of other user ids, against a wireguard-go gateway and the
management-server double. Run by ctest (label netns); needs root. TL_BUILD_DIR names the build."""

import json
import os
import re
import signal
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "testing", "world"))
import world as W  # noqa: E402

USERS = W.default_users(62000)


def messages(log):
    """The messages of the daemon's log lines, each checked for the "tessolinkd: date time " prefix."""
    out = []
    for line in log.splitlines():
        m = re.fullmatch(r"tessolinkd: \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)", line)
        if not m:
            raise AssertionError(f"not a log line: {line!r}")
        out.append(m.group(1))
    return out


class DaemonEndToEnd(W.WorldTestCase):
    USERS = USERS
    GATEWAYS = ("wg",)

    def setUp(self):
        super().setUp()
        self.secrets = set()
        for u in USERS:
            self.secrets |= {u.password, W.sha512_hex(u.password)}
        self.secrets.add(self.w.gw_keys["wg"][0])

    def tearDown(self):
        # Whatever happened, the daemon's log must not hold a secret this test used.
        self.collect_secrets()
        text = W.read_file(self.w.daemon_log, "")
        self.assertNotRegex(text, W.SANITIZER_REPORT, "a sanitizer reported a fault in the daemon")
        for s in self.secrets:
            if s:
                self.assertNotIn(s, text, "a secret reached the daemon's log")

    # ---- helpers -----------------------------------------------------------------------------
    def collect_secrets(self):
        """Tokens the double issued and every device private key on disk (base64 and hex)."""
        with_state = self.w.control("GET", "state")
        for user in with_state["users"]:
            for sess in user["sessions"]:
                self.secrets |= {sess["auth_token"], sess["refresh_token"]}
        users_dir = f"{self.w.state_dir}/users"
        if os.path.isdir(users_dir):
            for uid in os.listdir(users_dir):
                p = f"{users_dir}/{uid}/private.key"
                if os.path.exists(p):
                    b64 = W.read_file(p).strip()
                    self.secrets |= {b64, W.b64_to_hex(b64), W.b64_to_hex(b64).upper()}

    def login(self, user):
        r = self.w.call(user, "login", {"domain": self.w.domain, "username": user.name, "password": user.password})
        self.assertTrue(r["ok"], r)
        self.assertEqual(r["data"], {"username": user.name, "reset_required": False})
        srv = [u for u in self.w.control("GET", "state")["users"] if u["username"] == user.name][0]
        self.assertEqual(srv["password_sha512"], W.sha512_hex(user.password))
        self.assertTrue(srv["sessions"], "the server holds no session after the sign-in")
        self.collect_secrets()

    def connect(self, user):
        r = self.w.call(user, "connect")
        self.assertTrue(r["ok"], r)
        self.assertEqual(r["status"]["owner"], "you")
        self.assertIn(r["status"]["state"], ("STARTING", "STARTED"))
        self.collect_secrets()
        return r

    def wait_healthy(self, user, timeout=20):
        def healthy():
            st = self.w.call(user, "status")["status"]
            peers = st.get("peers") or []
            ok = (st["state"] == "STARTED" and st["health"] == "HEALTHY" and peers
                  and peers[0].get("last_handshake") and peers[0]["rx_bytes"] > 0)
            return st if ok else None
        return W.wait_for(healthy, timeout, f"a healthy tunnel for {user.name}", interval=0.3)

    def state_file(self, *parts):
        return W.read_file(os.path.join(self.w.state_dir, *parts))

    def assert_tunnel_gone(self, gw_addr="10.91.1.1"):
        links = self.w.client_links()
        self.assertNotIn(" tl0:", links)
        routes = self.w.client_routes()
        self.assertNotIn("10.77.0.0/24", routes)
        self.assertNotRegex(routes, rf"(?m)^{gw_addr} ")

    def assert_tunnel_up(self, gw_addr="10.91.1.1"):
        self.assertIn(" tl0:", self.w.client_links())
        routes = self.w.client_routes()
        self.assertIn("10.77.0.0/24 dev tl0", routes)
        self.assertRegex(routes, rf"(?m)^{gw_addr} dev vc")
        self.assertEqual(self.w.ping("10.77.0.1").returncode, 0, "no ping through the tunnel")

    # ---- tests -----------------------------------------------------------------------------------
    def test_session_tunnel_and_ownership_across_users(self):
        alice, bob = self.u["alice"], self.u["bob"]
        self.w.start_daemon()

        # Only root and the socket group get in; the socket is the group's, mode 0660.
        st = os.stat(self.w.socket)
        self.assertEqual((st.st_mode & 0o777, st.st_gid), (0o660, self.w.group_gid))
        with self.assertRaisesRegex(W.WorldError, "Permission denied"):
            self.w.call(alice, "status", in_group=False)

        self.assertEqual(self.w.call(alice, "session")["data"]["signed_in"], False)
        self.login(alice)
        sess = self.w.call(alice, "session")["data"]
        self.assertEqual((sess["signed_in"], sess["username"], sess["domain"]), (True, "alice", self.w.domain))
        # Sessions are per caller: bob is not signed in by alice's sign-in.
        self.assertFalse(self.w.call(bob, "session")["data"]["signed_in"])
        self.assertEqual(self.w.call(bob, "connect")["error"], "login_required")

        self.connect(alice)
        st = self.wait_healthy(alice)
        gw_pub = self.w.gw_keys["wg"][1]
        self.assertEqual(st["peers"][0]["public_key_hex"], W.b64_to_hex(gw_pub))
        self.assertGreater(st["peers"][0]["tx_bytes"], 0)
        self.assertEqual(st["my_public_key"], self.w.user_public_key(alice))
        self.assertEqual(st["device_ip"], "10.77.0.2")
        self.assertEqual([(g["name"], g["server_public_key"], g["server_uri"]) for g in st["gateways"]],
                         [("wg gateway", gw_pub, "10.91.1.1:51820")])
        self.assertEqual(self.state_file("owner"), f"{alice.uid}\n")
        self.assert_tunnel_up()
        # The gateway saw the handshake from the device key the daemon registered.
        self.assertIn(self.w.user_public_key(alice), self.w.gateway_show("wg"))
        registered = [u for u in self.w.control("GET", "state")["users"] if u["username"] == "alice"][0]
        self.assertEqual(registered["devices"][0]["device_public_key"], self.w.user_public_key(alice))
        # DNS of the reply went to the tunnel link as the default DNS route.
        calls = self.w.resolvectl_calls()
        self.assertIn('"dns" "tl0" "10.77.0.1"', calls)
        self.assertIn('"domain" "tl0" "~."', calls)

        # Another user sees only that the VPN is in use, and can neither start nor stop it.
        self.login(bob)
        other = self.w.call(bob, "status")["status"]
        self.assertEqual(other, {"state": "STARTED", "health": "HEALTHY", "peers": [], "owner": "other",
                                 "gateways": []})
        r = self.w.call(bob, "connect")
        self.assertEqual((r["ok"], r["error"]), (False, "in_use_by_other_user"))
        self.assertEqual(self.w.call(bob, "up")["error"], "in_use_by_other_user")
        r = self.w.call(bob, "down")
        self.assertEqual((r["ok"], r["error"]), (False, "not_owner"))
        self.assertEqual(self.w.call(alice, "status")["status"]["state"], "STARTED")
        self.assertEqual(self.state_file("owner"), f"{alice.uid}\n")

        r = self.w.call(alice, "down")
        self.assertTrue(r["ok"], r)
        self.assertEqual((r["status"]["state"], r["status"]["owner"]), ("STOPPED", "none"))
        self.assertIsNone(self.state_file("owner"))
        self.assertEqual(self.state_file("users", str(alice.uid), "desired"), "down\n")
        self.assert_tunnel_gone()

        # With the tunnel down, bob may start his own; root may stop a tunnel it did not start.
        self.connect(bob)
        self.wait_healthy(bob)
        self.assertEqual(self.state_file("owner"), f"{bob.uid}\n")
        r = self.w.call(None, "down")
        self.assertTrue(r["ok"], r)
        self.assertIsNone(self.state_file("owner"))
        self.assert_tunnel_gone()

        # Sign-out forgets the session here and ends it at the server.
        r = self.w.call(alice, "logout")
        self.assertTrue(r["ok"], r)
        self.assertFalse(self.w.call(alice, "session")["data"]["signed_in"])
        self.assertEqual(self.w.call(alice, "connect")["error"], "login_required")
        alice_srv = [u for u in self.w.control("GET", "state")["users"] if u["username"] == "alice"][0]
        self.assertEqual(alice_srv["sessions"], [])
        self.assertEqual(self.w.call(bob, "logout")["ok"], True)

    def test_browser_sign_in_token_reaches_the_server_once_and_is_not_kept(self):
        alice, dave, erin = self.u["alice"], self.u["dave"], self.u["erin"]
        self.w.start_daemon()
        cases = [
            # user, provider, subject, ok, error
            (alice, "google", "alice-google", True, None),
            (erin, "entra", "erin-entra", False, "the server did not accept this account"),
            (dave, "google", "dave-google",
             False, "the server requires a password change for this account: sign in with your password"),
            (self.u["bob"], "google", "nobody", False, "the server did not accept this account"),
        ]
        for user, provider, subject, ok, error in cases:
            with self.subTest(user=user.name):
                token = W.id_token(subject)
                self.secrets.add(token)
                r = self.w.call(user, "login-sso", {"domain": self.w.domain, "provider": provider, "id_token": token})
                self.assertEqual((r["ok"], r.get("error")), (ok, error), r)
                sess = self.w.call(user, "session")["data"]
                self.assertEqual(sess["signed_in"], ok)
                if ok:
                    self.assertEqual((sess["username"], sess.get("provider")), (user.name, provider))
                # Only the checked token went to the server, at that provider's endpoint.
                sent = [q for q in self.w.control("GET", "requests")["requests"]
                        if q["path"] == f"/api/users/{'gsuite' if provider == 'google' else 'entra'}/login/"]
                self.assertEqual(json.loads(sent[-1]["body"])["token_id" if provider == "google" else "id_token"],
                                 token)
                # The token is forwarded, never stored.
                for root, _, files in os.walk(self.w.state_dir):
                    for f in files:
                        self.assertNotIn(token, W.read_file(os.path.join(root, f), ""), f)
        r = self.w.call(alice, "login-sso", {"domain": self.w.domain, "provider": "google", "id_token": "not-a-jwt"})
        self.assertEqual(r["error"], "invalid id token")
        r = self.w.call(alice, "login-sso", {"domain": self.w.domain, "provider": "github", "id_token": "a.b.c"})
        self.assertEqual(r["error"], "unknown sign-in provider")

    def test_logout_by_owner_stops_the_tunnel(self):
        alice = self.u["alice"]
        self.w.start_daemon()
        self.login(alice)
        self.connect(alice)
        self.wait_healthy(alice)
        r = self.w.call(alice, "logout")
        self.assertTrue(r["ok"], r)
        self.assertEqual(r["status"]["state"], "STOPPED")
        self.assertIsNone(self.state_file("owner"))
        self.assert_tunnel_gone()

    def test_sigterm_while_up_keeps_desired_state_and_next_start_restores(self):
        alice = self.u["alice"]
        d = self.w.start_daemon()
        self.login(alice)
        self.connect(alice)
        self.wait_healthy(alice)
        self.assertEqual(d.stop(signal.SIGTERM), 0)
        self.assertEqual(messages(d.log())[-2:], ["received terminated, shutting down", "shutdown complete"])
        self.assertFalse(os.path.exists(self.w.socket), "socket file left behind")
        # Down for the shutdown, but still wanted up, and still alice's.
        self.assertEqual(self.state_file("users", str(alice.uid), "desired"), "up\n")
        self.assertEqual(self.state_file("owner"), f"{alice.uid}\n")
        self.assert_tunnel_gone()

        d = self.w.start_daemon()
        d.wait_log("restore complete")
        self.assertEqual(messages(d.log()), [
            f"starting 0.1.0 (state dir {self.w.state_dir}, iface tl0)",
            "WARNING: --allow-insecure-http is set; http:// backends are accepted (development only)",
            f"listening on {self.w.socket}",
            f"uid {alice.uid} restore done",
            "restore complete"])
        st = self.wait_healthy(alice)
        self.assertEqual(st["owner"], "you")
        self.assert_tunnel_up()
        self.assertTrue(self.w.call(alice, "down")["ok"])

    def test_kill9_while_up_then_start_cleans_stale_interface_and_restores(self):
        alice = self.u["alice"]
        d = self.w.start_daemon()
        self.login(alice)
        self.connect(alice)
        self.wait_healthy(alice)
        d.send(signal.SIGKILL)
        d.wait()
        # What a killed daemon leaves: its socket file, the endpoint's host route, and (when the
        # device outlives the process, as a persistent one does) the interface; stand one in for it.
        self.assertTrue(os.path.exists(self.w.socket))
        self.assertRegex(self.w.client_routes(), r"(?m)^10\.91\.1\.1 dev vc")
        if " tl0:" not in self.w.client_links():
            self.w.ns_run("ip", "tuntap", "add", "dev", "tl0", "mode", "tun", check=True)
        self.assertEqual(self.state_file("users", str(alice.uid), "desired"), "up\n")

        d = self.w.start_daemon()
        d.wait_log("restore complete")
        self.wait_healthy(alice)
        # The interface now is the daemon's own device, not a persistent leftover.
        self.assertNotIn("persist on", self.w.ns_run("ip", "-d", "link", "show", "tl0").stdout)
        self.assert_tunnel_up()
        self.assertTrue(self.w.call(alice, "down")["ok"])
        self.assert_tunnel_gone()

    def test_second_signal_during_slow_shutdown_exits_at_once(self):
        alice = self.u["alice"]
        d = self.w.start_daemon()
        self.login(alice)
        self.connect(alice)
        self.wait_healthy(alice)
        self.assertEqual(d.stop(), 0)
        self.assertEqual(self.state_file("users", str(alice.uid), "desired"), "up\n")

        # Network set-up hangs now: the restore at the next start hangs in them, and the shutdown
        # waits for the restore.
        self.w.slow_ip()
        d = self.w.start_daemon()
        d.send(signal.SIGTERM)
        d.wait_log("received terminated, shutting down")
        time.sleep(1)
        self.assertIsNone(d.proc.poll(), "the shutdown did not wait for the restore:\n" + d.log())
        t0 = time.monotonic()
        d.send(signal.SIGTERM)
        self.assertEqual(d.wait(timeout=10), 1)
        self.assertLess(time.monotonic() - t0, 3, "the second signal did not end the daemon at once")
        log = d.log()
        self.assertIn("second signal, forcing exit", log)
        self.assertNotIn("shutdown complete", log)
        self.assertNotIn("restore complete", log)
        # The forced exit skipped the service's close: the desired state and owner are untouched.
        self.assertEqual(self.state_file("users", str(alice.uid), "desired"), "up\n")
        self.assertEqual(self.state_file("owner"), f"{alice.uid}\n")


if __name__ == "__main__":
    W.main()
