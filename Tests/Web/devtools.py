"""Headless Chromium driven through the DevTools protocol, and the programs the browser
tests run beside it (vivodo-web, Xvfb). Everything waits on conditions with deadlines."""

import base64
import ctypes
import hashlib
import json
import os
import random
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.request
import zlib

import websocket

CHROMIUM = os.environ.get("VIVODO_CHROMIUM", "chromium")


def wait_until(condition, timeout, what, every=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(every)


class DevToolsError(Exception):
    pass


class Session:
    """One DevTools connection (a page's or the browser's)."""

    def __init__(self, url):
        self.ws = websocket.create_connection(url, timeout=30, suppress_origin=True)
        self.next_id = 0
        self.events = []

    def call(self, method, **params):
        self.next_id += 1
        ident = self.next_id
        self.ws.send(json.dumps({"id": ident, "method": method, "params": params}))
        while True:
            message = json.loads(self.ws.recv())
            if message.get("id") == ident:
                if "error" in message:
                    raise DevToolsError(f"{method}: {message['error']}")
                return message.get("result", {})
            if "method" in message:
                self.events.append(message)
                del self.events[:-500]

    def evaluate(self, expression, await_promise=False):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True,
                           awaitPromise=await_promise, userGesture=True)
        if "exceptionDetails" in result:
            raise DevToolsError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def wait_for(self, expression, timeout, what=None):
        return wait_until(lambda: self.evaluate(expression), timeout, what or expression, every=0.1)

    def close(self):
        try:
            self.ws.close()
        except Exception:
            pass


