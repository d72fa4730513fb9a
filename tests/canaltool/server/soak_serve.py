"""canaltool serve for a few seconds under hostile clients and normal ones at once: floods of
subscriptions and cyclic jobs, silent connections, half-closes, resets in the middle of a
command and a reader that stalls, while two normal clients send to each other. The normal
clients must lose nothing and see their frames in order, the server's memory must stay
under the bound documented for its limits (SERVE_RSS_BOUND_MIB, when set: not under a
sanitizer) and, once the floods stop, the server must not spin."""

import os
import re
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from canaltool_harness import STEP_TIMEOUT, TOOL, ToolTestCase  # noqa: E402
from serve_process import cpu_seconds, echo_after_half_close, peak_memory_mib  # noqa: E402

SECONDS = float(os.environ.get("SOAK_SECONDS", "3"))
# Frames/s each way between the normal clients: together near the 9,000 frames/s of the
# simulated 1 Mbit/s bus.
RATE = int(os.environ.get("SOAK_RATE", "4000"))
LIMITS = ["--max-clients", "40", "--max-clients-per-address", "40", "--max-subscriptions", "2048",
          "--max-total-subscriptions", "6144", "--max-jobs", "1024", "--max-total-jobs", "2048",
          "--open-timeout", "1"]
FRAME = re.compile(rb"< frame ([0-9A-F]+) \d+\.\d+ ([0-9A-F]*) >")


