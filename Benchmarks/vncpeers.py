"""The peers the browser viewer is measured beside: a VNC server on an X display (x11vnc or
TigerVNC's scraping server) behind websockify, which also serves noVNC's page.

    with VncPeer("x11vnc", xvfb.display, xvfb.authority) as peer:
        page = chrome.open(peer.url)

Both servers listen on loopback only and ask for a VNC password made fresh for each run
(kept in a file only we may read); websockify listens on loopback too. Ports are free ones,
chosen when the peer starts; a server that loses its port to another program meanwhile is
started again on another. A benchmark behind a link of its own runs the peer in the network
namespace it made (`prefix`, e.g. nsenter) on that namespace's address (`address`), with
websockify on the port the link forwards (`port`). Needs x11vnc, tigervnc-scraping-server, websockify and novnc
(scripts/setup).
"""

import os
import secrets
import shutil
import signal
import socket
import subprocess
import tempfile
import time

NOVNC = "/usr/share/novnc"
KINDS = ("x11vnc", "tigervnc")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def tree_of(root):
    """root and every process descended from it, by /proc's parent links."""
    children = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(parent, []).append(int(name))
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(children.get(pid, []))
    return found


def cpu_seconds(roots):
    """User and system time the processes under roots have used so far (living ones only)."""
    ticks = os.sysconf("SC_CLK_TCK")
    total = 0
    for root in roots:
        for pid in tree_of(root):
            try:
                with open(f"/proc/{pid}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                total += int(fields[11]) + int(fields[12])
            except (OSError, IndexError, ValueError):
                continue
    return total / ticks


def _listening(address, port, process, deadline):
    """True once something accepts on the port while process runs; False when it ended first."""
    while time.monotonic() < deadline:
        if process.poll() is not None:
            return False
        try:
            with socket.create_connection((address, port), timeout=1):
                return True
        except OSError:
            time.sleep(0.05)
    raise AssertionError(f"{process.args[0]} did not listen on {port} within its time")


def _stop(process):
    if process is None or process.poll() is not None:
        return
    try:
        os.killpg(process.pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    try:
        process.wait(10)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()


class VncPeer:
    """kind is "x11vnc" or "tigervnc"; display and authority are the X server's name and
    cookie file. url is noVNC's page, connecting by itself with the password (at `url_host`, the
    address the browser reaches websockify by, when that is not `address`)."""

    def __init__(self, kind, display, authority, timeout=30, address="127.0.0.1", prefix=(), port=None,
                 url_host=None):
        if kind not in KINDS:
            raise ValueError(f"unknown VNC peer {kind!r}; one of {', '.join(KINDS)}")
        self.kind, self.address, self.prefix = kind, address, list(prefix)
        self.scratch = tempfile.mkdtemp(prefix=f"vivodo-{kind}-")
        self.server = self.proxy = None
        self.password = secrets.token_hex(4)  # VNC authentication reads 8 characters at most
        self.password_file = os.path.join(self.scratch, "passwd")
        self.log = open(os.path.join(self.scratch, "log"), "wb")
        env = dict(os.environ, DISPLAY=display, XAUTHORITY=authority)
        try:
            self._write_password(env)
            deadline = time.monotonic() + timeout
            self.vnc_port = self._start(lambda port: self._server_command(display, port), env, deadline, "server")
            self.port = self._start(lambda port: ["websockify", "--web", NOVNC, f"{address}:{port}",
                                                  f"{address}:{self.vnc_port}"], env, deadline, "proxy", port)
        except BaseException:
            self.close()
            raise
        host = url_host or address
        self.url = f"http://{host}:{self.port}/vnc_lite.html?host={host}&port={self.port}&password={self.password}"

    def _write_password(self, env):
        # x11vnc writes the standard obfuscated password file, which TigerVNC reads as well.
        old = os.umask(0o077)
        try:
            subprocess.run(["x11vnc", "-storepasswd", self.password, self.password_file], env=env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        finally:
            os.umask(old)

    def _server_command(self, display, port):
        # Loopback, or the address of a namespace the benchmark made itself.
        where = ["-localhost"] if self.address == "127.0.0.1" else ["-listen", self.address]
        if self.kind == "x11vnc":
            return ["x11vnc", "-display", display, "-rfbport", str(port), *where, "-noipv6",
                    "-rfbauth", self.password_file, "-forever", "-shared", "-quiet"]
        return ["X0tigervnc", "-display", display, "-rfbport", str(port), "-interface", self.address,
                *(["-localhost"] if self.address == "127.0.0.1" else []), "-SecurityTypes", "VncAuth",
                "-PasswordFile", self.password_file]

    def _start(self, command, env, deadline, role, port=None):
        for _ in range(1 if port else 5):
            chosen = port or free_port()
            process = subprocess.Popen([*self.prefix, *command(chosen)], env=env, stdin=subprocess.DEVNULL,
                                       stdout=self.log, stderr=self.log, start_new_session=True)
            setattr(self, role, process)
            if _listening(self.address, chosen, process, deadline):
                return chosen
        raise AssertionError(f"{self.kind} {role} could not take a free port: {self.log_text()[-2000:]}")

    def log_text(self):
        self.log.flush()
        with open(self.log.name, "rb") as f:
            return f.read().decode(errors="replace")

    def pids(self):
        """The processes whose CPU the peer costs: the VNC server and the proxy."""
        return [p.pid for p in (self.server, self.proxy) if p is not None]

    def close(self):
        _stop(self.proxy)
        _stop(self.server)
        self.log.close()
        shutil.rmtree(self.scratch, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
