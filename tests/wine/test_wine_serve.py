"""canaltool.exe serve under Wine with the simulated driver beside it, reached from Linux over
loopback by python-can's socketcand client and by raw TCP clients: the same server as on
Linux, over Winsock.
   python3 test_wine_serve.py WINE CANALTOOL_EXE"""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time
import unittest
import xml.etree.ElementTree as ElementTree

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "canaltool"))
sys.path.insert(0, os.path.join(HERE, "..", "canaltool", "server"))
from canaltool_harness import STEP_TIMEOUT  # noqa: E402
from serve_process import echo_after_half_close, peak_memory_mib  # noqa: E402
import test_serve  # noqa: E402
from test_serve import ADAPTERS, BUSES, FRAME, RawClient, fields, python_can_bus, receive  # noqa


import can  # noqa: E402

WINE, TOOL = sys.argv[1], sys.argv[2]


class WineServer:
    """canaltool.exe serve on a free loopback port, with options."""

    def __init__(self, *args):
        env = dict(os.environ, CANALUSB_SIM=ADAPTERS)
        self.process = subprocess.Popen(
            [WINE, TOOL, "serve", "--listen", "127.0.0.1:0", *BUSES, *args], env=env,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        line = self.process.stdout.readline().strip()
        match = re.match(r"serving can0, can1 on 127\.0\.0\.1:(\d+)$", line)
        if not match:
            self.process.kill()
            raise AssertionError("serve did not start: " + line + self.process.stderr.read())
        self.port = int(match.group(1))

    def stop(self):
        """Ctrl-C, as Wine delivers SIGINT; the exit code and stderr once it has ended."""
        self.process.send_signal(signal.SIGINT)
        try:
            _, err = self.process.communicate(timeout=STEP_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.communicate()
            raise AssertionError("serve did not end on Ctrl-C")
        return self.process.returncode, err


class WineServeCase(unittest.TestCase):
    """One server for the tests of a class (a Wine process takes a second or two to start and
    to end), ended by Ctrl-C afterwards with exit code 0."""

    @classmethod
    def options(cls):
        return []

    @classmethod
    def setUpClass(cls):
        cls.server = WineServer(*cls.options())

    @classmethod
    def tearDownClass(cls):
        code, err = cls.server.stop()
        if code != 0:
            raise AssertionError("serve ended with %d: %s" % (code, err))

    def setUp(self):
        self.clients = []

    def tearDown(self):
        for client in self.clients:
            client.close() if isinstance(client, RawClient) else client.shutdown()

    def raw(self, server, bus=None, mode="rawmode"):
        client = RawClient(server.port)
        self.clients.append(client)
        return client.opened(bus, mode) if bus else client

    def python_can(self, server, channel):
        self.clients.append(python_can_bus(server.port, channel))
        return self.clients[-1]


class ServeOverWinsockTest(WineServeCase):
    @classmethod
    def options(cls):
        cls.beacons = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        cls.beacons.bind(("127.0.0.1", 0))
        cls.beacons.settimeout(STEP_TIMEOUT)
        return ["--max-subscriptions", "1000", "--keepalive", "5",
                "--beacon-to", "127.0.0.1:%d" % cls.beacons.getsockname()[1]]

    @classmethod
    def tearDownClass(cls):
        cls.beacons.close()
        super().tearDownClass()

    def test_frames_both_ways_exact_to_several_clients(self):
        server = self.server
        a, b = self.python_can(server, "can0"), self.python_can(server, "can1")
        second, watcher = self.python_can(server, "can1"), self.raw(server, "can1")
        frames = test_serve.PythonCanTest.FRAMES
        for ident, data in frames:
            a.send(can.Message(arbitration_id=ident, data=data, is_extended_id=ident > 0x7FF))
        expected = [(i, d, len(d)) for i, d in frames]
        for listener in (b, second):
            self.assertEqual([fields(m) for m in receive(listener, len(frames))], expected)
        for ident, data in frames:
            match = FRAME.fullmatch(watcher.element())
            self.assertEqual(match.group(1), "%0*X" % (8 if ident > 0x7FF else 3, ident))
            self.assertEqual(match.group(4), data.hex().upper())
        for ident, data in frames:
            b.send(can.Message(arbitration_id=ident, data=data, is_extended_id=ident > 0x7FF))
        self.assertEqual([fields(m) for m in receive(a, len(frames))], expected)
        # one frame at a time: each reaches the server loop by its wake-up, not by the loop's
        # poll timing out (a quarter of a second) -- a round trip takes a millisecond or so
        times = []
        for n in range(9):
            started = time.monotonic()
            a.send(can.Message(arbitration_id=n, data=b"\x01", is_extended_id=False))
            self.assertEqual(len(receive(b, 1)), 1)
            times.append(time.monotonic() - started)
        self.assertLess(sorted(times)[4], 0.125, "no wake-up: frames wait for the poll's timeout")

    def test_a_subscription_flood_is_refused_past_the_limit_in_bounded_memory(self):
        server = self.server
        flooder = self.raw(server, "can0", "bcmmode")
        before = peak_memory_mib(server.process.pid)
        count = 20000
        flooder.send("".join("< subscribe 0 0 %X >" % n for n in range(count)) + "< echo >")
        refused = 0
        while True:
            got = flooder.element()
            if got == "< echo >":
                break
            self.assertIn("this client has 1000 subscriptions", got)
            refused += 1
        self.assertEqual(refused, count - 1000)
        self.assertLess(peak_memory_mib(server.process.pid) - before, 32)
        # the session goes on: a place given back is taken again; a client beside it is served
        flooder.command("< unsubscribe 0 >< subscribe 0 0 7FFF >< echo >", "< echo >")
        self.raw(server, "can1").command("< echo >", "< echo >")

    def test_after_a_half_close_every_reply_owed_goes_out(self):
        server = self.server
        sock = socket.create_connection(("127.0.0.1", server.port), timeout=STEP_TIMEOUT)
        self.addCleanup(sock.close)
        # more replies than TCP's buffers hold, read slowly: the server still owes most of them
        # when it sees the half-close, and polls the socket for output alone
        count = 1000000
        data = echo_after_half_close(sock, count, pause=0.001)
        self.assertTrue(data.startswith(b"< hi >"))
        self.assertEqual(data.count(b"< echo >"), count)

    def test_keepalive_beacon_and_a_busy_port_through_winsock(self):
        server = self.server
        beacon = ElementTree.fromstring(self.beacons.recv(4096))
        self.assertEqual(beacon.find("URL").text, "can://127.0.0.1:%d" % server.port)
        self.assertEqual([b.get("name") for b in beacon.findall("Bus")], ["can0", "can1"])
        self.raw(server, "can0")
        if shutil.which("ss") is not None:  # Wine's sockets are the host's: ss shows them
            time.sleep(0.3)
            shown = subprocess.run(
                ["ss", "-tnoH", "state", "established", "( sport = :%d )" % server.port],
                capture_output=True, text=True, timeout=STEP_TIMEOUT).stdout
            self.assertRegex(shown, r"timer:\(keepalive,[45][.\d]*m?s")
        busy = subprocess.run(
            [WINE, TOOL, "serve", "--bus", "a=1;SIM00001;500", "--listen",
             "127.0.0.1:%d" % server.port], env=dict(os.environ, CANALUSB_SIM=ADAPTERS),
            capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=STEP_TIMEOUT)
        self.assertEqual(busy.returncode, 1)
        self.assertIn("cannot listen on 127.0.0.1:%d" % server.port, busy.stderr)


class LockOutOverWinsockTest(WineServeCase):
    @classmethod
    def options(cls):
        return ["--max-clients", "2", "--open-timeout", "1"]

    def test_idle_clients_are_closed_so_that_a_new_one_is_served(self):
        server = self.server
        idle = [self.raw(server), self.raw(server)]
        refused = RawClient.__new__(RawClient)
        refused.sock = socket.create_connection(("127.0.0.1", server.port), timeout=STEP_TIMEOUT)
        refused.buffer = b""
        self.clients.append(refused)
        refused.expect("< error too many clients >")
        for client in idle:
            self.assertIn("no bus opened within 1 s", client.error())
            self.assertEqual(client.sock.recv(100), b"", "the connection ends")
        self.raw(server, "can0").command("< echo >", "< echo >")

if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + ["-v"])
