#!/usr/bin/python3
"""How typing text beyond the keyboard layout holds the helper's control queue, in figures.

    Benchmarks/TypingDuringStream.py [--build build] [--helper PATH] [--chars 200] [--seconds 6]

Runs the built helper on a private 1920x1080 Xvfb whose picture changes all the time (the
root window's colour is set 60 times a second), starts a stream, then asks for one `text`
of --chars Hangul syllables, none of which the layout has, so every one is typed on a lent
key code. Meanwhile a ping is sent every 20 ms. Prints:
- ping round trips (median, 95th percentile, worst) while the text is typed, and before it:
  every request crosses the control queue, so a round trip is that queue's latency;
- video records per second before and while typing (the stream asks for 30);
- the helper's threads while it streams (/proc/PID/task).
--helper chooses another build of the helper (to compare with an older one).
"""

import argparse
import json
import os
import statistics
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "Tests", "Web"))
from devtools import Xvfb  # noqa: E402

HEADER = struct.Struct("<BBQI")



class Records:
    """Reads the helper's records on a thread: video arrival times and pong round trips."""

    def __init__(self, stream):
        self.stream = stream
        self.video = []
        self.pongs = {}
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def read(self):
        while True:
            header = self.stream.read(HEADER.size)
            if len(header) < HEADER.size:
                return
            kind, _, _, length = HEADER.unpack(header)
            payload = self.stream.read(length)
            now = time.monotonic()
            with self.lock:
                if kind == 1:
                    self.video.append(now)
                elif kind == 5:
                    message = json.loads(payload)
                    if message.get("t") == "pong" and isinstance(message.get("c"), str):
                        self.pongs[message["c"]] = now


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--helper")
    parser.add_argument("--chars", type=int, default=200)
    parser.add_argument("--seconds", type=float, default=6)
    args = parser.parse_args()
    here = os.path.dirname(os.path.abspath(__file__))
    helper_path = args.helper or os.path.join(here, "..", args.build, "Sources", "vivodo-dorezo-mac",
                                              "vivodo-dorezo-mac")

    xvfb = Xvfb(1920, 1080)
    env = dict(xvfb.env(), VIVODO_BACKEND="x11")
    env.pop("WAYLAND_DISPLAY", None)
    painting = True

    def paint():
        colours = ["#203040", "#405060", "#607080", "#8090a0"]
        i = 0
        while painting:
            subprocess.run(["xsetroot", "-display", xvfb.display, "-solid", colours[i % 4]], env=env)
            i += 1
            time.sleep(1 / 60)

    painter = threading.Thread(target=paint, daemon=True)
    painter.start()
    helper = subprocess.Popen([helper_path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, env=env)
    records = Records(helper.stdout)
    sent = {}

    def send(request):
        helper.stdin.write((json.dumps(request) + "\n").encode())
        helper.stdin.flush()

    def ping_for(seconds, label):
        end = time.monotonic() + seconds
        n = 0
        while time.monotonic() < end:
            name = f"{label}{n}"
            sent[name] = time.monotonic()
            send({"t": "ping", "c": name})
            n += 1
            time.sleep(0.02)

    try:
        send({"t": "start", "fps": 30})
        time.sleep(2)  # the stream settles
        threads = len(os.listdir(f"/proc/{helper.pid}/task"))
        with records.lock:
            video_before = len(records.video)
        t0 = time.monotonic()
        ping_for(2, "idle")
        with records.lock:
            rate_before = (len(records.video) - video_before) / (time.monotonic() - t0)
            video_start = len(records.video)
        text = "".join(chr(0xAC00 + 37 * i) for i in range(args.chars))
        t1 = time.monotonic()
        send({"t": "text", "text": text})
        ping_for(args.seconds, "typing")
        time.sleep(0.5)
        with records.lock:
            rate_typing = (len(records.video) - video_start) / (time.monotonic() - 0.5 - t1)
            pongs = dict(records.pongs)
    finally:
        painting = False
        painter.join()
        helper.stdin.close()
        try:
            helper.wait(5)
        except subprocess.TimeoutExpired:
            helper.kill()
        xvfb.close()

    def trips(label):
        return [(pongs[name] - at) * 1000 for name, at in sent.items() if name.startswith(label) and name in pongs]

    for label, title in (("idle", "before typing"), ("typing", f"while {args.chars} characters are typed")):
        values = trips(label)
        lost = sum(1 for name in sent if name.startswith(label)) - len(values)
        if not values:
            print(f"ping round trip {title}: no answers")
            continue
        print(f"ping round trip {title}: median {statistics.median(values):.1f} ms, "
              f"p95 {percentile(values, 0.95):.1f} ms, worst {max(values):.1f} ms "
              f"({len(values)} pings, {lost} unanswered)")
    print(f"video records per second: {rate_before:.1f} before typing, {rate_typing:.1f} while typing")
    print(f"helper threads while streaming: {threads}")


if __name__ == "__main__":
    main()
