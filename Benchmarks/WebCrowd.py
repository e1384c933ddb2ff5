#!/usr/bin/python3
"""What strangers and hostile pages on a shared machine cost vivodo-web, in figures.

    Benchmarks/WebCrowd.py [--build build] [--web PATH] [--helper PATH]

Prints, each on the test pattern:
- strangers: vivodo-web's CPU time while 1,100 connections that never send a request sit on
  it under a soft descriptor limit of 1,024, and how long the owner's page load takes then;
- stalled helper: vivodo-web's resident memory before and after 100 pages each send forty
  60 KB pastes while the helper is stopped (SIGSTOP), and after the helper reads again;
- key-frame flood: the key frames a bystander page receives in 4 s while another page asks
  for fifty a second, and the helper's CPU time meanwhile.
--web and --helper choose other builds of the programs (to compare with an older one).
"""

import argparse
import json
import os
import resource
import signal
import socket
import sys
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "Tests", "Web"))
import websocket  # noqa: E402
from devtools import WebServer  # noqa: E402


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def connect(server, timeout=10):
    return websocket.create_connection(f"ws://{server.host}/ws?token={server.token}", origin=server.origin,
                                       timeout=timeout)


def strangers():
    def limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 1024))
    with WebServer("--test", preexec_fn=limit) as server:
        port = int(server.host.rsplit(":", 1)[1])
        held = []
        for _ in range(1100):
            try:
                held.append(socket.create_connection(("127.0.0.1", port), timeout=5))
            except OSError:
                break
        before, started = cpu_seconds(server.process.pid), time.monotonic()
        time.sleep(2)
        busy = (cpu_seconds(server.process.pid) - before) / (time.monotonic() - started)
        started = time.monotonic()
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
                s.sendall(f"GET /?token={server.token} HTTP/1.1\r\nHost: {server.host}\r\n\r\n".encode())
                ok = s.recv(64).startswith(b"HTTP/1.1 200")
        except OSError:
            ok = False
        load = time.monotonic() - started
        for s in held:
            s.close()
        print(f"strangers: {len(held)} idle connections: vivodo-web at {busy * 100:.0f}% CPU; "
              f"owner's page {'loaded' if ok else 'FAILED'} in {load:.2f} s")


def stalled_helper():
    with WebServer("--test") as server:
        helper = server.helper_pid()
        time.sleep(1)
        before = server.rss_kib()
        os.kill(helper, signal.SIGSTOP)
        paste = json.dumps({"t": "clipboard", "text": "x" * 60000})
        pages = []

        def flood():
            page = connect(server, timeout=3)
            pages.append(page)
            try:
                for _ in range(40):
                    page.send(paste)
            except (OSError, websocket.WebSocketException):
                pass
        threads = [threading.Thread(target=flood) for _ in range(100)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        time.sleep(1)
        during = server.rss_kib()
        os.kill(helper, signal.SIGCONT)
        for page in pages:
            page.close()
        time.sleep(5)
        after = server.rss_kib()
        print(f"stalled helper, 100 pages: vivodo-web {before / 1024:.0f} MiB before, {during / 1024:.0f} MiB "
              f"stalled, {after / 1024:.0f} MiB 5 s after the helper resumed")


def key_frame_flood():
    with WebServer("--test", "--fps", "30") as server:
        asker, bystander = connect(server), connect(server)
        stop = threading.Event()

        def flood():
            while not stop.wait(0.02):
                asker.send('{"t":"keyframe"}')
        helper = server.helper_pid()
        before = cpu_seconds(helper)
        thread = threading.Thread(target=flood, daemon=True)
        thread.start()
        keys, received, started = 0, 0, time.monotonic()
        while time.monotonic() - started < 4:
            frame = bystander.recv()
            received += len(frame)
            keys += 1 if frame[0] == 1 and frame[1] & 1 else 0
        stop.set()
        thread.join()
        elapsed = time.monotonic() - started
        print(f"key-frame flood (50 asks/s): bystander got {keys} key frames, {received * 8 / elapsed / 1000:.0f} "
              f"kbit/s in {elapsed:.1f} s; helper at {(cpu_seconds(helper) - before) / elapsed * 100:.0f}% CPU")
        asker.close()
        bystander.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--web")
    parser.add_argument("--helper")
    args = parser.parse_args()
    os.environ["VIVODO_WEB"] = args.web or os.path.join(args.build, "Sources/vivodo-web/vivodo-web")
    os.environ["VIVODO_HELPER"] = args.helper or os.path.join(args.build,
                                                              "Sources/vivodo-dorezo-mac/vivodo-dorezo-mac")
    strangers()
    stalled_helper()
    key_frame_flood()


if __name__ == "__main__":
    main()
