"""The browser viewer end to end: vivodo-web with the real helper, a real Chromium decoding
the stream with WebCodecs and sending input back. Run one case: web_tests.py Class.test_name.
VIVODO_WEB and VIVODO_HELPER name the built programs."""

import contextlib
import ctypes
import json
import math
import os
import resource
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import websocket

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from devtools import (Chromium, WebServer, Xvfb, certificate_fingerprint, make_certificate,  # noqa: E402
                      private_network, screenshot, spki_hash, wait_until)
from narrowlink import NarrowLink as ShapedLink  # noqa: E402

CANVAS_RECT = ("(() => { const r = document.getElementById('screen').getBoundingClientRect();"
               " return [r.left, r.top, r.width, r.height]; })()")


@contextlib.contextmanager
def scrolling_noise(env):
    """A terminal scrolling random text on the desktop of `env`: a stream that fills whatever
    rate it is given, which the test pattern never does. Yields `env`."""
    noise = subprocess.Popen(
        ["xterm", "-geometry", "180x60+0+0", "-e", "sh", "-c",
         "while :; do head -c 20000 /dev/urandom | base64; done"],
        env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        yield env
    finally:
        noise.terminate()
        noise.wait(10)


def click_and_type_reach_xev(page, events):
    """A click on the picture, a q and an é typed in the page arrive at xev, whose output
    goes to the file `events`."""
    x, y = canvas_centre(page)
    click(page, x, y)
    key(page, "KeyQ", "q", 81)
    page.call("Input.insertText", text="é")

    def seen():
        events.seek(0)
        text = events.read().decode(errors="replace")
        return "ButtonPress" in text and "(keysym 0x71, q)" in text and "(keysym 0xe9, eacute)" in text
    wait_until(seen, 20, "a click, a q and an é in xev")


def open_viewer(chrome, server, frames=1):
    page = chrome.open(server.url)
    page.wait_for(f"window.vivodoStats && vivodoStats.framesDecoded >= {frames}", 60,
                  f"{frames} decoded frames")
    return page


def fill_root(xvfb, colour, rectangle):
    """A rectangle of one colour on the X server's root window, there once this returns."""
    os.environ["XAUTHORITY"] = xvfb.authority  # Xlib reads it as it connects
    x = ctypes.CDLL("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XDefaultGC.restype = ctypes.c_void_p
    x.XDefaultGC.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x.XSetForeground.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_ulong]
    x.XFillRectangle.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                 ctypes.c_uint, ctypes.c_uint]
    x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    connection = x.XOpenDisplay(xvfb.display.encode())
    assert connection, f"cannot open X display {xvfb.display}"
    try:
        gc = x.XDefaultGC(connection, 0)
        x.XSetForeground(connection, gc, colour)
        x.XFillRectangle(connection, x.XDefaultRootWindow(connection), gc, *rectangle)
        x.XSync(connection, 0)
    finally:
        x.XCloseDisplay(connection)


