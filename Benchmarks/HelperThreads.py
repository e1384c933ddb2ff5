#!/usr/bin/python3
"""How many threads a helper process runs, idle, streaming and after many stream restarts.

    Benchmarks/HelperThreads.py [--build build] [--helper PATH] [--cycles 20]

Runs the built helper twice: in test mode (the test pattern), and on a private 1920x1080
Xvfb (X11 capture, x264). Each time it counts the threads in /proc/PID/task once the helper
is idle, once a 30 fps stream has run for a second, after --cycles rounds of stop and start
(a thread that is started per stream and never ends shows up there), and the most seen.
--helper chooses another build of the helper (to compare with an older one).
"""

import argparse
import json
import os
import select
import subprocess
import sys
import threading
import time


def start_xvfb():
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1920x1080x24", "-nolisten",
                             "tcp", "-noreset"], pass_fds=[write_end], stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    while not number.endswith(b"\n"):
        ready, _, _ = select.select([read_end], [], [], 10)
        chunk = os.read(read_end, 16) if ready else b""
        if not chunk:
            sys.exit("Xvfb did not start")
        number += chunk
    os.close(read_end)
    return xvfb, ":" + number.decode().strip()


def measure(helper_path, arguments, env, cycles):
    helper = subprocess.Popen([helper_path] + arguments, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, env=env)
    # Records are read and thrown away, so the helper never waits for its parent.
    drain = threading.Thread(target=lambda: [None for _ in iter(lambda: helper.stdout.read(65536), b"")],
                             daemon=True)
    drain.start()
    most = 0

    def count():
        nonlocal most
        threads = len(os.listdir(f"/proc/{helper.pid}/task"))
        most = max(most, threads)
        return threads

    def send(request):
        helper.stdin.write((json.dumps(request) + "\n").encode())
        helper.stdin.flush()

    try:
        time.sleep(1)
        idle = count()
        send({"t": "start", "fps": 30})
        time.sleep(1)
        streaming = count()
        for _ in range(cycles):
            send({"t": "stop"})
            time.sleep(0.1)
            count()
            send({"t": "start", "fps": 30})
            time.sleep(0.3)
            count()
        after = count()
    finally:
        helper.stdin.close()
        try:
            helper.wait(5)
        except subprocess.TimeoutExpired:
            helper.kill()
            helper.wait()
    return idle, streaming, after, most


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--helper")
    parser.add_argument("--cycles", type=int, default=20)
    args = parser.parse_args()
    here = os.path.dirname(os.path.abspath(__file__))
    helper_path = args.helper or os.path.join(here, "..", args.build, "Sources", "vivodo-dorezo-mac",
                                              "vivodo-dorezo-mac")
    env = dict(os.environ)
    env.pop("WAYLAND_DISPLAY", None)
    env.pop("DISPLAY", None)
    rows = [("test mode", measure(helper_path, ["--test-source"], env, args.cycles))]
    xvfb, display = start_xvfb()
    try:
        rows.append(("X11 on Xvfb", measure(helper_path, [], dict(env, DISPLAY=display, VIVODO_BACKEND="x11"),
                                            args.cycles)))
    finally:
        xvfb.terminate()
        xvfb.wait()
    print(f"helper threads (idle, streaming, after {args.cycles} restarts, most seen)")
    for name, (idle, streaming, after, most) in rows:
        print(f"{name}: {idle}, {streaming}, {after}, {most}")


if __name__ == "__main__":
    main()
