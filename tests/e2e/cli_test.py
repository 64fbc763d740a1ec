"""The whole system through the real command-line client: tessolink run as several local users
(passwords typed at a pseudo-terminal) against tessolinkd in a network namespace, the
management-server double, a wireguard-go gateway and an AmneziaWG gateway (testing/awgd with
junk, padding and header values). Run by ctest (labels e2e, netns); needs root.

The browser sign-in is in sso_test.py: the client has no switch to name another identity provider,
so that test runs it as tl-cli-sso (testing/cli-sso), the same client pointed at the stand-in."""

import datetime
import json
import os
import signal
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "testing", "world"))
import world as W  # noqa: E402

USERS = W.default_users(64000) + [
    W.TestUser(64006, "frank", "frank-pw-" + os.urandom(4).hex(), None, "10.77.0.6"),  # no gateway for him
    # Sent to the AmneziaWG gateway with plain WireGuard header values.
    W.TestUser(64007, "gina", "gina-pw-" + os.urandom(4).hex(), "awg", "10.78.0.7",
               awg={"s1": 0, "s2": 0, "h1": 1, "h2": 2, "h3": 3, "h4": 4}),
]
UNDERLAY = {"wg": W.WG_UNDERLAY[0], "awg": W.AWG_UNDERLAY[0]}
NETWORK = {"wg": "10.77.0.0/24", "awg": "10.78.0.0/24"}