def canvas_centre(page):
    # The middle of the picture's central pixel, whatever the page's scaling.
    left, top, width, height = page.evaluate(CANVAS_RECT)
    pixels_wide, pixels_high = page.evaluate("[vivodoStats.screen.width, vivodoStats.screen.height]")
    return (left + width * (pixels_wide // 2 + 0.5) / pixels_wide,
            top + height * (pixels_high // 2 + 0.5) / pixels_high)


def key(page, code, key_text, virtual, modifiers=0, commands=None):
    down = {"type": "keyDown", "code": code, "key": key_text, "windowsVirtualKeyCode": virtual,
            "modifiers": modifiers}
    if commands:
        down["commands"] = commands
    page.call("Input.dispatchKeyEvent", **down)
    page.call("Input.dispatchKeyEvent", type="keyUp", code=code, key=key_text, windowsVirtualKeyCode=virtual,
              modifiers=modifiers)


def click(page, x, y):
    page.call("Input.dispatchMouseEvent", type="mouseMoved", x=x, y=y)
    page.call("Input.dispatchMouseEvent", type="mousePressed", x=x, y=y, button="left", buttons=1, clickCount=1)
    page.call("Input.dispatchMouseEvent", type="mouseReleased", x=x, y=y, button="left", buttons=0,
              clickCount=1)


def in_order(expected, lines):
    """Whether the expected lines appear in `lines` in this order (others may come between)."""
    position = 0
    for line in lines:
        if position < len(expected) and line == expected[position]:
            position += 1
    return position == len(expected)


def connect_page(server, timeout=20):
    # A test's own server's certificate is known to be its own: no check of it here.
    return websocket.create_connection(server.socket_url(), origin=server.origin, timeout=timeout,
                                       sslopt={"cert_reqs": ssl.CERT_NONE})


def unchecked_tls(minimum=None, maximum=None):
    """A client context that takes any certificate, limited to the given TLS versions."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    if minimum:
        context.set_ciphers("DEFAULT:@SECLEVEL=0")  # so that an old version is offered at all
        context.minimum_version = minimum
    if maximum:
        context.maximum_version = maximum
    return context


def reset(ws):
    """Drops a page's connection as a crashed tab or a closed laptop would: no closing handshake."""
    ws.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    ws.sock.close()


def message_bodies(frames):
    """The JSON messages among a page's records."""
    return [frame[14:].decode() for frame in frames if frame[0] == 5]


def x_held(env):
    """The keys and buttons the X server has down, as (keycodes, buttons)."""
    def down(device):
        text = subprocess.run(["xinput", "--query-state", device], env=env, capture_output=True, text=True,
                              timeout=10).stdout
        return {int(line.split("[")[1].split("]")[0]) for line in text.split()
                if line.endswith("=down") and "[" in line}
    return down("Virtual core XTEST keyboard"), down("Virtual core XTEST pointer")


class PatternPage(unittest.TestCase):
    def test_decodes_sixty_frames_and_shows_the_checkerboard(self):
        with WebServer("--test", "--fps", "30") as server, Chromium() as chrome:
            support = chrome.open(server.url).evaluate(
                "VideoDecoder.isConfigSupported({codec: 'avc1.42E01F'}).then(r => r.supported)",
                await_promise=True)
            self.assertTrue(support, "this Chromium has no H.264 in WebCodecs")
            page = open_viewer(chrome, server, frames=60)
            stats = page.evaluate("vivodoStats")
            self.assertEqual(stats["decodeErrors"], 0, stats["lastDecodeError"])
            self.assertEqual(stats["state"], "connected")
            # Painted off the page's thread, with the figures a person reads.
            self.assertEqual(stats["paintedBy"], "worker")
            page.wait_for("vivodoStats.captureToPaintMs > 0 && vivodoStats.paintedPerSecond > 0", 10,
                          "capture-to-paint and painted pictures per second in the figures")
            self.assertRegex(page.evaluate("document.getElementById('figures').textContent"),
                             r"\d+ pictures/s painted .*\n.*\ncapture to paint \d+\.\d ms")

            # The test picture: 32-pixel blocks of grey 60 and 180, dark at the top left, with
            # a bright bar moving across. Read the blocks' centres off the page's pixels.
            left, top, width, height = page.evaluate(CANVAS_RECT)
            scale = width / 1280
            columns, rows = 16, 6
            _, _, pixel = screenshot(page, left, top, columns * 32 * scale, rows * 32 * scale)
            matches = 0
            for row in range(rows):
                for column in range(columns):
                    r, g, b = pixel(int((column * 32 + 16) * scale), int((row * 32 + 16) * scale))
                    dark = (column + row) % 2 == 0
                    if (dark and max(r, g, b) < 100) or (not dark and 140 < min(r, g, b) < 230):
                        matches += 1
            # The bar may cover a couple of columns; everything else must be the board.
            self.assertGreaterEqual(matches, columns * rows * 0.8, f"{matches} blocks of {columns * rows}")

    def test_pointer_wheel_key_and_text_reach_the_helper(self):
        with WebServer("--test") as server, Chromium() as chrome:
            page = open_viewer(chrome, server)
            x, y = canvas_centre(page)
            click(page, x, y)
            page.call("Input.dispatchMouseEvent", type="mouseWheel", x=x, y=y, deltaX=0, deltaY=100)
            key(page, "KeyA", "a", 65)
            page.call("Input.insertText", text="é€ x")
            # The test display is 1280 × 720 pixels at scale 2: its centre is point 320, 180.
            expected = ["input mouse 5 320,180 count=0", "input mouse 1 320,180 count=1",
                        "input mouse 2 320,180 count=1", "input wheel 0,-100",
                        "input key KeyA down vk=0 flags=0", "input key KeyA up vk=0 flags=0",
                        "input text é€ x"]
            wait_until(lambda: in_order(expected, server.trace()), 20,
                       f"the trace {expected}, have {server.trace()}")


def helper_pid(server):
    with open(f"/proc/{server.process.pid}/task/{server.process.pid}/children") as f:
        return int(f.read().split()[0])


def state_line(page):
    return page.evaluate("document.getElementById('state').textContent")


# Keeps the page's socket where a test can hand it records of its own making.
CATCH_SOCKET = """(() => { const Real = WebSocket;
  window.WebSocket = function (...args) { const s = new Real(...args); window.pageSocket = s; return s; };
  Object.assign(window.WebSocket, Real); window.WebSocket.prototype = Real.prototype; })();"""


def message_record(body):
    """A JSON message record as the server sends one, for the page's onmessage."""
    data = json.dumps(body).encode()
    head = bytes([5, 0]) + (0).to_bytes(8, "little") + len(data).to_bytes(4, "little")
    return f"new Uint8Array({list(head + data)}).buffer"


class PageStates(unittest.TestCase):
    """What the page says and shows when things go wrong around it."""

    def test_a_silent_helper_dims_the_picture_until_it_speaks_again(self):
        with WebServer("--test") as server, Chromium() as chrome:
            page = open_viewer(chrome, server)
            page.wait_for("vivodoStats.helper !== undefined", 20, "the helper's statistics")
            helper = helper_pid(server)
            os.kill(helper, signal.SIGSTOP)
            try:
                page.wait_for("vivodoStats.dimmed === true", 15, "the picture dimmed")
                self.assertIn("stale", state_line(page))
                self.assertIn("stale", page.evaluate("document.getElementById('screen').className"))
            finally:
                os.kill(helper, signal.SIGCONT)
            page.wait_for("vivodoStats.dimmed === false && vivodoStats.state === 'connected'", 15,
                          "the picture live again")

    def test_the_token_leaves_the_address_and_a_reload_still_gets_in(self):
        with WebServer("--test") as server, Chromium() as chrome:
            page = open_viewer(chrome, server)
            self.assertNotIn(server.token, page.evaluate("location.href"))
            self.assertNotIn(server.token, page.evaluate("history.length > 0 && document.URL"))
            page.call("Page.reload")
            page.wait_for("window.vivodoStats && vivodoStats.framesDecoded >= 1", 60, "a picture after the reload")
            self.assertNotIn(server.token, page.evaluate("location.href"))

    def test_server_away_counts_down_and_a_restarted_server_is_knocked_on(self):
        # A new run makes a new token: the page must tell that apart from a server still away.
        with Chromium() as chrome:
            with WebServer("--test") as first:
                page = open_viewer(chrome, first)
                # Only a painted picture is dimmed, and painting may trail decoding.
                page.wait_for("vivodoStats.framesPainted >= 1", 15, "a painted picture")
                port = first.host.rsplit(":", 1)[1]
            page.wait_for("document.getElementById('state').textContent.includes('trying again')", 15,
                          "the countdown while the server is away")
            self.assertTrue(page.evaluate("vivodoStats.dimmed"))
            with WebServer("--test", "--port", port):
                page.wait_for("vivodoStats.connectionState === 'refused'", 15, "the new token told")
                self.assertIn("open the address it printed", state_line(page))

    def test_a_server_back_with_the_same_token_is_joined_again(self):
        # The token file keeps the address good across a restart: the page comes back by itself.
        with tempfile.TemporaryDirectory() as scratch, Chromium() as chrome:
            token = os.path.join(scratch, "token")
            with WebServer("--test", "--token-file", token) as first:
                page = open_viewer(chrome, first)
                port = first.host.rsplit(":", 1)[1]
            page.wait_for("document.getElementById('state').textContent.includes('trying again')", 15,
                          "the countdown while the server is away")
            with WebServer("--test", "--token-file", token, "--port", port):
                page.wait_for("vivodoStats.connections === 2 && vivodoStats.state === 'connected'", 5,
                              "connected again within 5 s of the server's return")
                painted = page.evaluate("vivodoStats.framesPainted")
                page.wait_for(f"vivodoStats.framesPainted > {painted} + 10", 15, "pictures from the new server")
                self.assertFalse(page.evaluate("vivodoStats.dimmed"))

    def test_a_dropped_socket_comes_back_by_itself(self):
        # The server closes a page that sends too much; the page knocks, finds it there with
        # the same token, and connects again without a reload.
        with WebServer("--test") as server, Chromium() as chrome:
            page = chrome.open(server.url, before_load=CATCH_SOCKET)
            page.wait_for("window.vivodoStats && vivodoStats.framesPainted >= 1", 60, "a picture")
            page.evaluate("pageSocket.send('x'.repeat(70000))")
            page.wait_for("vivodoStats.closeCode !== null", 10, "the server's close")
            page.wait_for("vivodoStats.connections === 2 && vivodoStats.state === 'connected'", 15,
                          "connected again")
            # Pictures of the new connection, not ones the first left in the decoder.
            painted = page.evaluate("vivodoStats.framesPainted")
            page.wait_for(f"vivodoStats.framesPainted > {painted} + 10", 15, "pictures on the second connection")

    def test_a_worker_that_cannot_start_leaves_the_painting_to_the_page(self):
        # As a content policy without blob workers does: the worker fails after it was made.
        failing = ("const RealWorker = Worker; window.Worker = function () {"
                   " return new RealWorker(URL.createObjectURL(new Blob(['throw new Error(\"no\")']))); };")
        with WebServer("--test") as server, Chromium() as chrome:
            page = chrome.open(server.url, before_load=failing)
            page.wait_for("window.vivodoStats && vivodoStats.framesPainted >= 1", 60, "a picture painted on the page")
            self.assertEqual(page.evaluate("vivodoStats.paintedBy"), "page")

    def test_without_webcodecs_the_page_says_what_is_missing(self):
        with WebServer("--test") as server, Chromium() as chrome:
            page = chrome.open(server.url, before_load="delete window.VideoDecoder; delete window.EncodedVideoChunk;")
            page.wait_for("window.vivodoStats && vivodoStats.decoderProblem", 20, "the decoder problem")
            self.assertIn("no WebCodecs video decoder", state_line(page))
            self.assertEqual(page.evaluate("vivodoStats.connections"), 0)


class PageMessages(unittest.TestCase):
    def test_viewers_notices_and_the_desktop_going_away(self):
        with WebServer("--test") as server, Chromium() as chrome:
            page = chrome.open(server.url, before_load=CATCH_SOCKET)
            page.wait_for("window.vivodoStats && vivodoStats.framesPainted >= 1", 60, "a picture")

            def deliver(body):
                page.evaluate(f"pageSocket.onmessage(new MessageEvent('message', {{data: {message_record(body)}}}))")

            text = "document.getElementById('{}').textContent"
            deliver({"t": "viewers", "count": 1})
            deliver({"t": "something new", "x": [1]})  # unknown: ignored
            self.assertEqual(page.evaluate(text.format("viewers")), "1 viewer")
            deliver({"t": "viewers", "count": 2})
            self.assertEqual(page.evaluate(text.format("viewers")), "2 viewers")
            self.assertEqual(page.evaluate(text.format("notice")), "Another viewer joined.")
            deliver({"t": "notice", "text": "asked 60 fps; the plan gives 30"})
            self.assertEqual(page.evaluate(text.format("notice-figure")), "asked 60 fps; the plan gives 30")
            deliver({"t": "status", "state": "lost", "message": "화면 기록", "permission": {"screenRecording": False}})
            self.assertIn("the desktop went away", page.evaluate(text.format("state")))
            self.assertTrue(page.evaluate("vivodoStats.dimmed"))
            deliver({"t": "status", "state": "ok"})
            page.wait_for("vivodoStats.state === 'connected' && !vivodoStats.dimmed", 10, "back to connected")


class PageControls(unittest.TestCase):
    def test_keys_after_a_click_on_the_bars_and_moves_one_per_frame(self):
        with WebServer("--test") as server, Chromium() as chrome:
            # A window taller than the picture: bars above and below it.
            page = chrome.open(server.url, height=900)
            page.wait_for("window.vivodoStats && vivodoStats.framesDecoded >= 1", 60, "a picture")
            left, top, width, height = page.evaluate(CANVAS_RECT)
            self.assertGreater(top, 50, "no bar above the picture")
            click(page, left + width / 2, top + height + 20)
            key(page, "KeyB", "b", 66)
            wait_until(lambda: "input key KeyB down vk=11 flags=0" in server.trace(), 20, "KeyB after the click")
            # Forty moves within one animation frame: one move, the last, goes out.
            page.evaluate(f"""(() => {{ const c = document.getElementById('screen');
                for (let i = 0; i < 40; i++)
                  c.dispatchEvent(new MouseEvent('mousemove', {{clientX: {left} + 10 + i * 10, clientY: {top} + 100}}));
                }})()""")
            # 400 CSS pixels into a 1280-pixel picture of a display 640 points wide; 100 of 720
            # down is 50 of 360.
            last = "input mouse 5 200,50 count=0"
            wait_until(lambda: last in server.trace(), 20, last)
            moves = [line for line in server.trace() if line.startswith("input mouse 5 ") and line.endswith(",50 count=0")]
            self.assertEqual(moves, [last])

    def test_toolbar_special_keys_scale_and_composition(self):
        with WebServer("--test") as server, Chromium() as chrome:
            page = open_viewer(chrome, server)

            def press(action):
                x, y = page.evaluate(f"(() => {{ const r = document.querySelector('[data-action={action}]')"
                                     ".getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; })()")
                click(page, x, y)

            press("super")
            expected = ["input key MetaLeft down vk=55 flags=100000", "input key MetaLeft up vk=55 flags=0"]
            wait_until(lambda: in_order(expected, server.trace()), 20, f"{expected} in {server.trace()}")
            # Print goes as the Mac key in its place, which the desktop gets as Print.
            press("print")
            expected = ["input key F13 down vk=105", "input key F13 up vk=105"]
            wait_until(lambda: in_order(expected, [" ".join(line.split()[:5]) for line in server.trace()]), 20,
                       f"{expected} in {server.trace()}")
            press("sas")
            page.wait_for("document.getElementById('notice').textContent.includes('Ctrl+Alt+Del')", 20,
                          "the helper's answer to Ctrl+Alt+Del, in English")
            # The keyboard is still the desktop's after the toolbar.
            key(page, "KeyC", "c", 67)
            wait_until(lambda: "input key KeyC down vk=8 flags=0" in server.trace(), 20, "KeyC after the toolbar")

            press("scale")
            page.wait_for("document.getElementById('screen').getBoundingClientRect().width === "
                          "vivodoStats.picture.width", 10, "the picture one to one")

            page.call("Input.imeSetComposition", text="かな", selectionStart=2, selectionEnd=2)
            page.wait_for("!document.getElementById('composition').hidden && "
                          "document.getElementById('composition').textContent === 'かな'", 10,
                          "the composition shown")
            page.call("Input.insertText", text="仮名")
            wait_until(lambda: "input text 仮名" in server.trace(), 20, f"the committed text in {server.trace()}")
            self.assertTrue(page.evaluate("document.getElementById('composition').hidden"))


class UpgradeGate(unittest.TestCase):
    def request(self, server, target, host, origin, upgrade, whole=False):
        """The status of the answer (or the whole answer). A tuple of hosts or origins sends
        the header once for each."""
        hosts = host if isinstance(host, tuple) else (host,)
        lines = [f"GET {target} HTTP/1.1"] + [f"Host: {h}" for h in hosts]
        if upgrade:
            lines += ["Upgrade: websocket", "Connection: Upgrade", "Sec-WebSocket-Version: 13",
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="]
        if origin is not None:
            lines += [f"Origin: {o}" for o in (origin if isinstance(origin, tuple) else (origin,))]
        port = int(server.host.rsplit(":", 1)[1])
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
            reply = b""
            while (whole or b"\r\n" not in reply) and not (upgrade and b"\r\n\r\n" in reply):
                chunk = s.recv(4096)
                if not chunk:
                    break
                reply += chunk
        if whole:
            return reply
        return int(reply.split(b" ")[1]) if reply else None

    def test_token_origin_and_host_table(self):
        with WebServer("--test") as server:
            host, origin, token = server.host, server.origin, server.token
            port = int(host.rsplit(":", 1)[1])
            near = token[:-1] + ("0" if token[-1] != "0" else "1")
            ws = f"/ws?token={token}"
            cases = [
                ("right socket", ws, host, origin, True, 101),
                ("right page", f"/?token={token}", host, None, False, 200),
                ("wrong token", "/ws?token=" + "0" * 32, host, origin, True, 403),
                ("token one digit off", f"/ws?token={near}", host, origin, True, 403),
                ("token cut short", f"/ws?token={token[:16]}", host, origin, True, 403),
                ("token twice", f"/ws?token={token}&token={token}", host, origin, True, 403),
                ("no token", "/ws", host, origin, True, 403),
                ("page without token", "/", host, None, False, 200),
                ("page with a wrong token", "/?token=" + "0" * 32, host, None, False, 403),
                ("another site's origin", ws, host, "http://evil.example", True, 403),
                ("origin on another port", ws, host, f"http://127.0.0.1:{port + 1}", True, 403),
                ("https origin", ws, host, f"https://{host}", True, 403),
                ("no origin", ws, host, None, True, 403),
                ("rebinding host", ws, f"evil.example:{port}", f"http://evil.example:{port}", True, 403),
                ("localhost host", ws, f"localhost:{port}", f"http://localhost:{port}", True, 101),
                ("forwarded port", ws, f"[::1]:{port + 1}", f"http://[::1]:{port + 1}", True, 101),
                ("forwarded port, origin of ours", ws, f"localhost:{port + 1}", origin, True, 403),
                ("host without port", ws, "127.0.0.1", "http://127.0.0.1", True, 101),
                ("rebinding host, loopback origin", ws, f"evil.example:{port}", f"http://localhost:{port}", True,
                 403),
                ("socket path without upgrade", ws, host, origin, False, 403),
                ("other path", f"/other?token={token}", host, None, False, 403),
                ("host twice", ws, (host, "evil.example"), origin, True, 403),
                ("origin twice", ws, host, (origin, "http://evil.example"), True, 403),
            ]
            for name, target, host_header, origin_header, upgrade, status in cases:
                with self.subTest(name):
                    self.assertEqual(self.request(server, target, host_header, origin_header, upgrade), status)
            # A refusal says why, and never with the token.
            answer = self.request(server, f"/ws?token={near}", host, origin, True, whole=True)
            self.assertIn(b"wrong or missing token", answer)
            self.assertNotIn(near.encode(), answer)
            log = server.error_text()
            self.assertIn("refused GET /ws from 127.0.0.1", log)
            self.assertNotIn(token, log)
            self.assertNotIn(near, log)
            self.assertNotIn(token[:16], log)

    def test_oversized_message_closes_only_that_page(self):
        with WebServer("--test") as server:
            url = f"ws://{server.host}/ws?token={server.token}"
            big = websocket.create_connection(url, origin=server.origin, timeout=10)
            other = websocket.create_connection(url, origin=server.origin, timeout=10)
            try:
                big.send('{"t":"clipboard","text":"' + "x" * (64 * 1024) + '"}')
            except OSError:
                pass  # closed while we were still sending: just as good
            with self.assertRaises((websocket.WebSocketConnectionClosedException, OSError)):
                deadline = time.monotonic() + 10
                while time.monotonic() < deadline:
                    big.recv()
            other.send('{"t":"ping","c":7}')
            while True:
                frame = other.recv()
                if frame[0] == 5 and b'"pong"' in frame:
                    break
            self.assertIn("over 64 KiB", server.error_text())
            other.close()


def records(ws, until, timeout):
    """(kind, flags, payload) of each record the socket brings, until `until` says stop."""
    deadline = time.monotonic() + timeout
    ws.settimeout(1)
    while time.monotonic() < deadline:
        try:
            frame = ws.recv()
        except websocket.WebSocketTimeoutException:
            frame = None
        if frame is not None:
            yield frame[0], frame[1], frame[14:]
        if until():
            return
    raise AssertionError(f"timed out after {timeout} s waiting for the stream")


def notices(ws, count):
    found = []
    for kind, _, payload in records(ws, lambda: len(found) >= count, 30):
        if kind == 5 and json.loads(payload)["t"] == "notice":
            found.append(payload)
    return found


class TokenFile(unittest.TestCase):
    def test_the_token_survives_a_restart(self):
        with tempfile.TemporaryDirectory() as scratch:
            path = os.path.join(scratch, "token")
            with WebServer("--test", "--token-file", path) as server:
                first = server.token
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
            with open(path) as f:
                self.assertEqual(f.read(), first + "\n")
            with WebServer("--test", "--token-file", path) as server:
                self.assertEqual(server.token, first)
                ws = websocket.create_connection(f"ws://{server.host}/ws?token={first}", origin=server.origin,
                                                 timeout=10)
                ws.close()

    def test_a_file_others_can_read_or_without_a_token_is_refused(self):
        token = "0123456789abcdef" * 2
        cases = [
            ("readable by the group", token + "\n", 0o640, "other users may read or change it"),
            ("readable by everyone", token, 0o644, "other users may read or change it"),
            ("written by the group", token, 0o620, "other users may read or change it"),
            ("too short", token[:31], 0o600, "does not hold a token"),
            ("upper case", token.upper(), 0o600, "does not hold a token"),
            ("two lines", token + "\n" + token + "\n", 0o600, "does not hold a token"),
            ("empty", "", 0o600, "does not hold a token"),
            ("a link", None, 0o600, "is a symbolic link"),
            ("a folder", None, 0o700, "not a regular file"),
        ]
        with tempfile.TemporaryDirectory() as scratch:
            for name, text, mode, said in cases:
                with self.subTest(name):
                    path = os.path.join(scratch, name.replace(" ", "-"))
                    if name == "a link":
                        target = path + ".target"
                        with open(target, "w") as f:
                            f.write(token)
                        os.chmod(target, 0o600)
                        os.symlink(target, path)
                    elif name == "a folder":
                        os.mkdir(path, mode)
                    else:
                        with open(path, "w") as f:
                            f.write(text)
                        os.chmod(path, mode)
                    run = subprocess.run([os.environ["VIVODO_WEB"], "--helper", os.environ["VIVODO_HELPER"],
                                          "--test", "--token-file", path], capture_output=True, timeout=30)
                    self.assertEqual(run.returncode, 2, run.stderr)
                    self.assertEqual(run.stdout, b"")
                    self.assertIn(b"--token-file", run.stderr)
                    self.assertIn(said.encode(), run.stderr)
                    self.assertNotIn(token[:20].encode(), run.stderr)


class PlanNotice(unittest.TestCase):
    def test_a_wish_the_plan_cannot_give_is_told_to_every_page(self):
        # The test pattern runs on x264, whose plan caps the frame rate at 30.
        with WebServer("--test", "--fps", "60", "--width", "1000") as server:
            url = f"ws://{server.host}/ws?token={server.token}"
            said = b'{"t":"notice","text":"asked 60 fps; the plan gives 30 fps"}'
            first = websocket.create_connection(url, origin=server.origin, timeout=10)
            self.assertEqual(notices(first, 1), [said])
            # One that comes later hears it too; a stream started again says it again.
            later = websocket.create_connection(url, origin=server.origin, timeout=10)
            self.assertEqual(notices(later, 1), [said])
            first.close()
            later.close()
            self.assertEqual(server.error_text().count("asked 60 fps; the plan gives 30 fps"), 1)
        # A bit rate past the ceiling is told the same way.
        with WebServer("--test", "--kbps", "90000") as server:
            page = websocket.create_connection(f"ws://{server.host}/ws?token={server.token}", origin=server.origin,
                                               timeout=10)
            self.assertEqual(notices(page, 1),
                             [b'{"t":"notice","text":"asked 90000 kbit/s; the plan gives 50000 kbit/s"}'])
            page.close()
            wait_until(lambda: "asked 90000 kbit/s" in server.error_text(), 10, "the notice on standard error")


class PrimarySelection(unittest.TestCase):
    """With --primary the X PRIMARY selection goes both ways as well; without it, only CLIPBOARD."""

    def test_primary_both_ways_only_when_asked(self):
        for mirrored in (True, False):
            with self.subTest(mirrored=mirrored), Xvfb() as xvfb:
                env = xvfb.env()
                env.pop("VANTLE_SCREEN_TEST_SOURCE", None)

                def own(selection, text):
                    # xclip stays in the background serving it, as a terminal holding a selection.
                    subprocess.run(["xclip", "-i", "-selection", selection], input=text.encode(), env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10, check=True)

                def pasted(selection):
                    return subprocess.run(["xclip", "-o", "-selection", selection], env=env, capture_output=True,
                                          timeout=10).stdout.decode()

                def clipboard_messages(ws, count):
                    found = []
                    for kind, _, payload in records(ws, lambda: len(found) >= count, 30):
                        if kind == 5 and json.loads(payload)["t"] == "clipboard":
                            found.append(json.loads(payload)["text"])
                    return found

                with WebServer(*(["--primary"] if mirrored else []), env=env) as server:
                    ws = websocket.create_connection(f"ws://{server.host}/ws?token={server.token}",
                                                     origin=server.origin, timeout=10)
                    # The screen record comes once the helper reads requests, its clipboard
                    # watch in place by then.
                    kinds = []
                    for kind, _, _ in records(ws, lambda: 3 in kinds, 30):
                        kinds.append(kind)
                    # Text selected in a terminal, then a copy somewhere else.
                    own("primary", "selected in a terminal")
                    if mirrored:
                        self.assertEqual(clipboard_messages(ws, 1), ["selected in a terminal"])
                    own("clipboard", "copied")
                    self.assertEqual(clipboard_messages(ws, 1), ["copied"])

                    ws.send(json.dumps({"t": "clipboard", "text": "from the page ✓"}))
                    wait_until(lambda: pasted("clipboard") == "from the page ✓", 20, "the page's text on CLIPBOARD")
                    self.assertEqual(pasted("primary"), "from the page ✓" if mirrored else "selected in a terminal")
                    ws.close()


class SharpDefault(unittest.TestCase):
    """Without options, a desktop wider than 1280 pixels is sent at its own width, text sharp."""

    def test_a_1600_pixel_desktop_streams_at_1600_and_40_db(self):
        width, height = 1600, 900
        with Xvfb(width, height) as xvfb, tempfile.TemporaryDirectory() as scratch:
            env = xvfb.env()
            env.pop("VANTLE_SCREEN_TEST_SOURCE", None)
            text = os.path.join(scratch, "text")
            with open(text, "w") as f:
                for n in range(60):
                    f.write(f"{n:3} The quick brown fox jumps over the lazy dog 0123456789 {{}}[]()<> "
                            f"sphinx of black quartz, judge my vow; {n * 7919 % 1000:03} ~!@#$%^&*\n")
            terminal = subprocess.Popen(["xterm", "-geometry", "190x62+0+0", "-hold", "-e", "cat", text],
                                        env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                wait_until(lambda: subprocess.run(["xdotool", "search", "--class", "xterm"], env=env,
                                                  capture_output=True).returncode == 0, 20, "the terminal")
                with WebServer(env=env) as server:
                    ws = websocket.create_connection(f"ws://{server.host}/ws?token={server.token}",
                                                     origin=server.origin, timeout=10)
                    screen, video, last = None, [], [time.monotonic()]
                    # Until the picture falls quiet: the terminal drawn, then its refinements.
                    for kind, _, payload in records(ws, lambda: video and time.monotonic() - last[0] > 3, 90):
                        if kind == 3:
                            screen = json.loads(payload)
                        elif kind == 1:
                            video.append(payload)
                            last[0] = time.monotonic()
                    ws.close()
                self.assertEqual((screen["videoWidth"], screen["videoHeight"]), (width, height))
                self.assertEqual(screen["quality"], "auto")
                decoded = self.last_luma(b"".join(video), width, height, scratch)
                shown = self.screen_luma(xvfb, width, height)
            finally:
                terminal.terminate()
                terminal.wait(10)
            # Over the terminal's text, where a blurred stream loses the most.
            area = [(x, y) for y in range(0, 760) for x in range(0, 1120)]
            error = sum((shown[y * width + x] - decoded[y * width + x]) ** 2 for x, y in area) / len(area)
            quality = 10 * math.log10(255 * 255 / max(error, 1e-9))
            self.assertGreaterEqual(quality, 40, f"text PSNR {quality:.1f} dB")

    @staticmethod
    def last_luma(stream, width, height, scratch):
        path = os.path.join(scratch, "stream.h264")
        with open(path, "wb") as f:
            f.write(stream)
        raw = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "h264", "-i", path, "-fps_mode",
                              "passthrough", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-"],
                             capture_output=True, timeout=120, check=True).stdout
        size = width * height * 3 // 2
        return raw[len(raw) - size:len(raw) - size + width * height]

    @staticmethod
    def screen_luma(xvfb, width, height):
        """The screen as the helper's BT.709 video-range conversion sees it."""
        raw = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "x11grab", "-draw_mouse", "0",
                              "-video_size", f"{width}x{height}", "-i", xvfb.display, "-frames:v", "1",
                              "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                             env=xvfb.env(), capture_output=True, timeout=60, check=True).stdout
        return [16 + 219 * (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255
                for r, g, b in zip(raw[0::3], raw[1::3], raw[2::3])]


class HeldInput(unittest.TestCase):
    def test_a_page_that_drops_releases_what_it_held_while_another_stays(self):
        # Keycodes of the usual X keymap: 37 Control_L, 50 Shift_L, 38 a.
        with Xvfb() as xvfb:
            env = xvfb.env()
            with WebServer(env=env) as server:
                holder, bystander = connect_page(server), connect_page(server)
                for request in ({"t": "kbd", "code": "ControlLeft", "down": True},
                                {"t": "kbd", "code": "ShiftLeft", "down": True},
                                {"t": "kbd", "code": "KeyA", "down": True},
                                {"t": "kbd", "code": "KeyA", "down": False},
                                {"t": "button", "button": 0, "down": True, "x": 10, "y": 10}):
                    holder.send(json.dumps(request))
                wait_until(lambda: x_held(env) == ({37, 50}, {1}), 20, "Ctrl, Shift and button 1 down")
                # The bystander holds Shift too: that one stays down, as its page has it.
                bystander.send('{"t":"kbd","code":"ShiftRight","down":true}')
                wait_until(lambda: 62 in x_held(env)[0], 20, "the bystander's Shift down")
                reset(holder)
                wait_until(lambda: x_held(env) == ({62}, set()), 20,
                           f"only the bystander's Shift down; have {x_held(env)}")
                # A page's own releaseAll lets go of its keys, not another page's.
                other = connect_page(server)
                other.send('{"t":"kbd","code":"AltLeft","down":true}')
                wait_until(lambda: 64 in x_held(env)[0], 20, "Alt down")
                other.send('{"t":"releaseAll"}')
                wait_until(lambda: x_held(env) == ({62}, set()), 20,
                           f"the bystander's Shift alone; have {x_held(env)}")
                other.close()
                bystander.close()


class Relay(unittest.TestCase):
    def test_a_page_cannot_change_the_stream_for_everyone(self):
        # Each request, then a key a page may send as a marker that the request was handled;
        # then a page joining later must still get the stream the command line asked for.
        cases = [("stop", '{"t":"stop"}'),
                 ("a tiny slow start", '{"t":"start","width":2,"fps":5,"kbps":1}'),
                 ("an input source switch", '{"t":"ime","mode":"alpha"}')]
        with WebServer("--test") as server:
            bystander = connect_page(server)
            for number, (name, request) in enumerate(cases):
                with self.subTest(name):
                    attacker = connect_page(server)
                    attacker.send(request)
                    marker = f"Digit{number}"
                    attacker.send(json.dumps({"t": "kbd", "code": marker, "down": True}))
                    attacker.send(json.dumps({"t": "kbd", "code": marker, "down": False}))
                    wait_until(lambda: any(line.startswith(f"input key {marker} up") for line in server.trace()),
                               20, "the marker key")
                    attacker.close()
                    late, frames = connect_page(server), []
                    wait_until(lambda: frames.append(late.recv()) or any(f[0] == 1 for f in frames), 20,
                               "video for a page that joins later")
                    screens = [json.loads(f[14:]) for f in frames if f[0] == 3]
                    self.assertTrue(screens, "no screen record")
                    self.assertGreater(screens[-1]["videoWidth"], 2, screens[-1])
                    self.assertNotEqual(screens[-1]["fps"], 5, screens[-1])
                    late.close()
            bystander.close()

    def test_view_only_pages_see_but_do_not_drive(self):
        with WebServer("--test", "--view-only") as server:
            page = connect_page(server)
            page.send('{"t":"kbd","code":"KeyC","down":true}')
            page.send('{"t":"clipboard","text":"x"}')
            page.send('{"t":"ping","c":1}')
            frames = []
            wait_until(lambda: frames.append(page.recv()) or any(f[0] == 1 and f[1] & 1 for f in frames), 20,
                       "a key frame")
            wait_until(lambda: frames.append(page.recv()) or '"pong"' in "".join(message_bodies(frames)), 20,
                       "the pong that follows what was sent")
            self.assertEqual(server.trace(), [])
            self.assertNotIn("clipboard", "".join(message_bodies(frames)))
            page.close()

    def test_every_page_hears_how_many_viewers_there_are(self):
        with WebServer("--test") as server:
            first = connect_page(server)
            heard = []

            def hears(count):
                def check():
                    heard.extend(json.loads(body) for body in message_bodies([first.recv()]))
                    viewers = [body["count"] for body in heard if body.get("t") == "viewers"]
                    return viewers and viewers[-1] == count
                return check
            wait_until(hears(1), 20, f"one viewer; heard {heard}")
            second = connect_page(server)
            wait_until(hears(2), 20, f"two viewers; heard {heard}")
            reset(second)
            wait_until(hears(1), 20, f"one viewer again; heard {heard}")
            self.assertIn({"t": "viewers", "count": 2}, heard)
            first.close()

    def test_a_ping_is_answered_to_its_page_alone(self):
        with WebServer("--test") as server:
            asker, other = connect_page(server), connect_page(server)
            asker.send('{"t":"ping","c":7}')
            seen = []
            wait_until(lambda: seen.append(asker.recv()) or '"c":7' in "".join(message_bodies(seen)), 20,
                       "the asker's pong")
            other.send('{"t":"ping","c":8}')
            bodies = []
            wait_until(lambda: bodies.extend(message_bodies([other.recv()])) or any('"c":8' in b for b in bodies),
                       20, "the other page's own pong")
            self.assertFalse([b for b in bodies if '"c":7' in b], bodies)
            asker.close()
            other.close()

    def test_key_frame_asks_are_limited_per_page(self):
        with WebServer("--test", "--fps", "30") as server:
            asker, bystander = connect_page(server), connect_page(server)
            stop = threading.Event()

            def flood():
                while not stop.wait(0.02):
                    asker.send('{"t":"keyframe"}')
            keys = []
            thread = threading.Thread(target=flood, daemon=True)
            thread.start()
            started = time.monotonic()
            try:
                while time.monotonic() - started < 4:
                    frame = bystander.recv()
                    if frame[0] == 1 and frame[1] & 1:
                        keys.append(time.monotonic())
            finally:
                stop.set()
                thread.join()
            # Two hundred asks in four seconds: about one key frame a second may answer them.
            self.assertLessEqual(len(keys), 8, f"{len(keys)} key frames for the bystander in 4 s")
            asker.close()
            bystander.close()


class Crowd(unittest.TestCase):
    """Strangers on the machine: they may knock, but never keep the owner out or grow us."""

    SERVER = ("--test",)

    def serve(self, **options):
        return WebServer(*self.SERVER, **options)

    def open(self, server, timeout):
        """A connection to the server, through its TLS when it has one."""
        port = int(server.host.rsplit(":", 1)[1])
        plain = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        return unchecked_tls().wrap_socket(plain) if server.scheme == "https" else plain

    def page_loads(self, server, timeout):
        request = f"GET /?token={server.token} HTTP/1.1\r\nHost: {server.host}\r\n\r\n".encode()
        with self.open(server, timeout) as s:
            s.sendall(request)
            return s.recv(64).startswith(b"HTTP/1.1 200")

    def test_idle_strangers_cannot_fill_the_descriptors(self):
        def few_descriptors():
            resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))
        with self.serve(preexec_fn=few_descriptors) as server:
            port = int(server.host.rsplit(":", 1)[1])
            strangers = [socket.create_connection(("127.0.0.1", port), timeout=10) for _ in range(150)]
            try:
                started = time.monotonic()
                # Strangers' connections time out after 10 s; the owner must not wait for that.
                self.assertTrue(self.page_loads(server, 5))
                self.assertLess(time.monotonic() - started, 5)
            finally:
                for s in strangers:
                    s.close()

    def test_the_soft_descriptor_limit_is_raised_to_the_hard_one(self):
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        with self.serve(preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (64, hard))) as server:
            with open(f"/proc/{server.process.pid}/limits") as f:
                line = next(line for line in f if line.startswith("Max open files"))
            self.assertEqual(line.split()[3], "unlimited" if hard == resource.RLIM_INFINITY else str(hard), line)

    def test_the_helper_inherits_only_its_pipes(self):
        with self.serve() as server:
            def targets(pid):
                found = {}
                for fd in os.listdir(f"/proc/{pid}/fd"):
                    try:
                        found[int(fd)] = os.readlink(f"/proc/{pid}/fd/{fd}")
                    except FileNotFoundError:
                        pass
                return found
            helper = targets(server.helper_pid())
            ours = set(targets(server.process.pid).values())
            # Event and timer descriptors all read "anon_inode:[eventfd]" and the like: the
            # helper's own queues would look shared. Sockets and pipes name their inode.
            shared = {fd: target for fd, target in helper.items()
                      if target in ours and not target.startswith("anon_inode:")}
            self.assertEqual(sorted(shared), [0, 1, 2], shared)
            self.assertTrue(all(t.startswith("pipe:") for t in shared.values()), shared)

    def test_pages_cannot_queue_without_bound_for_a_stalled_helper(self):
        # Under AddressSanitizer freed memory waits in a quarantine, which would count here.
        asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=0"]))
        with self.serve(env={"ASAN_OPTIONS": asan}) as server:
            helper = server.helper_pid()
            os.kill(helper, signal.SIGSTOP)
            try:
                before = server.rss_kib()
                paste = json.dumps({"t": "clipboard", "text": "x" * 60000})

                def flood():
                    page = connect_page(server, timeout=3)
                    try:
                        for _ in range(40):
                            page.send(paste)
                    except (OSError, websocket.WebSocketException):
                        pass  # not read any more: what we wanted
                    return page
                pages = []
                threads = [threading.Thread(target=lambda: pages.append(flood())) for _ in range(100)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
                grown = server.rss_kib() - before
                self.assertLess(grown, 64 * 1024, f"vivodo-web grew by {grown} KiB for 100 pages")
            finally:
                os.kill(helper, signal.SIGCONT)
            # And it goes on serving once the helper reads again.
            fresh = connect_page(server)
            frames = []
            wait_until(lambda: frames.append(fresh.recv()) or any(f[0] == 1 for f in frames), 30, "video")
            for page in pages:
                page.close()

    def test_refusals_are_logged_a_few_per_peer_then_counted(self):
        with self.serve() as server:
            for _ in range(300):
                with self.open(server, 10) as s:
                    s.sendall(f"GET /?token=0 HTTP/1.1\r\nHost: {server.host}\r\n\r\n".encode())
                    s.recv(64)
            wait_until(lambda: "more requests" in server.error_text(), 30, "the count of refusals not shown")
            lines = [line for line in server.error_text().splitlines() if "refused" in line]
            self.assertLessEqual(len(lines), 5, lines)
            self.assertIn("refused 297 more requests", "".join(lines))


class CrowdOverTls(Crowd):
    """The same strangers against HTTPS: every limit holds with TLS in front of it."""

    SERVER = ("--test", "--tls")

    def test_a_handshake_never_finished_is_given_up(self):
        with self.serve() as server:
            port = int(server.host.rsplit(":", 1)[1])
            # Silence, and half a ClientHello: both are closed once the request deadline passes.
            silent = socket.create_connection(("127.0.0.1", port), timeout=30)
            half = socket.create_connection(("127.0.0.1", port), timeout=30)
            half.sendall(bytes([0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03]))
            for stranger in (silent, half):
                with stranger:
                    self.assertEqual(stranger.recv(4096), b"", "the server still holds the connection")
            self.assertTrue(self.page_loads(server, 10))


def tls_request(port, host, origin=None, target="/", upgrade=False, context=None, address="127.0.0.1"):
    """The status of an HTTPS request to address:port naming `host`."""
    lines = [f"GET {target} HTTP/1.1", f"Host: {host}"]
    if upgrade:
        lines += ["Upgrade: websocket", "Connection: Upgrade", "Sec-WebSocket-Version: 13",
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="]
    if origin:
        lines.append(f"Origin: {origin}")
    with socket.create_connection((address, port), timeout=10) as plain:
        with (context or unchecked_tls()).wrap_socket(plain) as s:
            s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
            reply = s.recv(4096)
    return int(reply.split(b" ")[1]) if reply else None


def secure_viewer(chrome, server, frames=1):
    page = chrome.open(server.url)
    page.wait_for(f"window.vivodoStats && vivodoStats.framesPainted >= {frames}", 60, f"{frames} painted pictures")
    return page


class Tls(unittest.TestCase):
    def test_https_and_wss_off_loopback_reach_an_x_application(self):
        # An address of the test's own namespace that is not loopback: what another machine uses.
        private_network()
        subprocess.run(["ip", "addr", "add", "192.0.2.1/24", "dev", "lo"], check=True)
        with Xvfb() as xvfb:
            env = xvfb.env()
            events = tempfile.TemporaryFile()
            xev = subprocess.Popen(["xev", "-geometry", "1280x800+0+0", "-event", "button", "-event", "keyboard"],
                                   env=env, stdout=events, stderr=subprocess.DEVNULL)
            try:
                wait_until(lambda: subprocess.run(["xdotool", "search", "--name", "Event Tester"], env=env,
                                                  capture_output=True).returncode == 0, 20, "xev's window")
                with WebServer("--tls", "--bind", "192.0.2.1", env=env) as server:
                    self.assertRegex(server.url, r"^https://192\.0\.2\.1:\d+/\?token=[0-9a-f]+$")
                    certificate = os.path.join(server.state, "certificate.pem")
                    # The fingerprint a person compares with the browser's, and files only we read.
                    self.assertIn(f"fingerprint {certificate_fingerprint(certificate)}", server.error_text())
                    for name in ("certificate.pem", "key.pem"):
                        self.assertEqual(os.stat(os.path.join(server.state, name)).st_mode & 0o777, 0o600, name)
                    self.assertEqual(os.stat(server.state).st_mode & 0o777, 0o700)
                    spki = f"--ignore-certificate-errors-spki-list={spki_hash(certificate)}"
                    with Chromium(args=[spki]) as chrome:
                        page = secure_viewer(chrome, server)
                        self.assertEqual(page.evaluate("[window.isSecureContext, location.protocol]"),
                                         [True, "https:"])
                        self.assertEqual(page.evaluate("vivodoStats.decodeErrors"), 0)
                        click_and_type_reach_xev(page, events)
            finally:
                xev.terminate()
                xev.wait(10)

    def test_a_start_that_cannot_be_served_safely_is_refused(self):
        with tempfile.TemporaryDirectory() as scratch:
            certificate, key = make_certificate(scratch, "desk.test")
            _, other_key = make_certificate(scratch, "other.test")
            garbage = os.path.join(scratch, "garbage.pem")
            with open(garbage, "w") as f:
                f.write("not a certificate\n")
            cases = [
                ("plain HTTP off loopback", ["--bind", "192.0.2.1"], "192.0.2.1 is not a loopback address"),
                ("plain HTTP on every address", ["--bind", "0.0.0.0"], "serving there needs TLS"),
                ("plain HTTP on every IPv6 address", ["--bind", "::"], "serving there needs TLS"),
                ("a missing certificate", ["--tls-cert", os.path.join(scratch, "none.pem"), "--tls-key", key],
                 "none.pem: cannot open: No such file or directory"),
                ("not a certificate", ["--tls-cert", garbage, "--tls-key", key], "holds no PEM certificate"),
                ("a missing key", ["--tls-cert", certificate, "--tls-key", os.path.join(scratch, "none.key")],
                 "none.key: cannot open"),
                ("not a key", ["--tls-cert", certificate, "--tls-key", garbage], "holds no PEM private key"),
                ("another certificate's key", ["--tls-cert", certificate, "--tls-key", other_key],
                 "does not belong to the certificate"),
                ("a certificate without its key", ["--tls-cert", certificate], "go together"),
                ("both kinds of TLS", ["--tls", "--tls-cert", certificate, "--tls-key", key], "either --tls"),
                ("a name without TLS", ["--host", "desk.test"], "--host needs TLS"),
            ]
            for name, args, words in cases:
                with self.subTest(name):
                    result = subprocess.run([os.environ["VIVODO_WEB"], "--helper", os.environ["VIVODO_HELPER"],
                                             "--test", "--duration", "5", *args], stdin=subprocess.DEVNULL,
                                            capture_output=True, text=True, timeout=30)
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertEqual(result.stdout, "")
                    self.assertIn(words, result.stderr)
                    self.assertTrue(result.stderr.startswith("vivodo-web: "), result.stderr)

    def test_the_names_a_certificate_carries_pass_the_host_check(self):
        with tempfile.TemporaryDirectory() as scratch:
            certificate, key = make_certificate(scratch, "desk.test")
            with WebServer("--test", "--tls-cert", certificate, "--tls-key", key, "--host", "alias.test") as server:
                port = int(server.host.rsplit(":", 1)[1])
                # The first --host is the address printed.
                self.assertEqual(server.origin, f"https://alias.test:{port}")
                self.assertIn(f"fingerprint {certificate_fingerprint(certificate)}", server.error_text())
                # Plain HTTP on the TLS port: no answer, and a line saying what came (first: each
                # peer's refusals are logged a few times, then counted).
                with socket.create_connection(("127.0.0.1", port), timeout=10) as plain:
                    plain.sendall(f"GET / HTTP/1.1\r\nHost: {server.host}\r\n\r\n".encode())
                    self.assertNotIn(b"HTTP/1.1 200", plain.recv(4096))
                wait_until(lambda: "TLS handshake with 127.0.0.1" in server.error_text(), 10, "the refusal line")
                ws = f"/ws?token={server.token}"
                cases = [
                    ("the printed name", f"alias.test:{port}", f"https://alias.test:{port}", 101),
                    ("the certificate's name", f"desk.test:{port}", f"https://desk.test:{port}", 101),
                    ("the certificate's address", f"127.0.0.1:{port}", f"https://127.0.0.1:{port}", 101),
                    ("a plain origin", f"desk.test:{port}", f"http://desk.test:{port}", 403),
                    ("another port", f"desk.test:{port + 1}", f"https://desk.test:{port + 1}", 403),
                    ("a name it does not carry", f"evil.test:{port}", f"https://evil.test:{port}", 403),
                    ("origin of another name", f"desk.test:{port}", f"https://evil.test:{port}", 403),
                ]
                for name, host, origin, status in cases:
                    with self.subTest(name):
                        self.assertEqual(tls_request(port, host, origin, ws, upgrade=True), status)
                # TLS 1.2 and 1.3 only, no compression.
                for version, works in ((ssl.TLSVersion.TLSv1_1, False), (ssl.TLSVersion.TLSv1_2, True),
                                       (ssl.TLSVersion.TLSv1_3, True)):
                    with self.subTest(version.name):
                        context = unchecked_tls(version, version)
                        if works:
                            with socket.create_connection(("127.0.0.1", port), timeout=10) as plain:
                                with context.wrap_socket(plain) as s:
                                    self.assertEqual(s.version(), version.name.replace("_", "."))
                                    self.assertIsNone(s.compression())
                        else:
                            with self.assertRaises(ssl.SSLError):
                                tls_request(port, server.host, context=context)

    def test_the_self_signed_certificate_is_kept_for_the_next_start(self):
        with tempfile.TemporaryDirectory() as state:
            env = {"XDG_STATE_HOME": state}
            runs = []
            for extra in ([], [], ["--host", "desk.test"]):
                with WebServer("--test", "--tls", *extra, env=env) as server:
                    text = server.error_text()
                    runs.append((text.split("fingerprint ")[1].split()[0], "made a self-signed" in text))
            certificate = os.path.join(state, "vivodo-web", "certificate.pem")
            names = subprocess.run(["openssl", "x509", "-in", certificate, "-noout", "-ext", "subjectAltName"],
                                   capture_output=True, text=True, check=True).stdout
            (first, made_first), (second, made_second), (third, made_third) = runs
            self.assertTrue(made_first)
            self.assertEqual((second, made_second), (first, False), "not reused")
            # A name the kept certificate does not carry makes a new one that does.
            self.assertTrue(made_third)
            self.assertNotEqual(third, first)
            self.assertIn("DNS:desk.test", names)
            self.assertIn("IP Address:127.0.0.1", names)
            self.assertEqual(third, certificate_fingerprint(certificate))


class Link(unittest.TestCase):
    """A real narrow link: rate-limited, 40 ms each way, between namespaces of the test's own."""

    def test_pictures_arrive_through_a_narrow_delayed_link(self):
        private_network()
        with ShapedLink(kbit=5000, delay=0.04) as link:
            with WebServer("--test", "--fps", "30", *link.server_args(), prefix=link.prefix) as server:
                self.assertEqual(server.host, f"192.0.2.1:{link.port}")
                certificate = os.path.join(server.state, "certificate.pem")
                # Through the proxy a round trip takes both delays at least.
                started = time.monotonic()
                self.assertEqual(tls_request(link.port, server.host, target="/nothing", address="192.0.2.1"), 403)
                self.assertGreaterEqual(time.monotonic() - started, 0.08)
                with Chromium(args=[f"--ignore-certificate-errors-spki-list={spki_hash(certificate)}"]) as chrome:
                    page = secure_viewer(chrome, server)
                    self.assertTrue(page.evaluate("window.isSecureContext"))
                    painted = page.evaluate("vivodoStats.framesPainted")
                    page.wait_for(f"vivodoStats.framesPainted >= {painted} + 30", 60, "30 more painted pictures")
                    self.assertEqual(page.evaluate("vivodoStats.decodeErrors"), 0)
                    received = page.evaluate("vivodoStats.videoBytes")
                # And every byte of them came through the shaped far end.
                self.assertGreater(received, 0)
                self.assertGreaterEqual(link.far_bytes_sent(), received)


class Startup(unittest.TestCase):
    def test_an_address_nobody_can_read_is_not_served(self):
        with open("/dev/full", "wb") as full:
            process = subprocess.run([os.environ["VIVODO_WEB"], "--helper", os.environ["VIVODO_HELPER"], "--test"],
                                     stdin=subprocess.DEVNULL, stdout=full, stderr=subprocess.PIPE, timeout=30)
        self.assertEqual(process.returncode, 1, process.stderr)
        self.assertIn(b"standard output", process.stderr)


class SlowPage(unittest.TestCase):
    def test_stalled_socket_stays_bounded_and_resumes_on_a_key_frame(self):
        # Scrolling random text: a stream heavy enough to fill a stalled page's budget within
        # seconds, which the test pattern never is.
        with Xvfb() as xvfb, scrolling_noise(xvfb.env()) as env:
            with WebServer("--fps", "30", "--kbps", "4000", env=env) as server, Chromium() as chrome:
                self.stall(server, chrome)

    def stall(self, server, chrome):
        page = open_viewer(chrome, server, frames=10)
        # A page that stops reading, with a small receive window so the stall reaches us.
        slow = websocket.create_connection(
            f"ws://{server.host}/ws?token={server.token}", origin=server.origin, timeout=20,
            sockopt=((socket.SOL_SOCKET, socket.SO_RCVBUF, 16 * 1024),))
        video = []  # (flags, timestamp, unit)

        def read_video():
            frame = slow.recv()
            if frame[0] == 1:
                video.append((frame[1], int.from_bytes(frame[2:10], "little"), frame[14:]))

        while not video:
            read_video()
        shown_first = page.evaluate("vivodoStats.videoRecords")
        self.assertTrue(video[0][0] & 1, "a page's video starts with a key frame")
        # Key frames of a screen full of text are large: asking for ten a second fills the
        # stalled page's budget within seconds however slowly the terminal scrolls.
        flooding = threading.Event()

        def ask_key_frames():
            while not flooding.wait(0.1):
                slow.send('{"t":"keyframe"}')
        asker = threading.Thread(target=ask_key_frames, daemon=True)
        asker.start()

        decoded = "vivodoStats.framesDecoded"
        started, first = time.monotonic(), page.evaluate(decoded)
        time.sleep(3)
        rate_before = (page.evaluate(decoded) - first) / (time.monotonic() - started)
        before_stall = len(video)
        rss_start = rss_peak = server.rss_kib()
        started, first = time.monotonic(), page.evaluate(decoded)
        for _ in range(10):
            time.sleep(1)  # the stall itself: ten seconds of not reading
            rss_peak = max(rss_peak, server.rss_kib())
        rate_during = (page.evaluate(decoded) - first) / (time.monotonic() - started)
        self.assertLess(rss_peak - rss_start, 32 * 1024, "vivodo-web grew by more than 32 MiB")
        # The browser's own pace varies with the machine's load; the stalled page must not
        # take a share of it.
        self.assertGreaterEqual(rate_during, 0.6 * rate_before,
                                f"the other page decoded {rate_during:.1f} fps, {rate_before:.1f} before")

        flooding.set()
        asker.join()
        # Reading again: what was queued before the stall, then, once that has drained, the
        # key frame asked for on its behalf. (Timestamps cannot show the gap: a key frame
        # asked for on a still screen carries the time of its picture's capture.)
        resumed = time.monotonic()
        while time.monotonic() - resumed < 3 or not any(f & 1 for f, _, _ in video[before_stall + 1:]):
            self.assertLess(time.monotonic() - resumed, 20, "no key frame after the stall")
            read_video()
        slow.close()
        shown = page.evaluate("vivodoStats.videoRecords") - shown_first
        self.assertLess(len(video) - 1, shown * 0.8,
                        f"the stalled page got {len(video) - 1} units after its first, the other {shown}")
        # And everything it got decodes.
        with tempfile.NamedTemporaryFile(suffix=".h264") as f:
            f.write(b"".join(unit for _, _, unit in video))
            f.flush()
            result = subprocess.run(
                ["ffmpeg", "-v", "error", "-f", "h264", "-i", f.name, "-f", "framemd5", "-"],
                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")
        frames = [line for line in result.stdout.splitlines() if line and not line.startswith("#")]
        self.assertEqual(len(frames), len(video))


def rate_changes(server):
    """The stream rates vivodo-web chose, in order, from its log."""
    return [int(line.split("-> ")[1].split()[0]) for line in server.error_text().splitlines()
            if line.startswith("vivodo-web: stream rate ")]


class NarrowLink(unittest.TestCase):
    """The page behind a link between namespaces of the test's own (nothing is sent outside
    them), its rate changed while the test runs."""

    def test_the_rate_steps_down_on_a_narrow_link_and_back_up_when_it_widens(self):
        private_network()
        # Scrolling random text: the stream fills whatever rate it is given.
        with ShapedLink(kbit=100_000, delay=0.04) as link, Xvfb() as xvfb, scrolling_noise(xvfb.env()) as env:
            with WebServer("--fps", "20", "--kbps", "4000", *link.server_args(), env=env,
                           prefix=link.prefix) as server:
                certificate = os.path.join(server.state, "certificate.pem")
                with Chromium(args=[f"--ignore-certificate-errors-spki-list={spki_hash(certificate)}"]) as chrome:
                    self.follow(server, chrome, link)

    def follow(self, server, chrome, link):
        page = secure_viewer(chrome, server, frames=10)
        page.wait_for("vivodoStats.reportsSent >= 2 && vivodoStats.rttMs !== null", 20,
                      "the page's reports and a timed round trip")
        time.sleep(3)  # the wide link: nothing to follow (a browser short of CPU may still slow it)
        self.assertNotIn("link is behind", server.error_text())

        link.set_rate(1000)
        wait_until(lambda: rate_changes(server) and rate_changes(server)[-1] <= 1000, 60,
                   "the stream's rate at what a 1 Mbit/s link carries")
        lowered = rate_changes(server)[-1]
        page.wait_for(f"vivodoStats.rate && vivodoStats.rate.kbps === {lowered}"
                      " && vivodoStats.rate.plan === 4000", 30, "the lowered rate told to the page")
        page.wait_for("document.getElementById('figures').textContent.includes('lowered from 4000')", 10,
                      "the lowered rate in the page's figures")
        # The rate chosen for the link is not the plan falling short of the asked 4000 kbit/s.
        self.assertFalse(page.evaluate("Boolean(vivodoStats.serverNotice)"), page.evaluate("vivodoStats.serverNotice"))

        link.set_rate(100_000)
        wait_until(lambda: rate_changes(server)[-1] == 4000, 100, "the plan's rate again on a wide link")
        changes = rate_changes(server)
        print(f"stream rates chosen: {changes}", file=sys.stderr)
        # Each change rebuilds the stream with a key frame: a few steps, not a flutter.
        self.assertLessEqual(len(changes), 12, changes)
        page.wait_for("vivodoStats.rate.kbps === 4000", 20, "the plan's rate told to the page")
        stats = page.evaluate("vivodoStats")
        self.assertEqual(stats["decodeErrors"], 0, stats["lastDecodeError"])
        page.wait_for("!document.getElementById('figures').textContent.includes('lowered')", 10,
                      "the figures without a lowered rate")


class Desktop(unittest.TestCase):
    """A real X server: input through the page reaches an X application."""

    def setUp(self):
        self.xvfb = Xvfb()
        self.env = self.xvfb.env()

    def tearDown(self):
        self.xvfb.close()

    def test_only_clients_with_the_cookie_get_in(self):
        # Another user of the machine has no cookie: nothing to type into or read with.
        self.assertEqual(oct(os.stat(self.xvfb.authority).st_mode & 0o777), "0o600")
        for name, authority, status in (("the cookie", self.xvfb.authority, 0), ("no cookie", "/dev/null", 1)):
            with self.subTest(name):
                result = subprocess.run(["xdpyinfo"], env=dict(self.env, XAUTHORITY=authority),
                                        capture_output=True, timeout=20)
                self.assertEqual(result.returncode, status, result.stderr)

    def test_the_x_server_ending_ends_the_server_with_a_reason(self):
        server = WebServer(env=self.env)
        try:
            wait_until(lambda: "시작" in server.error_text(), 30, "the helper's stream")
            self.xvfb.stop()
            wait_until(lambda: server.process.poll() is not None, 30, "vivodo-web to end")
            self.assertEqual(server.process.returncode, 1)
            self.assertIn(f"the X display {self.xvfb.display} has gone away", server.error_text())
        finally:
            server.stop()

    def test_click_and_typed_text_reach_an_x_application(self):
        events = tempfile.TemporaryFile()
        xev = subprocess.Popen(["xev", "-geometry", "1280x800+0+0", "-event", "button", "-event", "keyboard"],
                               env=self.env, stdout=events, stderr=subprocess.DEVNULL)
        try:
            wait_until(lambda: subprocess.run(["xdotool", "search", "--name", "Event Tester"], env=self.env,
                                              capture_output=True).returncode == 0, 20, "xev's window")
            with WebServer(env=self.env) as server, Chromium() as chrome:
                page = open_viewer(chrome, server)
                click_and_type_reach_xev(page, events)
        finally:
            xev.terminate()
            xev.wait(10)

    def test_a_change_is_painted_where_it_happened_and_the_rest_stays(self):
        # By default the page draws only the changed rectangles the helper notes: each must
        # land in place, and what it leaves alone must still be the desktop.
        subprocess.run(["xsetroot", "-solid", "#404040"], env=self.env, check=True, timeout=20)
        with WebServer(env=self.env) as server, Chromium() as chrome:
            page = open_viewer(chrome, server)
            left, top, width, height = page.evaluate(CANVAS_RECT)
            wide, high = page.evaluate("[vivodoStats.screen.width, vivodoStats.screen.height]")

            def shade(x, y):
                _, _, pixel = screenshot(page, left + width * x / wide, top + height * y / high, 1, 1)
                return sum(pixel(0, 0)) / 3

            def shows(spots, what):
                try:
                    wait_until(lambda: all(abs(shade(x, y) - value) < 24 for x, y, value in spots), 20, what)
                except AssertionError as error:
                    seen = [(x, y, round(shade(x, y))) for x, y, _ in spots]
                    raise AssertionError(f"{error}; the canvas shows {seen}") from None

            background = [(1000, 600, 0x40), (100, 700, 0x40), (180, 230, 0x40)]
            shows(background, "the grey desktop")
            wait_until(lambda: page.evaluate("vivodoStats.framesPainted") > 0, 10, "a painted picture")
            pieces = page.evaluate("vivodoStats.piecesPainted || 0")
            fill_root(self.xvfb, 0xffffff, (200, 200, 64, 64))
            shows([(232, 232, 0xff), (205, 205, 0xff), (258, 258, 0xff)] + background, "the white square in place")
            fill_root(self.xvfb, 0x000000, (200, 200, 64, 64))
            fill_root(self.xvfb, 0xffffff, (900, 500, 32, 32))
            shows([(232, 232, 0), (916, 516, 0xff)] + background, "the square gone black and a second one")
            self.assertGreater(page.evaluate("vivodoStats.piecesPainted || 0"), pieces,
                               "no change was painted on its own")

    def test_clipboard_both_ways(self):
        with WebServer(env=self.env) as server, Chromium() as chrome:
            chrome.grant_clipboard(server.origin)
            page = open_viewer(chrome, server)
            # Page to desktop: text on the browser's clipboard, pasted into the page.
            page.evaluate("navigator.clipboard.writeText('from the page')", await_promise=True)
            key(page, "KeyV", "v", 86, modifiers=2, commands=["paste"])

            def desktop_clipboard():
                result = subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=self.env,
                                        capture_output=True, timeout=10)
                return result.stdout == b"from the page"
            wait_until(desktop_clipboard, 20, "the page's text on the X clipboard")

            # Desktop to page: a copy on the X desktop ends up on the browser's clipboard.
            owner = subprocess.Popen(["xclip", "-i", "-selection", "clipboard", "-quiet"], env=self.env,
                                     stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
            owner.stdin.write("from the desktop ✓".encode())
            owner.stdin.close()
            try:
                page.wait_for("vivodoStats.clipboardWritten >= 1", 20, "the host's clipboard on the page")
                self.assertEqual(page.evaluate("navigator.clipboard.readText()", await_promise=True),
                                 "from the desktop ✓")
            finally:
                owner.terminate()
                owner.wait(10)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=2)
