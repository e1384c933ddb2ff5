"""A narrow, slow link between a browser and vivodo-web, made of namespaces the test creates
itself: the test's own network namespace (private_network) holds the browser and a delaying
proxy; a second one, held by a sleeping child, holds the server. A veth pair joins them with
addresses of the documentation range 192.0.2.0/24, each end rate-limited by tbf on its way
out; the proxy holds every chunk for `delay` seconds in each direction (netem is not
available). Nothing is ever sent outside these two namespaces.

    browser --lo--> proxy 192.0.2.1:P --veth, tbf--> server 192.0.2.2:P  (same port P)

The browser names the proxy's address, which the server serves as a --host of its own."""

import asyncio
import json
import os
import signal
import socket
import subprocess
import threading
import time

NEAR, FAR = "192.0.2.1", "192.0.2.2"
NEAR_DEVICE, FAR_DEVICE = "vivodo-near", "vivodo-far"


class DelayProxy:
    """Forwards every connection to `target`, each direction's bytes held `delay` seconds; at
    most `limit` bytes wait in a direction before it stops reading, so the link's pace still
    reaches the sender."""

    def __init__(self, listen_address, target_address, delay, limit=4 * 1024 * 1024):
        self.target_address, self.delay, self.limit = target_address, delay, limit
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind((listen_address, 0))
        self.listener.listen(64)
        self.listener.setblocking(False)
        self.port = self.listener.getsockname()[1]
        self.target = None
        # Bytes held now in each direction, by the address of the side they came from.
        self.held = {}
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        self.server = asyncio.run_coroutine_threadsafe(self._start(), self.loop).result(10)

    async def _start(self):
        return await asyncio.start_server(self._connection, sock=self.listener)

    async def _connection(self, near_reader, near_writer):
        try:
            far_reader, far_writer = await asyncio.open_connection(*self.target)
        except OSError:
            near_writer.close()
            return
        for writer in (near_writer, far_writer):
            writer.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            await asyncio.gather(self._pipe(near_reader, far_writer, "near"),
                                 self._pipe(far_reader, near_writer, "far"))
        except (OSError, asyncio.CancelledError):
            pass
        finally:
            near_writer.close()
            far_writer.close()

    async def _pipe(self, reader, writer, side):
        """One direction: chunks leave `delay` after they arrived, in order."""
        queue, waiting, room = asyncio.Queue(), [0], asyncio.Event()
        self.held[(side, id(waiting))] = waiting
        room.set()

        async def send():
            try:
                while True:
                    due, chunk = await queue.get()
                    pause = due - time.monotonic()
                    if pause > 0:
                        await asyncio.sleep(pause)
                    if chunk is None:
                        if writer.can_write_eof():
                            writer.write_eof()
                        return
                    writer.write(chunk)
                    await writer.drain()
                    waiting[0] -= len(chunk)
                    if waiting[0] < self.limit:
                        room.set()
            finally:
                room.set()  # a reader waiting for room learns the other side is gone

        sender = asyncio.ensure_future(send())
        try:
            while not sender.done():
                await room.wait()
                if sender.done():
                    break
                chunk = await reader.read(65536)
                queue.put_nowait((time.monotonic() + self.delay, chunk or None))
                if not chunk:
                    break
                waiting[0] += len(chunk)
                if waiting[0] >= self.limit:
                    room.clear()
            await sender
        finally:
            sender.cancel()
            self.held.pop((side, id(waiting)), None)

    def held_from(self, side):
        """Bytes the proxy holds now that came from `side` ("near" or "far")."""
        return sum(w[0] for (s, _), w in list(self.held.items()) if s == side)

    def close(self):
        async def stop():
            self.server.close()
            for task in asyncio.all_tasks():
                if task is not asyncio.current_task():
                    task.cancel()
        asyncio.run_coroutine_threadsafe(stop(), self.loop).result(10)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)


def run(*command, far=None):
    """A command here, or inside the far namespace (`far` is its holder's pid)."""
    prefix = ["nsenter", "-t", str(far), "-n", "--"] if far else []
    subprocess.run([*prefix, *command], check=True, capture_output=True, timeout=30)


def shape(device, kbit, far=None):
    # Bursts of 20 ms of the rate (never under two full frames), and up to 200 ms of queue:
    # a home link's buffer, which is what makes a sender that outruns it see its delay grow.
    burst = max(kbit * 1000 // 8 // 50, 3200)
    run("tc", "qdisc", "replace", "dev", device, "root", "tbf", "rate", f"{kbit}kbit", "burst", str(burst),
        "latency", "200ms", far=far)


class NarrowLink:
    """The two namespaces, the veth pair and the proxy. Call private_network() first: the
    near side is the caller's own namespace. `prefix` runs a program on the far side."""

    def __init__(self, kbit, delay=0.04):
        self.holder = subprocess.Popen(["unshare", "-n", "sleep", "infinity"], stdin=subprocess.DEVNULL,
                                       start_new_session=True)
        self.proxy = None
        try:
            far = self.holder.pid
            # The holder must be in its own namespace before the far end is moved there.
            mine = os.readlink("/proc/self/ns/net")
            deadline = time.monotonic() + 10
            while os.readlink(f"/proc/{far}/ns/net") == mine:
                if time.monotonic() > deadline:
                    raise AssertionError("the far namespace did not come up")
                time.sleep(0.01)
            run("ip", "link", "add", NEAR_DEVICE, "type", "veth", "peer", "name", FAR_DEVICE, "netns", str(far))
            run("ip", "addr", "add", f"{NEAR}/24", "dev", NEAR_DEVICE)
            run("ip", "link", "set", NEAR_DEVICE, "up")
            run("ip", "link", "set", "lo", "up", far=far)
            run("ip", "addr", "add", f"{FAR}/24", "dev", FAR_DEVICE, far=far)
            run("ip", "link", "set", FAR_DEVICE, "up", far=far)
            self.set_rate(kbit)
            self.proxy = DelayProxy(NEAR, (FAR, 0), delay)
            self.port = self.proxy.port
            self.proxy.target = (FAR, self.port)
            self.prefix = ["nsenter", "-t", str(far), "-n", "--"]
        except BaseException:
            self.close()
            raise

    def set_rate(self, kbit):
        self.kbit = kbit
        shape(NEAR_DEVICE, kbit)
        shape(FAR_DEVICE, kbit, far=self.holder.pid)

    def server_args(self):
        """vivodo-web's options for the far side, printing the address the browser uses."""
        return ["--tls", "--bind", FAR, "--port", str(self.port), "--host", NEAR]

    def far_queue(self):
        """Bytes waiting in the far side's shaper now, towards the browser."""
        return self._far_stats("backlog")

    def far_drops(self):
        """Packets the far side's shaper dropped for want of room."""
        return self._far_stats("drops")

    def far_bytes_sent(self):
        """Bytes the far side's shaper has let out towards the browser."""
        return self._far_stats("bytes")

    def _far_stats(self, name):
        text = subprocess.run(["nsenter", "-t", str(self.holder.pid), "-n", "--", "tc", "-s", "-j", "qdisc", "show",
                               "dev", FAR_DEVICE], check=True, capture_output=True, text=True).stdout
        return int(json.loads(text)[0][name])

    def close(self):
        if self.proxy:
            self.proxy.close()
        subprocess.run(["ip", "link", "del", NEAR_DEVICE], capture_output=True)
        try:
            os.killpg(self.holder.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.holder.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