class Soak(ToolTestCase):
    def setUp(self):
        super().setUp()
        self.env["CANALUSB_SIM"] = "SIM00001:1,SIM00002:2"
        self.server = subprocess.Popen(
            [TOOL, "serve", "--listen", "127.0.0.1:0", "--bus", "can0=1;SIM00001;1000",
             "--bus", "can1=2;SIM00002;1000", *LIMITS], env=self.env, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        line = self.server.stdout.readline()
        match = re.search(r":(\d+)$", line.strip())
        if not match:
            self.server.kill()
            self.fail("serve did not start: " + line + self.server.stderr.read())
        self.port = int(match.group(1))
        self.stop = threading.Event()
        self.threads = []
        self.problems = []

    def tearDown(self):
        self.stop.set()
        for thread in self.threads:
            thread.join(STEP_TIMEOUT)
        if self.server.poll() is None:
            self.server.terminate()
            self.server.communicate(timeout=STEP_TIMEOUT)
        super().tearDown()

    # --- clients ---

    def connect(self):
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=STEP_TIMEOUT)
        return sock

    def opened(self, bus, mode=None):
        sock = self.connect()
        steps = [(b"", b"< hi >"), (b"< open %s >" % bus, b"< ok >")]
        if mode:
            steps.append((b"< %s >" % mode, b"< ok >"))
        buffer = b""
        for command, reply in steps:
            sock.sendall(command)
            while reply not in buffer:
                data = sock.recv(4096)
                if not data:
                    raise ConnectionError("closed while opening")
                buffer += data
            buffer = buffer[buffer.index(reply) + len(reply):]
        return sock

    def hostile(self, body):
        """Runs body() again and again until the soak ends; connection failures are part of
        the game, anything else is a problem."""
        def loop():
            while not self.stop.is_set():
                try:
                    body()
                except (OSError, ConnectionError):
                    time.sleep(0.01)
                except Exception as error:  # noqa: BLE001
                    self.problems.append(repr(error))
                    return
        thread = threading.Thread(target=loop, daemon=True)
        thread.start()
        self.threads.append(thread)

    def drain(self, sock):
        sock.settimeout(0.1)
        while not self.stop.is_set():
            try:
                if not sock.recv(1 << 16):
                    return
            except socket.timeout:
                continue
            except OSError:
                return

    def subscription_flood(self):
        sock = self.opened(b"can0")
        reader = threading.Thread(target=self.drain, args=(sock,), daemon=True)
        reader.start()
        ident = 0x800
        while not self.stop.is_set():
            sock.sendall(b"".join(b"< subscribe 0 0 %X >< filter 0 0 %X 1 FF >" % (i, i + 1)
                                  for i in range(ident, ident + 1000, 2)))
            ident = (ident + 1000) % 0x1FFFF000 + 0x800
        reader.join()
        sock.close()

    def job_flood(self):
        sock = self.opened(b"can1")
        reader = threading.Thread(target=self.drain, args=(sock,), daemon=True)
        reader.start()
        ident = 0x10000000
        while not self.stop.is_set():
            sock.sendall(b"".join(b"< add 100 0 %X 1 11 >" % i for i in range(ident, ident + 200)))
            ident += 200
            time.sleep(0.01)
        reader.join()
        sock.close()

    def silent(self):
        sock = self.connect()
        sock.settimeout(3)
        sock.recv(100)  # the greeting, then the open deadline's error or the end
        while sock.recv(100):
            pass
        sock.close()

    def half_close(self):
        sock = self.connect()
        data = echo_after_half_close(sock, 20000)
        sock.close()
        if data.count(b"< echo >") != 20000:
            raise AssertionError("half-close: %d of 20000 echo replies" % data.count(b"< echo >"))

    def reset_mid_command(self):
        sock = self.opened(b"can0", b"rawmode")
        sock.sendall(b"< send 1")
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.close()
        time.sleep(0.005)

    def stalled_reader(self):
        sock = self.opened(b"can0", b"rawmode")
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.stop.wait()
        sock.close()

    def test_normal_clients_lose_nothing_among_hostile_ones(self):
        sender, receiver = self.opened(b"can0", b"rawmode"), self.opened(b"can1", b"rawmode")
        back_sender, back_receiver = receiver, sender
        for body in (self.subscription_flood, self.subscription_flood, self.job_flood,
                     self.job_flood, self.half_close, self.reset_mid_command,
                     self.stalled_reader):
            self.hostile(body)
        for _ in range(6):
            self.hostile(self.silent)

        received = {0x100: [], 0x200: []}

        def receive(sock):
            sock.settimeout(0.2)
            buffer = b""
            while not self.stop.is_set() or len(buffer):
                try:
                    data = sock.recv(1 << 16)
                except socket.timeout:
                    if self.stop.is_set():
                        return
                    continue
                if not data:
                    return
                buffer += data
                cut = buffer.rfind(b">") + 1
                for ident, payload in FRAME.findall(buffer[:cut]):
                    if int(ident, 16) in received:
                        received[int(ident, 16)].append(int(payload, 16))
                buffer = buffer[cut:]

        readers = [threading.Thread(target=receive, args=(s,), daemon=True)
                   for s in (receiver, back_receiver)]
        for reader in readers:
            reader.start()
        count = int(SECONDS * RATE)
        started = time.monotonic()
        for n in range(count):
            sender.sendall(b"< send 100 4 %x %x %x %x >" % tuple(n.to_bytes(4, "big")))
            back_sender.sendall(b"< send 200 4 %x %x %x %x >" % tuple(n.to_bytes(4, "big")))
            delay = started + (n + 1) / RATE - time.monotonic()
            if delay > 0:
                time.sleep(delay)
        deadline = time.monotonic() + STEP_TIMEOUT
        while (min(len(v) for v in received.values()) < count and
               time.monotonic() < deadline):
            time.sleep(0.05)
        peak = peak_memory_mib(self.server.pid)

        # the floods end; their connections, jobs and the silent ones stay for a moment
        self.stop.set()
        for thread in self.threads:
            thread.join(STEP_TIMEOUT)
        time.sleep(0.3)
        before = cpu_seconds(self.server.pid)
        time.sleep(1.0)
        idle = cpu_seconds(self.server.pid) - before
        for reader in readers:
            reader.join(STEP_TIMEOUT)

        self.assertEqual(self.problems, [])
        for ident, values in received.items():
            self.assertEqual(values, list(range(count)), "frames of %X lost or out of order" % ident)
        bound = os.environ.get("SERVE_RSS_BOUND_MIB")
        if bound:
            self.assertLess(peak, float(bound))
        self.assertLess(idle, 0.5, "the server keeps a core busy with nothing to do")
        self.assertIsNone(self.server.poll(), "the server ended")
        self.server.terminate()
        _, err = self.server.communicate(timeout=STEP_TIMEOUT)
        self.assertEqual(self.server.returncode, 0, err)
        sys.stderr.write("soak: peak RSS %.1f MiB, CPU after the floods %.2f s/s\n" % (peak, idle))


if __name__ == "__main__":
    unittest.main()
