#!/usr/bin/python3
"""Stands in for the screen helper between vivodo-web and the real one, for the latency
breakdown of WebPeerLatency.py: the real helper (VIVODO_TAP_HELPER) runs with the same
arguments and standard input, with VIVODO_UNIT_TRACE=1; its records pass through unchanged,
and for every video record the moment its last byte left the helper is written to the file
VIVODO_TAP_LOG, beside the helper's own per-unit lines (capture time, into the encoder, out
of it), one JSON object a line:

    {"t": "out", "capture": us, "at": us, "bytes": n}
    {"t": "unit", "capture": us, "submitted": us, "encoded": us, "bytes": n}
"""

import json
import os
import struct
import subprocess
import sys
import threading
import time

HEADER = 14
VIDEO = 1


def main():
    log = open(os.environ["VIVODO_TAP_LOG"], "a", buffering=1)
    lock = threading.Lock()

    def note(entry):
        with lock:
            log.write(json.dumps(entry) + "\n")

    environment = dict(os.environ, VIVODO_UNIT_TRACE="1")
    helper = subprocess.Popen([environment.pop("VIVODO_TAP_HELPER"), *sys.argv[1:]], stdin=sys.stdin,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environment)
    sys.stdin.close()

    def errors():
        for raw in helper.stderr:
            line = raw.decode(errors="replace")
            if line.startswith("unit "):
                capture, submitted, encoded, size = (int(x) for x in line.split()[1:5])
                note({"t": "unit", "capture": capture, "submitted": submitted, "encoded": encoded, "bytes": size})
            else:
                sys.stderr.write(line)
                sys.stderr.flush()

    reader = threading.Thread(target=errors, daemon=True)
    reader.start()
    out = sys.stdout.fileno()
    pending = b""
    while True:
        chunk = os.read(helper.stdout.fileno(), 1 << 20)
        if not chunk:
            break
        view = memoryview(chunk)
        while view:
            view = view[os.write(out, view):]
        at = int(time.time() * 1e6)
        pending += chunk
        # Whole records are looked at once their last byte has gone on.
        while len(pending) >= HEADER:
            kind, _, capture, length = struct.unpack_from("<BBQI", pending)
            if len(pending) < HEADER + length:
                break
            if kind == VIDEO:
                note({"t": "out", "capture": capture, "at": at, "bytes": length})
            pending = pending[HEADER + length:]
    helper.wait()
    reader.join(timeout=1)
    sys.exit(helper.returncode if helper.returncode >= 0 else 128 - helper.returncode)


if __name__ == "__main__":
    main()
