"""A small whole-system world for tessolink's end-to-end tests and the demo.

World makes, in network namespaces of its own (names carry the pid, so parallel runs never meet):

  client ns   tessolinkd (temporary state dir and socket), the management-server double on its
              loopback (plain HTTP, for the daemon's -allow-insecure-http switch), and one veth
              link to each gateway namespace
  wg ns       a plain WireGuard gateway: Debian's wireguard-go, configured with wg
  awg ns      an AmneziaWG gateway: testing/awgd with junk, padding and header values

Everything is removed again by close(), which runs on every path: normal exit, exceptions,
SIGINT/SIGTERM (turned into exceptions while a world exists) and, for a process that died
without cleaning up, by sweep() on the next start, which removes worlds whose pid is gone.

Only root can build a world. Local test users are plain numeric uids (no passwd entries are
made); they reach the daemon's socket through a supplementary group that already exists
(default "users"), which the daemon is given with -group.
"""

import atexit
import base64
import contextlib
import ctypes
import errno
import hashlib
import http.client
import json
import os
import pty
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

PREFIX = "tle"          # namespace names: tle<pid>n<k>c / w / a
CLONE_NEWNET = 0x40000000

WG_TUNNEL = ("10.77.0.1", 24)    # gateway's inside address on the plain gateway
AWG_TUNNEL = ("10.78.0.1", 24)   # and on the AmneziaWG gateway
WG_UNDERLAY = ("10.91.1.1", "10.91.1.2")    # gateway side, client side of the veth
AWG_UNDERLAY = ("10.91.2.1", "10.91.2.2")
GW_PORT = 51820

# The AmneziaWG values of the awg gateway; the management server hands the same s/h values to
# the client. Junk counts and sizes need not match between the two ends.
AWG_PARAMS = {"jc": 5, "jmin": 50, "jmax": 300, "s1": 25, "s2": 37,
              "h1": 1133557799, "h2": 224466880, "h3": 3355779911, "h4": 412340987}

# What a sanitizer build writes when it finds a fault (tests look for it in the daemon's log).
SANITIZER_REPORT = r"ERROR: (Address|Leak|Thread)Sanitizer|runtime error:|WARNING: ThreadSanitizer"

_libc = ctypes.CDLL(None, use_errno=True)
_counter = 0
_live = []             # worlds of this process, for the signal handler
_old_handlers = {}
_atexit_set = False


class WorldError(Exception):
    pass


def log(msg):
    if os.environ.get("TL_WORLD_QUIET") != "1":
        print(f"world: {msg}", file=sys.stderr, flush=True)


def run(*argv, check=True, ns=None, env=None, input=None, timeout=30):
    if ns:
        argv = ("ip", "netns", "exec", ns) + tuple(argv)
    p = subprocess.run(list(argv), capture_output=True, text=True, env=env, input=input, timeout=timeout)
    if check and p.returncode != 0:
        raise WorldError(f"{' '.join(argv)} failed ({p.returncode}): {p.stderr.strip() or p.stdout.strip()}")
    return p


def wait_for(pred, timeout, what, interval=0.05):
    deadline = time.monotonic() + timeout
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() > deadline:
            raise WorldError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)


def read_file(path, default=None):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return default