class CommandLineEndToEnd(W.WorldTestCase):
    USERS = USERS

    def setUp(self):
        super().setUp()
        self.d = self.w.start_daemon()

    def tearDown(self):
        self.assertNotRegex(self.w.daemon.full_log() if self.w.daemon else "", W.SANITIZER_REPORT,
                            "a sanitizer reported a fault in the daemon")

    # ---- helpers -----------------------------------------------------------------------------
    def tl(self, user, *args, expect=0):
        status, out, err = self.w.cli(user, *args)
        self.assertEqual(status, expect, f"tessolink {' '.join(args)}: stdout {out!r} stderr {err!r}")
        return out, err

    def login(self, user, password=None, flags=True):
        """Signs in at a pseudo-terminal, the password typed at the prompt; returns (status, screen)."""
        password = user.password if password is None else password
        if flags:
            return self.w.cli_pty(user, "login", "--domain", self.w.domain, "--username", user.name,
                                  answers=[("Password: ", password)])
        return self.w.cli_pty(user, "login", answers=[("Domain: ", self.w.domain), ("Username: ", user.name),
                                                      ("Password: ", password)])

    def signed_in(self, user, **kw):
        status, screen = self.login(user, **kw)
        self.assertEqual(status, 0, screen)
        self.assertIn(f"signed in as {user.name}\n", screen)
        # The terminal did not echo the password.
        self.assertNotIn(user.password, screen)

    def status_json(self, user):
        out, _ = self.tl(user, "status", "--json")
        return json.loads(out)

    def wait_healthy(self, user, timeout=20):
        def healthy():
            st = self.status_json(user)
            peers = st.get("peers") or []
            ok = (st["state"] == "STARTED" and st["health"] == "HEALTHY" and peers
                  and peers[0].get("last_handshake") and peers[0]["rx_bytes"] > 0 and peers[0]["tx_bytes"] > 0)
            return st if ok else None
        return W.wait_for(healthy, timeout, f"a healthy tunnel for {getattr(user, 'name', 'root')}", interval=0.3)

    def assert_clean(self):
        """No interface, tunnel route or gateway host route is left in the client namespace."""
        self.assertNotIn(" tl0:", self.w.client_links())
        routes = self.w.client_routes()
        for gw in self.w.gateways:
            self.assertNotIn(NETWORK[gw], routes)
            self.assertNotRegex(routes, rf"(?m)^{UNDERLAY[gw]} ")

    def assert_up(self, user):
        gw = user.gateway
        self.assertIn(" tl0:", self.w.client_links())
        routes = self.w.client_routes()
        self.assertIn(f"{NETWORK[gw]} dev tl0", routes)
        self.assertRegex(routes, rf"(?m)^{UNDERLAY[gw]} dev vc")
        p = self.w.ping(self.w.gateway_inner(gw))
        self.assertEqual(p.returncode, 0, f"no ping through the tunnel:\n{p.stdout}{p.stderr}")

    def whole_session(self, user, prompts_for_all):
        self.signed_in(user, flags=not prompts_for_all)
        out, _ = self.tl(user, "connect")
        self.assertEqual(out, "VPN connected\n")
        st = self.wait_healthy(user)
        self.assertEqual(st["owner"], "you")
        self.assertEqual(st["peers"][0]["public_key_hex"], W.b64_to_hex(self.w.gw_keys[user.gateway][1]))
        self.assertEqual(st["my_public_key"], self.w.user_public_key(user))
        self.assertEqual(st["device_ip"], user.inner_ip)
        self.assertEqual(st["gateways"][0]["server_uri"], self.w.gateway_endpoint(user.gateway))
        self.assert_up(user)
        # The gateway's own view agrees: a handshake with this device's key.
        dump = [l.split("\t") for l in self.w.gateway_show(user.gateway).splitlines()[1:]]
        peer = [p for p in dump if p[0] == self.w.user_public_key(user)]
        self.assertTrue(peer and int(peer[0][4]) > 0, f"no handshake at the gateway: {dump}")

        text, _ = self.tl(user, "status")
        self.assertRegex(text, r"^State:   STARTED\nHealth:  HEALTHY\nUptime:  \d+[hms]")
        self.assertIn(f"Peer {st['peers'][0]['public_key_hex'][:8]}\u2026\n", text)
        self.assertRegex(text, r"\n  RX: \d+(\.\d)? (B|KiB|MiB)\n  TX: \d+(\.\d)? (B|KiB|MiB)\n  Last handshake: \S+ ago\n")
        self.assertTrue(text.endswith("Owner:   you\n"), text)

        who, _ = self.tl(user, "whoami")
        self.assertEqual(who, f"signed in as {user.name} on {self.w.domain}\n")
        who = json.loads(self.tl(user, "whoami", "--json")[0])
        self.assertEqual((who["signed_in"], who["username"], who["domain"], who["reset_required"]),
                         (True, user.name, self.w.domain, False))

        prof, _ = self.tl(user, "profile")
        self.assertIn(f"Name:           {user.name}\nEmail:          {user.name}@example.org\n", prof)
        self.assertIn("Assigned Group: E2E\n", prof)
        self.assertRegex(prof, r"\nDevices:\n  NAME +MODEL +TYPE +OS +IP +ACTIVE\n  \S.* Linux .* true\n")
        prof = json.loads(self.tl(user, "profile", "--json")[0])
        self.assertEqual(len(prof["devices"]), 1)
        self.assertEqual(prof["devices"][0]["device_public_key"], self.w.user_public_key(user))

        usage = json.loads(self.tl(user, "usage", "--json")[0])
        self.assertEqual([d["day"] for d in usage],
                         ["MONDAY", "TUESDAY", "WEDNESDAY", "THURSDAY", "FRIDAY", "SATURDAY", "SUNDAY"])
        text, _ = self.tl(user, "usage")
        self.assertRegex(text, r"^\d+\.\d% this week\n(\w+ +\d+% of busiest +\d+\.\d% of day\n){7}$")
        return st

    def end_session(self, user):
        out, _ = self.tl(user, "down")
        self.assertEqual(out, "VPN stopped\n")
        self.assertEqual(self.status_json(user)["state"], "STOPPED")
        self.assert_clean()
        out, _ = self.tl(user, "logout")
        self.assertEqual(out, "signed out\n")
        # Sign-out forgets the session whole, the server's address included.
        out, _ = self.tl(user, "whoami")
        self.assertEqual(out, "not signed in\n")
        _, err = self.tl(user, "connect", expect=1)
        self.assertEqual(err, 'tessolink: not signed in: run "tessolink login"\n')

    # ---- tests -----------------------------------------------------------------------------------
    def test_session_against_wireguard_go_with_usage(self):
        alice = self.u["alice"]
        self.whole_session(alice, prompts_for_all=False)
        # The sampler charges the owner every 10 s (its first tick only sets the clock): today's
        # row fills while the tunnel is up.
        today = datetime.datetime.now(datetime.timezone.utc).strftime("%A").upper()

        def charged():
            rows = {d["day"]: d for d in json.loads(self.tl(alice, "usage", "--json")[0])}
            return rows if rows[today]["percent_of_day"] > 0 else None
        rows = W.wait_for(charged, 40, "usage charged for today", interval=1)
        self.assertEqual(rows[today]["percent_of_busiest"], 100)
        self.assertLess(rows[today]["percent_of_day"], 0.1)
        text, _ = self.tl(alice, "usage")
        self.assertRegex(text, rf"\n{today} +100% of busiest +0\.\d% of day\n")
        self.end_session(alice)

    def test_session_against_amneziawg_gateway(self):
        carol = self.u["carol"]
        self.whole_session(carol, prompts_for_all=True)
        # The tunnel carries the gateway's padding and header values (the gateway drops anything
        # else), and the device stored them from the server's reply.
        cfg = json.loads(W.read_file(f"{self.w.state_dir}/users/{carol.uid}/config.json"))
        for k in ("s1", "s2", "h1", "h2", "h3", "h4"):
            self.assertEqual(cfg["awg"][k], W.AWG_PARAMS[k], k)
        self.end_session(carol)

        # The same gateway does not answer a device that speaks plain WireGuard headers.
        gina = self.u["gina"]
        self.signed_in(gina)
        self.assertEqual(self.tl(gina, "connect")[0], "VPN connected\n")
        self.assertNotEqual(self.w.ping(self.w.gateway_inner("awg"), count=2).returncode, 0)
        st = self.status_json(gina)
        self.assertEqual(st["state"], "STARTED")
        self.assertNotEqual(st["health"], "HEALTHY")
        self.assertFalse(st["peers"][0].get("last_handshake"), st)
        self.assertEqual(st["peers"][0]["rx_bytes"], 0)
        self.tl(gina, "logout")
        self.assert_clean()

    def test_second_user_is_told_the_vpn_is_in_use_and_root_stops_it(self):
        alice, bob = self.u["alice"], self.u["bob"]
        self.signed_in(alice)
        self.tl(alice, "connect")
        self.wait_healthy(alice)
        self.signed_in(bob)
        _, err = self.tl(bob, "connect", expect=1)
        self.assertEqual(err, "tessolink: the VPN is in use by another user\n")
        _, err = self.tl(bob, "up", expect=1)
        self.assertEqual(err, "tessolink: the VPN is in use by another user\n")
        out, _ = self.tl(bob, "status")
        self.assertEqual(out, "State:   STARTED\nHealth:  HEALTHY\nOwner:   in use by another user\n")
        self.assertEqual(self.status_json(bob), {"state": "STARTED", "health": "HEALTHY", "peers": [],
                                                 "owner": "other", "gateways": []})
        _, err = self.tl(bob, "down", expect=1)
        self.assertEqual(err, "tessolink: only the user who connected (or root) can disconnect\n")
        self.assert_up(alice)

        # A local user outside the socket's group cannot reach the daemon at all.
        status, out, err = self.w.cli(self.u["erin"], "status", in_group=False)
        self.assertEqual((status, out), (3, ""), err)
        self.assertTrue(err.startswith(f"tessolink: cannot reach the daemon at {self.w.socket} ("), err)
        self.assertIn("permission denied", err.lower())

        out, _ = self.tl(None, "down")
        self.assertEqual(out, "VPN stopped\n")
        self.assert_clean()
        self.assertEqual(self.status_json(alice)["owner"], "none")
        # Now bob may connect.
        self.tl(bob, "connect")
        self.wait_healthy(bob)
        self.assert_up(bob)
        self.tl(bob, "logout")
        self.assert_clean()

    def test_daemon_restart_while_connected_brings_the_tunnel_back(self):
        alice = self.u["alice"]
        self.signed_in(alice)
        self.tl(alice, "connect")
        self.wait_healthy(alice)
        self.assertEqual(self.d.stop(signal.SIGTERM), 0)
        self.assert_clean()
        status, out, err = self.w.cli(alice, "status")
        self.assertEqual(status, 3, err)
        self.assertTrue(err.startswith(f"tessolink: cannot reach the daemon at {self.w.socket} ("), err)
        self.assertIn("Start it with: systemctl start tessolinkd (or run tessolinkd as root)\n", err)

        self.d = self.w.start_daemon()
        st = self.wait_healthy(alice)
        self.assertEqual(st["owner"], "you")
        self.assert_up(alice)
        self.assertEqual(self.tl(alice, "whoami")[0], f"signed in as {alice.name} on {self.w.domain}\n")

        # "up" starts the stored configuration again without asking the server.
        self.assertEqual(self.tl(alice, "down")[0], "VPN stopped\n")
        self.w.control("DELETE", "requests")
        self.assertEqual(self.tl(alice, "up")[0], "VPN started\n")
        self.wait_healthy(alice)
        self.assert_up(alice)
        self.assertEqual(self.w.control("GET", "requests")["requests"], [])
        self.tl(alice, "logout")
        self.assert_clean()

    def test_root_imports_a_configuration_and_starts_it_without_a_server(self):
        alice = self.u["alice"]
        cfg = {"DNS": "", "device_internal_ip": "10.77.0.8/32",
               "vpn_gateways": [{"server_name": "imported", "server_public_key": self.w.gw_keys["wg"][1],
                                 "server_uri": self.w.gateway_endpoint("wg"), "allowed_ips": "10.77.0.0/24"}],
               "keepalive": 25}
        path = f"{self.w.dir}/import.json"
        with open(path, "w") as f:
            json.dump(cfg, f)
        os.chmod(path, 0o644)
        _, err = self.tl(alice, "config", "import", path, expect=1)
        self.assertEqual(err, "tessolink: config import requires root\n")
        with open(f"{self.w.dir}/broken.json", "w") as f:
            json.dump(dict(cfg, device_internal_ip="10.77.0.8"), f)
        _, err = self.tl(None, "config", "import", f"{self.w.dir}/broken.json", expect=1)
        self.assertIn("invalid device_internal_ip: want CIDR", err)

        self.assertEqual(self.tl(None, "config", "import", path)[0], "config imported\n")
        root = W.TestUser(0, "root", "", "wg", "10.77.0.8")
        self.w.authorize_user(root)
        self.w.control("DELETE", "requests")
        self.assertEqual(self.tl(None, "up")[0], "VPN started\n")
        st = self.wait_healthy(None)
        self.assertEqual((st["owner"], st["device_ip"]), ("you", "10.77.0.8"))
        self.assertEqual(self.status_json(alice)["owner"], "other")
        self.assert_up(root)
        self.assertEqual(self.w.control("GET", "requests")["requests"], [])
        self.assertEqual(self.tl(None, "down")[0], "VPN stopped\n")
        self.assert_clean()

    def test_token_ended_at_the_server_asks_for_a_new_sign_in(self):
        bob = self.u["bob"]
        self.signed_in(bob)
        self.w.control("POST", "users/bob", {"revoke_tokens": True})
        _, err = self.tl(bob, "profile", expect=1)
        self.assertEqual(err, 'tessolink: not signed in: run "tessolink login"\n')
        # The session keeps the server's address, so the next sign-in knows where to go.
        self.assertEqual(self.tl(bob, "whoami")[0], f"not signed in (last server: {self.w.domain})\n")
        _, err = self.tl(bob, "connect", expect=1)
        self.assertEqual(err, 'tessolink: not signed in: run "tessolink login"\n')
        self.assert_clean()
        self.signed_in(bob)
        self.assertEqual(self.tl(bob, "connect")[0], "VPN connected\n")
        self.wait_healthy(bob)
        self.tl(bob, "logout")
        self.assert_clean()

    def test_sign_in_failures_give_their_message_and_status(self):
        cases = [
            # user, typed password, status, screen ends with
            ("alice", "not-the-password", 1, "tessolink: invalid username or password\n"),
            # The server refuses the account (403); a password sign-in reports it like a wrong password.
            ("erin", None, 1, "tessolink: invalid username or password\n"),
            ("dave", None, 3, 'tessolink: password change required: run "tessolink passwd"\n'),
        ]
        for name, password, want_status, want_end in cases:
            with self.subTest(user=name):
                status, screen = self.login(self.u[name], password=password)
                self.assertEqual(status, want_status, screen)
                self.assertTrue(screen.endswith("Password: \n" + want_end), screen)
        self.assertFalse(json.loads(self.tl(self.u["alice"], "whoami", "--json")[0])["signed_in"])
        self.assertFalse(json.loads(self.tl(self.u["erin"], "whoami", "--json")[0])["signed_in"])

        # The forced change: signed in, but nothing works until the password is changed.
        dave = self.u["dave"]
        out, _ = self.tl(dave, "whoami")
        self.assertEqual(out, f'signed in as dave on {self.w.domain} (password change required: run "tessolink passwd")\n')
        _, err = self.tl(dave, "connect", expect=1)
        self.assertEqual(err, 'tessolink: password change required: run "tessolink passwd"\n')
        new = "dave-new-" + os.urandom(4).hex()
        status, screen = self.w.cli_pty(dave, "passwd", answers=[("Current password: ", dave.password),
                                                                 ("New password: ", new), ("Repeat new password: ", new)])
        self.assertEqual(status, 0, screen)
        self.assertTrue(screen.endswith("password changed\n"), screen)
        self.assertNotIn(new, screen)
        srv = [u for u in self.w.control("GET", "state")["users"] if u["username"] == "dave"][0]
        self.assertEqual((srv["password_sha512"], srv["reset_password_required"]), (W.sha512_hex(new), False))
        self.assertEqual(self.tl(dave, "connect")[0], "VPN connected\n")
        self.wait_healthy(dave)
        self.tl(dave, "logout")
        self.assert_clean()

        # The server has no gateway for this account: its own message, and nothing is started.
        frank = self.u["frank"]
        self.signed_in(frank)
        _, err = self.tl(frank, "connect", expect=1)
        self.assertEqual(err, "tessolink: No gateway is available for this user.\n")
        self.assertEqual(self.status_json(frank)["state"], "STOPPED")
        self.assert_clean()


if __name__ == "__main__":
    W.main()