class Chromium:
    def __init__(self, width=1280, height=800, args=()):
        self.profile = tempfile.mkdtemp(prefix="vivodo-chromium-")
        self.log = open(os.path.join(self.profile, "chromium.log"), "wb")
        self.process = subprocess.Popen(
            [CHROMIUM, "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic",
             "--no-first-run", "--disable-background-networking", "--disable-component-update",
             "--disable-sync", "--disable-extensions", "--disable-default-apps",
             "--disable-background-timer-throttling", "--disable-renderer-backgrounding",
             "--disable-backgrounding-occluded-windows", "--remote-debugging-port=0",
             f"--window-size={width},{height}", f"--user-data-dir={self.profile}", *args, "about:blank"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log, start_new_session=True)
        port_file = os.path.join(self.profile, "DevToolsActivePort")

        def port():
            if self.process.poll() is not None:
                raise AssertionError(f"chromium ended with status {self.process.returncode}")
            try:
                with open(port_file) as f:
                    lines = f.read().split("\n")
                return lines[0] if len(lines) >= 2 and lines[1] else None
            except FileNotFoundError:
                return None

        self.port = wait_until(port, 60, "chromium's DevTools port")
        version = json.load(urllib.request.urlopen(f"http://127.0.0.1:{self.port}/json/version", timeout=30))
        self.browser = Session(version["webSocketDebuggerUrl"])

    def open(self, url, width=1280, height=720, before_load=None):
        """A page whose viewport is exactly width × height CSS pixels at one device pixel each;
        `before_load` is script run in the page before any of its own."""
        target = self.browser.call("Target.createTarget", url="about:blank")["targetId"]
        page = Session(f"ws://127.0.0.1:{self.port}/devtools/page/{target}")
        page.target = target
        page.call("Page.enable")
        page.call("Runtime.enable")
        # A headless page has no window focus of its own; the page's focus handling (keys,
        # clipboard writes) needs it.
        page.call("Emulation.setFocusEmulationEnabled", enabled=True)
        page.call("Emulation.setDeviceMetricsOverride", width=width, height=height, deviceScaleFactor=1,
                  mobile=False)
        if before_load:
            page.call("Page.addScriptToEvaluateOnNewDocument", source=before_load)
        page.call("Page.navigate", url=url)
        return page

    def grant_clipboard(self, origin):
        self.browser.call("Browser.grantPermissions", origin=origin,
                          permissions=["clipboardReadWrite", "clipboardSanitizedWrite"])

    def close(self):
        self.browser.close()
        try:
            os.killpg(self.process.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
        self.log.close()
        shutil.rmtree(self.profile, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class WebServer:
    """vivodo-web with its standard error kept in a file; the first output line is the URL.
    With --tls and no XDG_STATE_HOME of the test's, its certificate is kept in a scratch
    folder (`state`), never the user's. `prefix` runs it through another program (nsenter)."""

    def __init__(self, *args, env=None, preexec_fn=None, prefix=()):
        self.errors_path = tempfile.mktemp(prefix="vivodo-web-", suffix=".log")
        self.errors = open(self.errors_path, "wb")
        environment = dict(os.environ)
        environment.update(env or {})
        self.scratch = None
        if "--tls" in args and not (env or {}).get("XDG_STATE_HOME"):
            self.scratch = tempfile.mkdtemp(prefix="vivodo-state-")
            environment["XDG_STATE_HOME"] = self.scratch
        self.state = os.path.join(environment.get("XDG_STATE_HOME", ""), "vivodo-web")
        self.process = subprocess.Popen(
            [*prefix, os.environ["VIVODO_WEB"], "--helper", os.environ["VIVODO_HELPER"], *args],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self.errors, env=environment,
            preexec_fn=preexec_fn)
        ready, _, _ = select.select([self.process.stdout], [], [], 30)
        if not ready:
            raise AssertionError("vivodo-web printed no address within 30 s")
        self.url = self.process.stdout.readline().decode().strip()
        if not self.url.startswith(("http://", "https://")):
            raise AssertionError(f"vivodo-web's first line is not an address: {self.url!r}: "
                                 + self.error_text())
        self.origin = self.url.split("/?")[0]
        self.scheme, self.host = self.origin.split("://")
        self.token = self.url.split("token=")[1]

    def socket_url(self):
        return f"{'wss' if self.scheme == 'https' else 'ws'}://{self.host}/ws?token={self.token}"

    def error_text(self):
        self.errors.flush()
        with open(self.errors_path, "rb") as f:
            return f.read().decode(errors="replace")

    def trace(self):
        return [line for line in self.error_text().splitlines() if line.startswith("input ")]

    def helper_pid(self):
        with open(f"/proc/{self.process.pid}/task/{self.process.pid}/children") as f:
            return int(f.read().split()[0])

    def rss_kib(self):
        with open(f"/proc/{self.process.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def stop(self):
        if self.errors.closed:
            return self.process.returncode
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            status = self.process.wait(15)
        except subprocess.TimeoutExpired:
            self.process.kill()
            status = self.process.wait()
        self.errors.close()
        self.process.stdout.close()
        os.unlink(self.errors_path)
        if self.scratch:
            shutil.rmtree(self.scratch, ignore_errors=True)
        return status

    def __enter__(self):
        return self

    def __exit__(self, kind, value, trace):
        text = self.error_text()
        status = self.stop()
        # A clean end, with no sanitizer report, is part of every test that runs the server.
        if kind is None and (status != 0 or "Sanitizer" in text or "runtime error" in text):
            raise AssertionError(f"vivodo-web ended with status {status}:\n{text[-4000:]}")


# The numbers private X servers are started on, as the C++ test fixture chooses them: at
# random from a range clear of real desktops, ssh forwarding and scanning servers, so a
# number another test has just freed (and holds) is not the next one taken.
XVFB_NUMBERS = range(1000, 30000)


def x_display_in_use(number):
    """A server (with or without a lock file), a test's hold, or files a crashed server left.
    Xvfb told -displayfd pays no heed to lock files, so they are looked at here."""
    for path in (f"/tmp/.X{number}-lock", f"/tmp/.X11-unix/X{number}"):
        if os.path.lexists(path):
            return True
    probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        probe.bind(f"\0/tmp/.X11-unix/X{number}")
        return False
    except OSError:
        return True
    finally:
        probe.close()


def write_x_authority(path):
    """A fresh MIT cookie in a file only we may read, as one entry that matches every display
    (family "wild", no number): the server's -auth file and its clients' XAUTHORITY at once,
    written before the server has chosen its number."""
    cookie = os.urandom(16)
    name = b"MIT-MAGIC-COOKIE-1"
    entry = (b"\xff\xff" + b"\x00\x00" + b"\x00\x00" + len(name).to_bytes(2, "big") + name
             + len(cookie).to_bytes(2, "big") + cookie)
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(descriptor, "wb") as f:
        f.write(entry)


class Xvfb:
    """A private X server on a number chosen at random among free ones; when the server fails
    on its number (another took it meanwhile) another is tried. Only clients with its cookie
    (XAUTHORITY=authority) get in: other users of the machine cannot type into it or read it."""

    def __init__(self, width=1280, height=800):
        self.scratch = tempfile.mkdtemp(prefix="vivodo-xvfb-")
        self.authority = os.path.join(self.scratch, "Xauthority")
        write_x_authority(self.authority)
        choose = random.SystemRandom()
        deadline = time.monotonic() + 30
        for _ in range(8):
            picks = (choose.choice(XVFB_NUMBERS) for _ in range(100))
            number = next((n for n in picks if not x_display_in_use(n)), None)
            if number is None:
                break
            if self._launch(number, width, height, deadline):
                self.display = f":{number}"
                return
        shutil.rmtree(self.scratch, ignore_errors=True)
        raise AssertionError("Xvfb came up on none of the free numbers tried")

    def _launch(self, number, width, height, deadline):
        """True once the server accepts clients; False when it ended first."""
        read, write = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", f":{number}", "-displayfd", str(write), "-screen", "0", f"{width}x{height}x24",
             "-nolisten", "tcp", "-noreset", "-auth", self.authority], pass_fds=[write], stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        text = b""
        try:
            while not text.endswith(b"\n"):
                ready, _, _ = select.select([read], [], [], max(0, deadline - time.monotonic()))
                if not ready:
                    self.stop()
                    raise AssertionError("Xvfb did not start within 30 s")
                chunk = os.read(read, 64)
                if not chunk:
                    self.stop()
                    return False
                text += chunk
        finally:
            os.close(read)
        if text.decode().strip() != str(number):
            self.stop()
            raise AssertionError(f"Xvfb named display {text!r}, not {number}")
        return True

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    def close(self):
        self.stop()
        shutil.rmtree(self.scratch, ignore_errors=True)

    def env(self):
        """The environment of a client of this server."""
        environment = dict(os.environ, DISPLAY=self.display, XAUTHORITY=self.authority)
        environment.pop("VANTLE_SCREEN_TEST_SOURCE", None)
        return environment

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def png_pixels(data):
    """(width, height, rows of RGB tuples) of an 8-bit non-interlaced PNG, as Chromium writes them."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    offset, chunks, header = 8, [], None
    while offset < len(data):
        length = int.from_bytes(data[offset:offset + 4], "big")
        kind = data[offset + 4:offset + 8]
        body = data[offset + 8:offset + 8 + length]
        offset += 12 + length
        if kind == b"IHDR":
            header = body
        elif kind == b"IDAT":
            chunks.append(body)
    width, height = int.from_bytes(header[0:4], "big"), int.from_bytes(header[4:8], "big")
    depth, colour, interlace = header[8], header[9], header[12]
    assert depth == 8 and interlace == 0 and colour in (2, 6), "unexpected PNG format"
    channels = 3 if colour == 2 else 4
    raw = zlib.decompress(b"".join(chunks))
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            a = line[x - channels] if x >= channels else 0
            b = previous[x]
            c = previous[x - channels] if x >= channels else 0
            if kind == 1:
                line[x] = (line[x] + a) & 255
            elif kind == 2:
                line[x] = (line[x] + b) & 255
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        previous = line
    return width, height, lambda x, y: tuple(rows[y][x * channels:x * channels + 3])


def screenshot(page, x, y, width, height):
    """The pixels of a part of the page, as the compositor shows them."""
    shot = page.call("Page.captureScreenshot", format="png",
                     clip={"x": x, "y": y, "width": width, "height": height, "scale": 1})
    return png_pixels(base64.b64decode(shot["data"]))


def private_network():
    """Moves this test into a network namespace of its own with loopback up: every address it
    adds, listens on or sends to stays inside it. Children started afterwards share it."""
    libc = ctypes.CDLL(None, use_errno=True)
    clone_newnet = 0x40000000
    if libc.unshare(clone_newnet) != 0:
        raise AssertionError(f"unshare(CLONE_NEWNET): {os.strerror(ctypes.get_errno())}")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


def spki_hash(certificate_path):
    """The certificate's public key hash as Chromium's --ignore-certificate-errors-spki-list takes it."""
    key = subprocess.run(["openssl", "x509", "-in", certificate_path, "-noout", "-pubkey"], check=True,
                         capture_output=True).stdout
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "DER"], input=key, check=True,
                         capture_output=True).stdout
    return base64.b64encode(hashlib.sha256(der).digest()).decode()


def certificate_fingerprint(certificate_path):
    """SHA-256 of the certificate, "AB:CD:…", as a browser's certificate viewer shows it."""
    der = subprocess.run(["openssl", "x509", "-in", certificate_path, "-outform", "DER"], check=True,
                         capture_output=True).stdout
    return ":".join(f"{b:02X}" for b in hashlib.sha256(der).digest())


def make_certificate(folder, name, address="127.0.0.1"):
    """A self-signed EC certificate and its key in `folder`, as (certificate, key) paths."""
    certificate, key = os.path.join(folder, f"{name}.crt"), os.path.join(folder, f"{name}.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", certificate, "-days", "2", "-subj", f"/CN={name}",
                    "-addext", f"subjectAltName=DNS:{name},IP:{address}"], check=True, capture_output=True)
    return certificate, key