def sanitizer_env():
    """The sanitizer settings of the caller's environment, passed on to the programs under test."""
    return {k: v for k, v in os.environ.items() if k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS")}


def sha512_hex(text):
    return hashlib.sha512(text.encode()).hexdigest()


def b64_to_hex(b64):
    return base64.b64decode(b64).hex()


def in_netns(ns, fn):
    """Runs fn() on a thread that has entered the network namespace ns; sockets it makes stay there."""
    out = {}

    def body():
        try:
            fd = os.open(f"/var/run/netns/{ns}", os.O_RDONLY)
            try:
                if _libc.setns(fd, CLONE_NEWNET) != 0:
                    e = ctypes.get_errno()
                    raise OSError(e, f"setns {ns}: {os.strerror(e)}")
            finally:
                os.close(fd)
            out["v"] = fn()
        except BaseException as e:  # handed to the caller's thread
            out["e"] = e

    t = threading.Thread(target=body)
    t.start()
    t.join()
    if "e" in out:
        raise out["e"]
    return out["v"]


def _pid_alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


def sweep():
    """Removes namespaces (and their gateway sockets) left by world processes that no longer run."""
    for name in run("ip", "netns", "list", check=False).stdout.split("\n"):
        name = name.split(" ")[0]
        m = re.fullmatch(PREFIX + r"(\d+)n\d+[cwa]", name)
        if m and not _pid_alive(int(m.group(1))):
            log(f"removing leftover namespace {name}")
            _kill_ns_processes(name)
            run("ip", "netns", "del", name, check=False)
    with contextlib.suppress(FileNotFoundError):
        for name in os.listdir("/etc/netns"):
            m = re.fullmatch(PREFIX + r"(\d+)n\d+[cwa]", name)
            if m and not _pid_alive(int(m.group(1))):
                shutil.rmtree(f"/etc/netns/{name}", ignore_errors=True)
    tmp = tempfile.gettempdir()
    for name in os.listdir(tmp):
        m = re.fullmatch(r"tl-world-(\d+)n\d+-.*", name)
        if m and not _pid_alive(int(m.group(1))) and os.environ.get("TL_WORLD_KEEP") != "1":
            shutil.rmtree(os.path.join(tmp, name), ignore_errors=True)
    with contextlib.suppress(FileNotFoundError):
        for f in os.listdir("/var/run/wireguard"):
            m = re.fullmatch(r"t[wa](\d+)n\d+\.sock", f)
            if m and not _pid_alive(int(m.group(1))):
                with contextlib.suppress(OSError):
                    os.unlink(os.path.join("/var/run/wireguard", f))


def _kill_ns_processes(ns):
    p = run("ip", "netns", "pids", ns, check=False)
    for pid in p.stdout.split():
        with contextlib.suppress(ProcessLookupError, ValueError):
            os.kill(int(pid), signal.SIGKILL)


def _on_signal(signum, frame):
    # Cleanup happens in the world's close() as the exception unwinds.
    if signum == signal.SIGINT:
        raise KeyboardInterrupt
    raise SystemExit(128 + signum)


class TestUser:
    """A local user of the client machine (numeric uid only) and the server account it signs in to."""

    def __init__(self, uid, name, password, gateway, inner_ip, awg=None, **account):
        self.uid = uid
        self.awg = awg or {}          # AmneziaWG values the server hands this account, over the gateway's
        self.gid = uid
        self.name = name
        self.password = password
        self.gateway = gateway        # "wg" or "awg"
        self.inner_ip = inner_ip      # the tunnel address the server hands out
        self.account = account        # extra scenario members (reset_password_required, refused)


class Daemon:
    """One run of tessolinkd inside the client namespace."""

    def __init__(self, world, proc, log_path, started_at):
        self.world = world
        self.proc = proc
        self.log_path = log_path
        self.started_at = started_at   # log offset where this run's lines begin

    @property
    def pid(self):
        return self.proc.pid

    def log(self):
        with open(self.log_path, errors="replace") as f:
            f.seek(self.started_at)
            return f.read()

    def full_log(self):
        return read_file(self.log_path, "")

    def wait_log(self, text, timeout=20):
        return wait_for(lambda: text in self.log(), timeout, f"daemon log line {text!r}")

    def send(self, sig):
        self.proc.send_signal(sig)

    def wait(self, timeout=30):
        return self.proc.wait(timeout=timeout)

    def stop(self, sig=signal.SIGTERM, timeout=30):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise WorldError(f"tessolinkd did not stop within {timeout}s after {sig!r}")


class World:
    def __init__(self, build_dir, users, group="users", gateways=("wg", "awg"), scenario_extra=None,
                 scenario_file=None, gateway_set_for=None):
        """scenario_file: start the double from that file instead of one made from users;
        gateway_set_for: the gateway ("wg" or "awg") whose key and endpoint the double then hands
        out to every account (with --gateway-set)."""
        global _counter
        if os.geteuid() != 0:
            raise WorldError("the world needs root (network namespaces)")
        self.build = os.path.abspath(build_dir)
        self.bins = {
            "tessolinkd": f"{self.build}/cmd/tessolinkd/tessolinkd",
            "tessolink": f"{self.build}/cmd/tessolink/tessolink",
            "tessolink-app": f"{self.build}/cmd/tessolink-app/tessolink-app",
            "mgmt": f"{self.build}/testing/mgmt-server/tl-mgmt-server",
            "awgd": f"{self.build}/testing/awgd/awgd",
            "resolvectl_dir": f"{self.build}/testing/resolvectl/bin",
        }
        for k in ("tessolinkd", "mgmt"):
            if not os.access(self.bins[k], os.X_OK):
                raise WorldError(f"{self.bins[k]} is not built")
        self.users = {u.name: u for u in users}
        self.group = group
        try:
            import grp
            self.group_gid = grp.getgrnam(group).gr_gid
        except KeyError:
            raise WorldError(f"group {group!r} does not exist")
        self.gateways = tuple(gateways)
        self.scenario_extra = scenario_extra or {}
        self.scenario_file = scenario_file
        self.gateway_set_for = gateway_set_for
        _counter += 1
        self.tag = f"{os.getpid()}n{_counter}"
        self.ns = {"c": f"{PREFIX}{self.tag}c", "wg": f"{PREFIX}{self.tag}w", "awg": f"{PREFIX}{self.tag}a"}
        self.gw_iface = {"wg": f"tw{self.tag}", "awg": f"ta{self.tag}"}
        self.procs = []          # (name, Popen) to stop at close
        self.daemon = None
        self.gw_keys = {}        # gateway -> (private b64, public b64)
        self.mgmt_port = None
        self.dir = None
        self._closed = False
        self._made_ns = []

    # ---- life cycle -------------------------------------------------------------------------
    def __enter__(self):
        try:
            self.open()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def open(self):
        global _atexit_set
        _live.append(self)
        if not _atexit_set:
            # A test runner may let the interrupt end the interpreter without unwinding to close().
            atexit.register(lambda: [w.close() for w in list(_live)])
            _atexit_set = True
        if len(_live) == 1:
            for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
                _old_handlers[s] = signal.signal(s, _on_signal)
        sweep()
        self.dir = tempfile.mkdtemp(prefix=f"tl-world-{self.tag}-")
        os.chmod(self.dir, 0o755)   # the test users must reach the socket directory inside
        self.state_dir = f"{self.dir}/state"
        self.socket = f"{self.dir}/run/ctl.sock"
        self.daemon_log = f"{self.dir}/tessolinkd.log"
        self.resolvectl_log = f"{self.dir}/resolvectl.log"
        self._make_ns()
        for gw in self.gateways:
            self._make_gateway(gw)
        self._start_mgmt()

    def close(self):
        if self._closed:
            return
        self._closed = True
        try:
            if self.daemon and self.daemon.proc.poll() is None:
                with contextlib.suppress(Exception):
                    self.daemon.stop(timeout=15)
            for name, p in reversed(self.procs):
                if p.poll() is None:
                    p.terminate()
                    try:
                        p.wait(timeout=5)
                    except subprocess.TimeoutExpired:
                        p.kill()
                        p.wait()
            for ns in reversed(self._made_ns):
                _kill_ns_processes(ns)
                run("ip", "netns", "del", ns, check=False)
            for gw in self.gateways:
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(f"/var/run/wireguard/{self.gw_iface[gw]}.sock")
            shutil.rmtree(f"/etc/netns/{self.ns['c']}", ignore_errors=True)
            if self.dir and os.environ.get("TL_WORLD_KEEP") != "1":
                shutil.rmtree(self.dir, ignore_errors=True)
        finally:
            if self in _live:
                _live.remove(self)
            if not _live:
                for s, h in _old_handlers.items():
                    signal.signal(s, h)
                _old_handlers.clear()

    # ---- building -----------------------------------------------------------------------------
    def _make_ns(self):
        wanted = ["c"] + list(self.gateways)
        for k in wanted:
            run("ip", "netns", "add", self.ns[k])
            self._made_ns.append(self.ns[k])
            run("ip", "-n", self.ns[k], "link", "set", "lo", "up")
        # Per-namespace name service files that `ip netns exec` mounts over /etc/hosts and
        # /etc/resolv.conf: the client namespace has no way to the host's resolver anyway.
        etc = f"/etc/netns/{self.ns['c']}"
        os.makedirs(etc, exist_ok=True)
        self.write_hosts("")
        with open(f"{etc}/resolv.conf", "w") as f:
            f.write("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
        for gw in self.gateways:
            gw_addr, cl_addr = WG_UNDERLAY if gw == "wg" else AWG_UNDERLAY
            c_side, g_side = f"vc{self.tag}{gw[0]}", f"vg{self.tag}{gw[0]}"
            run("ip", "link", "add", c_side, "netns", self.ns["c"], "type", "veth",
                "peer", "name", g_side, "netns", self.ns[gw])
            run("ip", "-n", self.ns["c"], "addr", "add", f"{cl_addr}/24", "dev", c_side)
            run("ip", "-n", self.ns["c"], "link", "set", c_side, "up")
            run("ip", "-n", self.ns[gw], "addr", "add", f"{gw_addr}/24", "dev", g_side)
            run("ip", "-n", self.ns[gw], "link", "set", g_side, "up")

    def write_hosts(self, extra):
        with open(f"/etc/netns/{self.ns['c']}/hosts", "w") as f:
            f.write("127.0.0.1 localhost\n::1 localhost\n" + extra)

    def _spawn(self, name, argv, ns, env=None, stdout=None):
        logf = open(f"{self.dir}/{name}.log", "ab")
        full = ["ip", "netns", "exec", ns] + argv
        p = subprocess.Popen(full, stdout=stdout or logf, stderr=logf, env=env, stdin=subprocess.DEVNULL)
        logf.close()
        self.procs.append((name, p))
        return p

    def _make_gateway(self, gw):
        iface = self.gw_iface[gw]
        ns = self.ns[gw]
        sock = self.gateway_socket(gw)
        if gw == "wg":
            env = dict(os.environ, WG_PROCESS_FOREGROUND="1",
                       WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD="1", LOG_LEVEL="error")
            p = self._spawn("wireguard-go", ["wireguard-go", "-f", iface], ns, env=env)
        else:
            if not os.access(self.bins["awgd"], os.X_OK):
                raise WorldError(f"{self.bins['awgd']} is not built")
            argv = [self.bins["awgd"]]
            for k, v in AWG_PARAMS.items():
                argv += [f"--{k}", str(v)]
            p = self._spawn("awgd", argv + [iface], ns)
        wait_for(lambda: os.path.exists(sock) or p.poll() is not None, 10, f"{gw} gateway socket")
        if p.poll() is not None:
            raise WorldError(f"{gw} gateway exited with {p.returncode}; see {self.dir}")
        priv = run("wg", "genkey").stdout.strip()
        pub = run("wg", "pubkey", input=priv + "\n").stdout.strip()
        self.gw_keys[gw] = (priv, pub)
        keyfile = f"{self.dir}/{gw}-gateway.key"
        with open(os.open(keyfile, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(priv + "\n")
        run("wg", "set", iface, "private-key", keyfile, "listen-port", str(GW_PORT), ns=ns)
        addr, plen = WG_TUNNEL if gw == "wg" else AWG_TUNNEL
        run("ip", "-n", ns, "addr", "add", f"{addr}/{plen}", "dev", iface)
        run("ip", "-n", ns, "link", "set", iface, "up")

    def gateway_endpoint(self, gw):
        return f"{(WG_UNDERLAY if gw == 'wg' else AWG_UNDERLAY)[0]}:{GW_PORT}"

    def gateway_inner(self, gw):
        return (WG_TUNNEL if gw == "wg" else AWG_TUNNEL)[0]

    def scenario(self):
        users = []
        for u in self.users.values():
            gw = u.gateway
            awg = {"s1": 0, "s2": 0, "h1": 1, "h2": 2, "h3": 3, "h4": 4, "public_key": "", "dns": ""}
            if gw == "awg":
                awg.update(AWG_PARAMS)
            awg.update(u.awg)
            entry = {
                "username": u.name,
                "password": u.password,
                "profile": {"email": f"{u.name}@example.org", "contact_number": "+1 555 0100",
                            "group_name": "E2E"},
            }
            if gw in self.gw_keys:
                entry["gateways"] = {
                    "device_internal_ip": u.inner_ip,
                    "DNS": self.gateway_inner(gw),
                    "awg": awg,
                    "vpn_gateways": [{
                        "server_name": self.gateway_name(gw),
                        "server_public_key": self.gw_keys[gw][1],
                        "server_uri": self.gateway_endpoint(gw),
                        "allowed_ips": f"{self.gateway_inner(gw).rsplit('.', 1)[0]}.0/24",
                    }],
                }
            entry.update(u.account)
            users.append(entry)
        sc = {"page_size": 10, "users": users,
              "content": [{"id": 1, "created_at": "2026-12-01T09:00:00Z", "file_name": "Welcome.pdf",
                           "attachment": "media/welcome.pdf", "file_size": "12 KB"}],
              "notifications": [{"id": 1, "announcement_id": 11, "announcement_type": "info",
                                 "title": "Welcome", "message": "Ready.", "created_at": "2026-12-01T09:00:00Z"}]}
        sc.update(self.scenario_extra)
        return sc

    def gateway_name(self, gw):
        return f"{gw} gateway"

    def gateway_socket(self, gw):
        """The gateway's WireGuard configuration socket (a path: reachable from every namespace)."""
        return f"/var/run/wireguard/{self.gw_iface[gw]}.sock"

    def _start_mgmt(self):
        extra = []
        if self.scenario_file:
            path = os.path.abspath(self.scenario_file)
            if self.gateway_set_for:
                gw = self.gateway_set_for
                extra = ["--gateway-set", f"server_public_key={self.gw_keys[gw][1]}",
                         "--gateway-set", f"server_uri={self.gateway_endpoint(gw)}"]
                # Every gateway the file names is this one now.
                with open(path) as f:
                    names = {g.get("server_name", "") for u in json.load(f).get("users", [])
                             for g in (u.get("gateways") or {}).get("vpn_gateways", [])}
                for name in sorted(n for n in names if n):
                    extra += ["--gateway-socket", f"{name}={self.gateway_socket(gw)}"]
        else:
            path = f"{self.dir}/scenario.json"
            with open(path, "w") as f:
                json.dump(self.scenario(), f, indent=1)
            for gw in self.gateways:
                extra += ["--gateway-socket", f"{self.gateway_name(gw)}={self.gateway_socket(gw)}"]
        ports = f"{self.dir}/mgmt.ports"
        p = self._spawn("mgmt-server", [self.bins["mgmt"], "--listen", "http://127.0.0.1:0",
                                         "--scenario", path, "--port-file", ports] + extra, self.ns["c"])
        wait_for(lambda: os.path.exists(ports) or p.poll() is not None, 10, "management-server double")
        if p.poll() is not None:
            raise WorldError(f"tl-mgmt-server exited with {p.returncode}; see {self.dir}/mgmt-server.log")
        with open(ports) as f:
            self.mgmt_port = int(f.read().split()[0])
        self.domain = f"http://127.0.0.1:{self.mgmt_port}"

    # ---- the management-server double ----------------------------------------------------------
    def control(self, method, path, body=None):
        """A request to the double's control interface (from inside the client namespace)."""
        def do():
            conn = http.client.HTTPConnection("127.0.0.1", self.mgmt_port, timeout=10)
            try:
                data = None if body is None else json.dumps(body)
                conn.request(method, "/__control/" + path, body=data,
                             headers={"X-Mgmt-Control": "1", "Content-Type": "application/json"})
                r = conn.getresponse()
                text = r.read().decode()
                if r.status >= 300:
                    raise WorldError(f"control {method} {path}: {r.status} {text}")
                return json.loads(text) if text else None
            finally:
                conn.close()
        return in_netns(self.ns["c"], do)

    # ---- gateways ----------------------------------------------------------------------------------
    def add_peer(self, gw, public_b64, inner_ip):
        run("wg", "set", self.gw_iface[gw], "peer", public_b64, "allowed-ips", f"{inner_ip}/32",
            ns=self.ns[gw])

    def gateway_show(self, gw):
        return run("wg", "show", self.gw_iface[gw], "dump", ns=self.ns[gw]).stdout

    def user_public_key(self, user):
        return read_file(f"{self.state_dir}/users/{user.uid}/public.key").strip()

    def authorize_user(self, user):
        """Lets the user's current device key in at its gateway by hand. The double does this itself
        for every gateway request; this is for a configuration that never asked the server (an
        imported one)."""
        self.add_peer(user.gateway, self.user_public_key(user), user.inner_ip)

    # ---- the daemon ------------------------------------------------------------------------------
    def daemon_env(self):
        # The recording resolvectl stand-in comes first on the daemon's PATH: DNS settings of the
        # tunnel link must not reach the machine's resolver service (whose link numbers belong to
        # another namespace). The daemon runs its commands with a clean environment, so a wrapper
        # carries the record file's name.
        bindir = f"{self.dir}/bin"
        if not os.path.isdir(bindir):
            os.makedirs(bindir)
            stub = os.path.join(self.bins["resolvectl_dir"], "resolvectl")
            with open(f"{bindir}/resolvectl", "w") as f:
                f.write(f"#!/bin/sh\nTL_RESOLVECTL_LOG='{self.resolvectl_log}' exec '{stub}' \"$@\"\n")
            os.chmod(f"{bindir}/resolvectl", 0o755)
            # ip as the daemon finds it; it turns slow while the marker file exists (slow_ip()).
            real_ip = shutil.which("ip") or "/usr/sbin/ip"
            with open(f"{bindir}/ip", "w") as f:
                f.write(f"#!/bin/sh\nif [ -e '{self.dir}/slow-ip' ] && [ \"$1 $2\" = 'addr add' ]; then sleep 30; fi\n"
                        f"exec '{real_ip}' \"$@\"\n")
            os.chmod(f"{bindir}/ip", 0o755)
        path = bindir + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
        return {"PATH": path, "LANG": "C", "TZ": "UTC", **sanitizer_env()}

    def resolvectl_calls(self):
        try:
            with open(self.resolvectl_log) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def reset(self):
        """Back to a fresh client: no daemon, an empty state dir, no tunnel leftovers, the double's
        accounts as the scenario has them. Gateways keep their keys."""
        if self.daemon and self.daemon.proc.poll() is None:
            self.daemon.stop(timeout=15)
        self.daemon = None
        # Children a killed daemon left behind (a hung command) must not act on the next test.
        keep = {str(p.pid) for _, p in self.procs}
        for pid in run("ip", "netns", "pids", self.ns["c"], check=False).stdout.split():
            if pid not in keep:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(int(pid), signal.SIGKILL)
        shutil.rmtree(self.state_dir, ignore_errors=True)
        with contextlib.suppress(FileNotFoundError):
            os.unlink(self.socket)
        self.ns_run("ip", "link", "del", "tl0")
        for gw in self.gateways:
            self.ns_run("ip", "route", "del", (WG_UNDERLAY if gw == "wg" else AWG_UNDERLAY)[0] + "/32")
        self.slow_ip(False)
        self.write_hosts("")
        with open(f"/etc/netns/{self.ns['c']}/resolv.conf", "w") as f:
            f.write("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
        self.control("POST", "reset")

    def start_daemon(self, extra_args=(), wait=True):
        if self.daemon and self.daemon.proc.poll() is None:
            raise WorldError("a daemon is already running")
        offset = os.path.getsize(self.daemon_log) if os.path.exists(self.daemon_log) else 0
        logf = open(self.daemon_log, "ab")
        argv = ["ip", "netns", "exec", self.ns["c"], self.bins["tessolinkd"],
                "-state-dir", self.state_dir, "-socket", self.socket, "-iface", "tl0",
                "-group", self.group, "-allow-insecure-http"] + list(extra_args)
        p = subprocess.Popen(argv, stdout=logf, stderr=logf, stdin=subprocess.DEVNULL, env=self.daemon_env())
        logf.close()
        self.daemon = Daemon(self, p, self.daemon_log, offset)
        if wait:
            wait_for(lambda: self._socket_answers() or p.poll() is not None, 20, "tessolinkd socket")
            if p.poll() is not None:
                raise WorldError(f"tessolinkd exited with {p.returncode}:\n{self.daemon.log()}")
        return self.daemon

    def _socket_answers(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(self.socket)
            return True
        except OSError:
            return False
        finally:
            s.close()

    # ---- clients -----------------------------------------------------------------------------------
    def as_user(self, user, in_group=True):
        """subprocess arguments that run a child as the user (uid, own gid, and the socket group
        unless in_group is false)."""
        if user is None or user == 0 or getattr(user, "uid", None) == 0:
            return {}
        return {"user": user.uid, "group": user.gid, "extra_groups": [self.group_gid] if in_group else []}

    def ns_user_argv(self, user, argv, in_group=True):
        """argv run inside the client namespace as the user (uid, own gid, the socket group unless
        in_group is false): a program that must not reach anything outside the world."""
        groups = [str(user.gid)] + ([str(self.group_gid)] if in_group else [])
        return ["ip", "netns", "exec", self.ns["c"], shutil.which("setpriv") or "/usr/bin/setpriv",
                f"--reuid={user.uid}", f"--regid={user.gid}", f"--groups={','.join(groups)}", "--"] + list(argv)

    def call(self, user, cmd, data=None, raw=None, timeout=160, in_group=True):
        """One raw protocol request from a process of the given user (None: root); the reply as a dict."""
        line = raw if raw is not None else json.dumps({"cmd": cmd, **({"data": data} if data is not None else {})})
        p = subprocess.run([_client_python(), "-c", _RAW_CLIENT, self.socket, line], capture_output=True,
                           text=True, timeout=timeout, env={"PATH": "/usr/bin:/bin"},
                           **self.as_user(user, in_group))
        if p.returncode != 0:
            raise WorldError(f"raw client failed ({p.returncode}): {p.stderr.strip()}")
        return json.loads(p.stdout)

    def cli(self, user, *args, stdin=None, timeout=180, env=None, in_group=True):
        """Runs tessolink as the user with pipes; (status, stdout, stderr)."""
        argv = [self.bins["tessolink"], "--socket", self.socket] + list(args)
        e = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "HOME": "/nonexistent", **sanitizer_env()}
        e.update(env or {})
        p = subprocess.run(argv, capture_output=True, text=True, timeout=timeout, input=stdin, env=e,
                           **self.as_user(user, in_group))
        return p.returncode, p.stdout, p.stderr

    def cli_pty(self, user, *args, answers=(), timeout=180):
        """Runs tessolink as the user on a pseudo-terminal (stdin, stdout and stderr), answering each
        prompt in answers [(prompt text, reply)] when it appears. Returns (status, everything shown)."""
        argv = [self.bins["tessolink"], "--socket", self.socket] + list(args)
        master, slave = pty.openpty()
        e = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "HOME": "/nonexistent", "TERM": "dumb", **sanitizer_env()}
        try:
            p = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, env=e, start_new_session=True,
                                 **self.as_user(user))
        finally:
            os.close(slave)
        shown = b""
        pos = 0                      # prompts are looked for only after the last answered one
        pending = list(answers)
        deadline = time.monotonic() + timeout
        try:
            while True:
                left = deadline - time.monotonic()
                if left <= 0:
                    p.kill()
                    raise WorldError(f"tessolink {' '.join(args)} timed out; shown so far: {shown!r}")
                r, _, _ = select.select([master], [], [], min(left, 0.5))
                if not r:
                    continue
                try:
                    chunk = os.read(master, 4096)
                except OSError as ex:
                    if ex.errno == errno.EIO:   # every holder of the terminal has gone
                        break
                    raise
                if not chunk:
                    break
                shown += chunk
                while pending:
                    i = shown.find(pending[0][0].encode(), pos)
                    if i < 0:
                        break
                    prompt, reply = pending.pop(0)
                    pos = i + len(prompt)
                    os.write(master, reply.encode() + b"\n")
            status = p.wait(timeout=10)
        finally:
            os.close(master)
        return status, shown.decode(errors="replace").replace("\r\n", "\n")

    def ns_run(self, *argv, check=False, timeout=30):
        return run(*argv, ns=self.ns["c"], check=check, timeout=timeout)

    def ping(self, addr, count=3):
        return self.ns_run("ping", "-c", str(count), "-i", "0.2", "-W", "2", addr, timeout=30)

    def client_links(self):
        return self.ns_run("ip", "-o", "link", "show").stdout

    def client_routes(self):
        return self.ns_run("ip", "route", "show", "table", "main").stdout

    # ---- faults ------------------------------------------------------------------------------------
    def slow_ip(self, on=True):
        """Every address the daemon adds from now on takes 30 s first (off: back to normal), so a
        tunnel start hangs in its network set-up."""
        marker = f"{self.dir}/slow-ip"
        if on:
            open(marker, "w").close()
        else:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(marker)


def _client_python():
    # The interpreter running the tests may live where other users cannot reach (a home directory).
    for c in ("/usr/bin/python3", "/usr/local/bin/python3"):
        if os.access(c, os.X_OK):
            return c
    return sys.executable


# The raw protocol client run as another user: one request line, one reply line on stdout.
_RAW_CLIENT = r"""
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(170)
s.connect(sys.argv[1])
s.sendall(sys.argv[2].encode() + b"\n")
buf = b""
while not buf.endswith(b"\n"):
    c = s.recv(65536)
    if not c:
        sys.exit("connection closed before a reply: %r" % buf)
    buf += c
sys.stdout.write(buf.decode())
"""


def default_users(base_uid=61000):
    """The accounts most tests use; passwords carry random text so the log check can look for them."""
    r = os.urandom(4).hex()

    def sso(name):  # identity-provider subjects the double accepts for this account
        return [{"provider": "google", "subject": f"{name}-google"}, {"provider": "entra", "subject": f"{name}-entra"}]
    return [
        TestUser(base_uid + 1, "alice", f"alice-pw-{r}", "wg", "10.77.0.2", sso=sso("alice")),
        TestUser(base_uid + 2, "bob", f"bob-pw-{r}", "wg", "10.77.0.3", sso=sso("bob")),
        TestUser(base_uid + 3, "carol", f"carol-pw-{r}", "awg", "10.78.0.2", sso=sso("carol")),
        TestUser(base_uid + 4, "dave", f"dave-pw-{r}", "wg", "10.77.0.4", reset_password_required=True,
                 sso=sso("dave")),
        TestUser(base_uid + 5, "erin", f"erin-pw-{r}", "wg", "10.77.0.5", refused=True, sso=sso("erin")),
    ]


def id_token(subject):
    """An ID token of the usual three-part shape for the given subject (unsigned: the double only
    reads the subject)."""
    def part(obj):
        return base64.urlsafe_b64encode(json.dumps(obj).encode()).rstrip(b"=").decode()
    return ".".join([part({"alg": "RS256", "typ": "JWT"}),
                     part({"sub": subject, "iss": "https://idp.e2e.test", "nonce": os.urandom(8).hex()}),
                     base64.urlsafe_b64encode(os.urandom(64)).rstrip(b"=").decode()])


# ---- for the end-to-end tests (tests/e2e) -------------------------------------------------------

# The build under test: TL_BUILD_DIR as ctest sets it, else this checkout's debug build.
BUILD = os.environ.get("TL_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build", "debug"))


class WorldTestCase(unittest.TestCase):
    """Tests that share one world: opened before the first test of the class, reset before each
    test, closed after the last. A class names its USERS and GATEWAYS; self.w is the world and
    self.u its users by name."""
    USERS = ()
    GATEWAYS = ("wg", "awg")

    @classmethod
    def setUpClass(cls):
        cls.w = World(BUILD, cls.USERS, gateways=cls.GATEWAYS)
        cls.w.__enter__()
        cls.u = cls.w.users

    @classmethod
    def tearDownClass(cls):
        cls.w.close()

    def setUp(self):
        self.w.reset()


def main():
    """Runs the tests of the file run as the program; without root, says so and exits with the status
    ctest counts as skipped."""
    if os.geteuid() != 0:
        print("skipped: network namespaces need root")
        sys.exit(77)
    unittest.main(module="__main__", verbosity=2)


if __name__ == "__main__":
    if len(sys.argv) >= 2 and sys.argv[1] == "sweep":
        sweep()
    else:
        print("usage: world.py sweep   (remove worlds left by processes that died)", file=sys.stderr)
        sys.exit(2)
