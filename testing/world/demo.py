"""The tessolink demo on a small local world (started by scripts/demo after the build).

A gateway namespace with wireguard-go, the management-server double with the demo account
(testing/mgmt-server/demo-scenario.json: demo / demo-password), and tessolinkd in a namespace
of its own. The demo signs in, connects, shows the status, pings through the tunnel and shows
the usage; then it waits for Ctrl-C (or, with --once, ends at once) and removes everything.
"""

import argparse
import os
import shlex
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import world as W  # noqa: E402

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

BOLD, DIM, RESET = ("\033[1m", "\033[2m", "\033[0m") if sys.stdout.isatty() else ("", "", "")
step_no = 0


def step(text):
    global step_no
    step_no += 1
    print(f"\n{BOLD}==> {step_no}. {text}{RESET}", flush=True)


def show_cmd(argv):
    print(f"{DIM}$ {' '.join(shlex.quote(a) for a in argv)}{RESET}", flush=True)


def cli(w, user, *args, stdin=None):
    show_cmd(["tessolink", "--socket", w.socket] + list(args))
    status, out, err = w.cli(user, *args, stdin=stdin)
    sys.stdout.write(out)
    sys.stderr.write(err)
    sys.stdout.flush()
    if status != 0:
        raise W.WorldError(f"tessolink {args[0]} ended with status {status}")
    return out


def main():
    ap = argparse.ArgumentParser(description="tessolink demo on a local world")
    ap.add_argument("--build-dir", required=True)
    ap.add_argument("--once", action="store_true", help="tear down right after the last step")
    a = ap.parse_args()

    demo = W.TestUser(0, "demo", "demo-password", "wg", "10.77.0.2")
    step("Making the world: a gateway namespace (wireguard-go), the management-server double and a "
         "client namespace for tessolinkd")
    with W.World(a.build_dir, [demo], gateways=("wg",),
                 scenario_file=os.path.join(REPO, "testing/mgmt-server/demo-scenario.json"),
                 gateway_set_for="wg") as w:
        print(f"   client namespace   {w.ns['c']}  (tessolinkd, the double, veth {W.WG_UNDERLAY[1]})")
        print(f"   gateway namespace  {w.ns['wg']}  (wireguard-go on {w.gateway_endpoint('wg')}, "
              f"inside address {w.gateway_inner('wg')})")
        print(f"   management server  {w.domain}  (demo scenario; plain HTTP, so the daemon runs with "
              f"-allow-insecure-http, for development only)")
        print(f"   gateway public key {w.gw_keys['wg'][1]}")

        step("Starting tessolinkd in the client namespace")
        d = w.start_daemon()
        show_cmd(["ip", "netns", "exec", w.ns["c"], "tessolinkd", "-state-dir", w.state_dir, "-socket", w.socket,
                  "-iface", "tl0", "-group", w.group, "-allow-insecure-http"])
        print(f"   log: {w.daemon_log}")

        step("Signing in as demo (the password goes in on standard input here)")
        cli(w, demo, "login", "--domain", w.domain, "--username", "demo", "--password-stdin",
            stdin="demo-password\n")
        cli(w, demo, "whoami")

        step("Connecting: register the device, fetch the gateway configuration (the server hands the "
             "device's public key to the gateway), bring the tunnel up")
        cli(w, demo, "connect")
        show_cmd(["ip", "netns", "exec", w.ns["wg"], "wg", "show", w.gw_iface["wg"], "peers"])
        sys.stdout.write(W.run("wg", "show", w.gw_iface["wg"], "peers", ns=w.ns["wg"]).stdout)
        print(f"   (the device's public key: {w.user_public_key(demo)})")
        W.wait_for(lambda: '"HEALTHY"' in w.cli(demo, "status", "--json")[1], 20, "a healthy tunnel", 0.3)

        step("Status")
        cli(w, demo, "status")

        step(f"A ping through the tunnel to the gateway's inside address {w.gateway_inner('wg')}")
        show_cmd(["ip", "netns", "exec", w.ns["c"], "ping", "-c", "3", w.gateway_inner("wg")])
        p = w.ping(w.gateway_inner("wg"))
        sys.stdout.write(p.stdout)
        if p.returncode != 0:
            raise W.WorldError("the ping through the tunnel failed")
        show_cmd(["ip", "netns", "exec", w.ns["c"], "ip", "route"])
        sys.stdout.write(w.client_routes())

        step("Usage this week")
        cli(w, demo, "usage")
        cli(w, demo, "profile")

        if not a.once:
            print(f"\n{BOLD}Everything is running. Try, in another terminal:{RESET}")
            print(f"   sudo {w.bins['tessolink']} --socket {w.socket} status")
            print(f"   sudo ip netns exec {w.ns['c']} ping {w.gateway_inner('wg')}")
            # The demo account is root's here, so the window runs as root, on the caller's display.
            print("   the desktop program, signed in as demo (disconnect, sign out, sign in again with "
                  "demo / demo-password, connect):")
            print(f"   sudo --preserve-env=DISPLAY,XAUTHORITY,WAYLAND_DISPLAY,XDG_RUNTIME_DIR "
                  f"{w.bins['tessolink-app']} --socket {w.socket}")
            print(f"{BOLD}Press Ctrl-C to disconnect and remove everything.{RESET}", flush=True)
            try:
                while d.proc.poll() is None:
                    time.sleep(0.5)
                print("tessolinkd ended by itself; cleaning up")
            except KeyboardInterrupt:
                print()

        step("Disconnecting, stopping the daemon and removing the world")
        with_status = w.cli(demo, "logout")
        sys.stdout.write(with_status[1])
    print("Done: the namespaces, processes and temporary files are gone.")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        print("\ninterrupted; the world was removed", file=sys.stderr)
        sys.exit(130)
    except W.WorldError as e:
        print(f"demo: {e}", file=sys.stderr)
        sys.exit(1)
