"""canaltool serve end to end: python-can's own socketcand interface and raw TCP clients
against the server on the simulated driver. The server offers two simulated adapters that
share a bus, so a frame sent on one bus name arrives on the other; a third adapter, driven
by canaltool send in another process, stands for the rest of the bus."""

import logging
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest
import xml.etree.ElementTree as ElementTree

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from canaltool_harness import STEP_TIMEOUT, TOOL, ToolTestCase  # noqa: E402

import can  # noqa: E402

# python-can 4.1's client warns about every read that ends inside an element.
logging.getLogger("can.interfaces.socketcand.socketcand").setLevel(logging.ERROR)

ADAPTERS = "SIM00001:1,SIM00002:2,SIM00003:3"
BUSES = ["--bus", "can0=1;SIM00001;1000", "--bus", "can1=2;SIM00002;1000"]
OUTSIDE = "3;SIM00003;1000"  # the adapter of the other process
FRAME = re.compile(r"< frame ([0-9A-F]+) (\d+)\.(\d{6}) ([0-9A-F]*) >")


class Server:
    """A running canaltool serve on a free loopback port."""

    def __init__(self, env, *args):
        self.process = subprocess.Popen(
            [TOOL, "serve", "--listen", "127.0.0.1:0", *BUSES, *args], env=env,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        line = self.process.stdout.readline()
        match = re.match(r"serving can0, can1 on 127\.0\.0\.1:(\d+)$", line.strip())
        if not match:
            self.process.kill()
            raise AssertionError("serve did not start: " + line + self.process.stderr.read())
        self.port = int(match.group(1))

    def stop(self, sig=signal.SIGINT):
        """Signals the server; its exit code and stderr once it has ended."""
        self.process.send_signal(sig)
        try:
            _, err = self.process.communicate(timeout=STEP_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.communicate()
            raise AssertionError("serve did not end on signal %d" % sig)
        return self.process.returncode, err


class RawClient:
    """A TCP client that speaks the protocol by hand."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=STEP_TIMEOUT)
        self.buffer = b""
        self.expect("< hi >")

    def send(self, text):
        self.sock.sendall(text.encode() if isinstance(text, str) else text)

    def element(self):
        """The next element the server wrote, without its trailing newline."""
        while b">" not in self.buffer:
            data = self.sock.recv(65536)
            if not data:
                raise AssertionError("connection closed; left: %r" % self.buffer)
            self.buffer += data
        end = self.buffer.index(b">") + 1
        text, self.buffer = self.buffer[:end], self.buffer[end:].lstrip(b"\n")
        return text.decode()

    def expect(self, text):
        got = self.element()
        if got != text:
            raise AssertionError("expected %r, got %r" % (text, got))

    def command(self, text, reply="< ok >"):
        self.send(text)
        self.expect(reply)

    def opened(self, bus, mode="rawmode"):
        self.command("< open %s >" % bus)
        if mode != "bcmmode":
            self.command("< %s >" % mode)
        return self

    def error(self):
        got = self.element()
        if not got.startswith("< error "):
            raise AssertionError("expected an error, got %r" % got)
        return got

    def quiet_for(self, seconds):
        """True when the server writes nothing for that long."""
        self.sock.settimeout(seconds)
        try:
            data = self.buffer or self.sock.recv(65536)
        except socket.timeout:
            return True
        finally:
            self.sock.settimeout(STEP_TIMEOUT)
        self.buffer = data
        return False

    def close(self):
        self.sock.close()


def python_can_bus(port, channel):
    return can.Bus(interface="socketcand", host="127.0.0.1", port=port, channel=channel)


def receive(bus, count):
    got = []
    deadline = time.monotonic() + STEP_TIMEOUT
    while len(got) < count and time.monotonic() < deadline:
        message = bus.recv(1.0)
        if message is not None:
            got.append(message)
    return got


def fields(message):
    return (message.arbitration_id, bytes(message.data), message.dlc)


class ServeTestCase(ToolTestCase):
    def setUp(self):
        super().setUp()
        self.env["CANALUSB_SIM"] = ADAPTERS
        self.server = Server(self.env)
        self.clients = []

    def tearDown(self):
        for client in self.clients:
            client.close() if isinstance(client, RawClient) else client.shutdown()
        if self.server.process.poll() is None:
            code, err = self.server.stop()
            self.assertEqual(code, 0, err)
            self.assertEqual(err, "")
        super().tearDown()

    def raw(self, bus=None, mode="rawmode"):
        client = RawClient(self.server.port)
        self.clients.append(client)
        return client.opened(bus, mode) if bus else client

    def python_can(self, channel):
        bus = python_can_bus(self.server.port, channel)
        self.clients.append(bus)
        return bus

    def send_outside(self, *frames):
        self.assert_ok(self.run_tool("--params", OUTSIDE, "send", *frames))


class PythonCanTest(ServeTestCase):
    FRAMES = [
        (0x000, b""),
        (0x123, b"\x01"),
        (0x7FF, bytes(range(0xF8, 0x100))),
        (0x05, b"\x00\x0a"),
        (0x12345678, b"\xde\xad\xbe\xef"),
        (0x1FFFFFFF, bytes(8)),
        (0x0CF00400, b"\x11\x22\x33"),  # python-can writes it with seven digits
    ]

    def test_frames_both_ways_with_every_field(self):
        a, b = self.python_can("can0"), self.python_can("can1")
        watcher = self.raw("can1")
        for ident, data in self.FRAMES:
            a.send(can.Message(arbitration_id=ident, data=data, is_extended_id=ident > 0x7FF))
        got = receive(b, len(self.FRAMES))
        self.assertEqual([fields(m) for m in got], [(i, d, len(d)) for i, d in self.FRAMES])
        # what went over the wire: three id digits for standard frames, eight for extended
        for ident, data in self.FRAMES:
            match = FRAME.fullmatch(watcher.element())
            width = 8 if ident > 0x7FF else 3
            self.assertEqual(match.group(1), "%0*X" % (width, ident))
            self.assertEqual(match.group(4), data.hex().upper())
        for ident, data in self.FRAMES:
            b.send(can.Message(arbitration_id=ident, data=data, is_extended_id=ident > 0x7FF))
        self.assertEqual([fields(m) for m in receive(a, len(self.FRAMES))],
                         [(i, d, len(d)) for i, d in self.FRAMES])

    def test_frames_from_the_bus_carry_host_time(self):
        b = self.python_can("can1")
        before = time.time()
        self.send_outside("123#C0FFEE", "1ABCDEF0#", "7FF#R")
        after = time.time()
        got = receive(b, 3)
        self.assertEqual([fields(m)[:2] for m in got],
                         [(0x123, b"\xc0\xff\xee"), (0x1ABCDEF0, b""), (0x7FF, b"")])
        for message in got:
            self.assertGreaterEqual(message.timestamp, before - 0.5)
            self.assertLessEqual(message.timestamp, after + 0.5)
        self.assertLessEqual(got[0].timestamp, got[1].timestamp)

    def test_ten_thousand_frames_each_way_without_loss(self):
        # python-can sends; what the server writes is read by this test's own client, since
        # python-can 4.1's socketcand reader drops a frame whose text comes in more than two
        # reads (a read that completes no frame skips a character, the frame's "<").
        a, b = self.python_can("can0"), self.python_can("can1")
        seen_on = {"can0": self.raw("can0"), "can1": self.raw("can1")}
        count = 10000

        def frame(i, base):
            return can.Message(arbitration_id=base + (i & 0x3FF), data=i.to_bytes(4, "little"),
                               is_extended_id=False)

        got = {"can0": [], "can1": []}

        def collect(channel, base):
            # Read while the frames are sent, so that this client's output never backs up.
            try:
                while len(got[channel]) < count:
                    match = FRAME.fullmatch(seen_on[channel].element())
                    if match and int(match.group(1), 16) & 0x400 == base:
                        got[channel].append((int(match.group(1), 16), match.group(4)))
            except (OSError, AssertionError):
                pass  # the count below tells what was missing

        readers = [threading.Thread(target=collect, args=("can1", 0x000)),
                   threading.Thread(target=collect, args=("can0", 0x400))]
        for reader in readers:
            reader.start()
        for i in range(count):
            a.send(frame(i, 0x000))
            b.send(frame(i, 0x400))
        for reader in readers:
            reader.join()
        for channel, base in (("can1", 0x000), ("can0", 0x400)):
            self.assertEqual(got[channel],
                             [(base + (i & 0x3FF), i.to_bytes(4, "little").hex().upper())
                              for i in range(count)], channel)


class SeveralClientsTest(ServeTestCase):
    def test_every_client_sees_every_frame(self):
        listeners = [self.python_can("can1"), self.python_can("can1"), self.raw("can1")]
        sender, neighbour = self.python_can("can0"), self.raw("can0")
        for i in range(50):
            sender.send(can.Message(arbitration_id=0x100 + i, data=bytes([i]),
                                    is_extended_id=False))
        expected = [(0x100 + i, bytes([i]), 1) for i in range(50)]
        for listener in listeners[:2]:
            self.assertEqual([fields(m) for m in receive(listener, 50)], expected)
        for client in (listeners[2], neighbour):
            # the other client of the sender's bus sees its frames too, as on SocketCAN
            texts = [client.element() for _ in range(50)]
            self.assertEqual([FRAME.fullmatch(t).group(1) for t in texts],
                             ["%03X" % (0x100 + i) for i in range(50)])
        self.assertIsNone(sender.recv(0.3), "a client does not get its own frames back")

    def test_a_client_that_does_not_read_holds_back_nobody(self):
        stalled = socket.socket()
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stalled.connect(("127.0.0.1", self.server.port))
        stalled.sendall(b"< open can1 >< rawmode >")
        reader, sender = self.python_can("can1"), self.raw("can0")
        time.sleep(0.2)
        # far more than the stalled client's socket and output buffer take
        count, batch = 150000, 1000
        text = "".join("< send %X 8 1 2 3 4 5 6 7 8 >" % (i & 0x7FF) for i in range(batch))
        got = 0
        for _ in range(count // batch):
            sender.send(text)
            got += len(receive(reader, batch))
        self.assertEqual(got, count)
        # the stalled client, reading at last, hears how many it missed
        stalled.settimeout(STEP_TIMEOUT)
        data = b""
        while b"frames dropped" not in data:
            chunk = stalled.recv(1 << 20)
            self.assertTrue(chunk, "connection closed")
            data += chunk
        stalled.close()

    def test_a_client_leaving_mid_command_leaves_the_others_alone(self):
        reader = self.python_can("can1")
        for _ in range(5):
            quitter = RawClient(self.server.port)
            quitter.opened("can0")
            quitter.send("< send 123 2 11")
            quitter.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\0\0\0\0\0\0\0")
            quitter.close()  # a reset, not a goodbye
        sender = self.python_can("can0")
        sender.send(can.Message(arbitration_id=0x42, data=b"\x42", is_extended_id=False))
        self.assertEqual([fields(m) for m in receive(reader, 1)], [(0x42, b"\x42", 1)])


class BadClientTest(ServeTestCase):
    GARBAGE = [
        (b"hello\n", "outside"),
        (b"\x00\xff\xfe binary\n", "outside"),
        (b"< send 123\n", "unfinished"),
        (b"< nonsense >", "unknown command"),
        (b"<>", "empty"),
        (b"< send 123 2 11 >", "2 data bytes, 1 follow"),
        (b"< send 123 9 >", "0 to 8"),
        (b"< send 40000000 0 >", "1FFFFFFF"),
        (b"< open can1 >", "a bus is open already"),
        (b"< add 1 0 123 0 >", "not taken in raw mode"),
        (b"< statistics 10 >", "not taken in raw mode"),
        (b"< " + b"x" * (1 << 20) + b"\n", "longer than"),
        (b"<" + b"y" * (1 << 20) + b">", "longer than"),
        (b"z" * (1 << 20) + b"\n", "outside"),
        (b"< send 12", None),  # refused when the next command starts
    ]

    def test_garbage_is_refused_line_by_line_and_the_client_goes_on(self):
        reader = self.python_can("can1")
        bad = self.raw("can0")
        for data, reason in self.GARBAGE:
            bad.send(data)
            if reason is not None:
                self.assertIn(reason, bad.error(), data[:40])
                bad.command("< echo >", "< echo >")
        bad.send("< echo >")
        self.assertIn("unfinished", bad.error())
        bad.expect("< echo >")
        self.assertTrue(bad.quiet_for(0.2), "one error for each refusal")
        bad.send("< send 321 1 5 >")
        self.assertEqual([fields(m) for m in receive(reader, 1)], [(0x321, b"\x05", 1)])

    def test_commands_before_open_and_unknown_buses(self):
        client = self.raw()
        client.send("< rawmode >")
        self.assertIn("open a bus first", client.error())
        client.send("< send 123 0 >")
        self.assertIn("open a bus first", client.error())
        client.command("< echo >", "< echo >")
        client.send("< open can7 >")
        self.assertIn("no bus can7", client.error())
        self.assertEqual(client.sock.recv(100), b"", "the connection ends")
        # the server goes on
        self.raw("can0").command("< echo >", "< echo >")


class BcmModeTest(ServeTestCase):
    def test_cyclic_transmission_add_update_delete(self):
        watcher = self.raw("can1")
        bcm = self.raw("can0", "bcmmode")
        bcm.send("< add 0 20000 123 2 AA BB >")
        stamps = []
        for _ in range(10):
            match = FRAME.fullmatch(watcher.element())
            self.assertEqual((match.group(1), match.group(4)), ("123", "AABB"))
            stamps.append(int(match.group(2)) + int(match.group(3)) / 1e6)
        # 20 ms apart on average, within a loaded machine's scheduling
        self.assertAlmostEqual((stamps[-1] - stamps[0]) / 9, 0.020, delta=0.012)
        bcm.send("< update 123 1 CC >")
        bcm.send("< echo >")
        bcm.expect("< echo >")
        for _ in range(100):
            if FRAME.fullmatch(watcher.element()).group(4) == "CC":
                break
        else:
            self.fail("the update did not reach the bus")
        bcm.send("< delete 123 >")
        bcm.send("< echo >")
        bcm.expect("< echo >")
        time.sleep(0.1)
        while not watcher.quiet_for(0.3):
            watcher.element()
        bcm.send("< delete 123 >")
        self.assertIn("no cyclic transmission", bcm.error())
        bcm.send("< update 555 0 >")
        self.assertIn("no cyclic transmission", bcm.error())

    def test_subscriptions_and_content_filters(self):
        bcm = self.raw("can1", "bcmmode")
        bcm.send("< subscribe 0 0 123 >")
        bcm.send("< filter 0 0 00000456 1 0F >")
        bcm.send("< echo >")
        bcm.expect("< echo >")
        self.send_outside("123#01", "124#02", "00000456#10", "00000456#1F", "00000456#2F",
                          "00000123#03", "00000456#25", "123#04")
        got = [FRAME.fullmatch(bcm.element()).group(1, 4) for _ in range(5)]
        self.assertEqual(got, [("123", "01"), ("00000456", "10"), ("00000456", "1F"),
                               ("00000456", "25"), ("123", "04")])
        bcm.send("< unsubscribe 123 >")
        bcm.send("< unsubscribe 123 >")
        self.assertIn("no subscription", bcm.error())
        self.send_outside("123#05")
        self.assertTrue(bcm.quiet_for(0.3))

    def test_a_throttled_subscription_sends_the_latest_frame_per_interval(self):
        bcm = self.raw("can1", "bcmmode")
        bcm.send("< subscribe 1 0 123 >")
        bcm.send("< echo >")
        bcm.expect("< echo >")
        self.send_outside("123#01", "123#02", "123#03")
        self.assertEqual(FRAME.fullmatch(bcm.element()).group(4), "01")
        self.assertTrue(bcm.quiet_for(0.5), "the others wait for the interval to end")
        self.assertEqual(FRAME.fullmatch(bcm.element()).group(4), "03")

    def test_leaving_bcm_mode_ends_its_jobs(self):
        watcher = self.raw("can1")
        bcm = self.raw("can0", "bcmmode")
        bcm.send("< add 0 10000 321 0 >")
        watcher.element()
        bcm.command("< rawmode >")
        time.sleep(0.05)
        while not watcher.quiet_for(0.3):
            watcher.element()


class ControlModeTest(ServeTestCase):
    def test_statistics_count_both_ways(self):
        control = self.raw("can1", "controlmode")
        sender, peer = self.raw("can0"), self.raw("can1")
        sender.send("".join("< send 100 4 1 2 3 4 >" for _ in range(30)))
        peer.send("".join("< send 200 2 1 2 >" for _ in range(7)))
        for _ in range(30):
            peer.element()
        control.send("< statistics 100 >")
        deadline = time.monotonic() + STEP_TIMEOUT
        while time.monotonic() < deadline:
            stat = control.element()
            # socketcand's four counters, then the bus load and the error counters.
            if re.fullmatch(r"< stat 120 30 14 7 \d+\.\d 0 0 0 >", stat):
                break
        else:
            self.fail("last statistics: " + stat)
        control.send("< statistics 0 >")
        time.sleep(0.15)
        while not control.quiet_for(0.3):
            control.element()


class ServerTest(ToolTestCase):
    def setUp(self):
        super().setUp()
        self.env["CANALUSB_SIM"] = ADAPTERS

    def test_sigterm_with_clients_ends_cleanly(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            server = Server(self.env)
            clients = [python_can_bus(server.port, "can0"), RawClient(server.port)]
            clients[1].opened("can1")
            started = time.monotonic()
            code, err = server.stop(sig)
            self.assertEqual((code, err), (0, ""))
            self.assertLess(time.monotonic() - started, 5)
            self.assertEqual(clients[1].sock.recv(100), b"")
            clients[0].shutdown()
            clients[1].close()
            # the adapters were closed: another process opens them at once
            self.assert_ok(self.run_tool("--params", "1;SIM00001;1000", "send", "123#"))

    @staticmethod
    def udp_sockets(pid):
        """How many UDP sockets the process holds."""
        inodes = set()
        for fd in os.listdir("/proc/%d/fd" % pid):
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
        with open("/proc/net/udp", encoding="ascii") as table:
            return sum(1 for line in list(table)[1:] if line.split()[9] in inodes)

    def test_beacon_only_when_asked_for(self):
        silent = Server(self.env)
        try:
            self.assertEqual(self.udp_sockets(silent.process.pid), 0)
        finally:
            silent.stop()
        listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        listener.bind(("127.0.0.1", 0))
        listener.settimeout(STEP_TIMEOUT)
        server = Server(self.env, "--beacon-to", "127.0.0.1:%d" % listener.getsockname()[1])
        try:
            beacon = ElementTree.fromstring(listener.recv(4096))
            self.assertEqual(self.udp_sockets(server.process.pid), 1)
        finally:
            server.stop()
            listener.close()
        self.assertEqual(beacon.tag, "CANBeacon")
        self.assertEqual(beacon.find("URL").text, "can://127.0.0.1:%d" % server.port)
        self.assertEqual([b.get("name") for b in beacon.findall("Bus")], ["can0", "can1"])

    def test_usage_errors_and_failed_opens(self):
        cases = [
            ([], 2, "at least one --bus"),
            (["--bus", "can0"], 2, "NAME=PARAMS"),
            (["--bus", "c an=1;SIM00001;500"], 2, "bus name"),
            (["--bus", "a=1;SIM00001;500", "--bus", "a=2;SIM00002;500"], 2, "given twice"),
            (["--bus", "a=1;SIM00001;500", "--listen", "127.0.0.1"], 2, "HOST:PORT"),
            (["--bus", "a=1;SIM00001;500", "--listen", "127.0.0.1:70000"], 2, "65535"),
            (["--bus", "a=1;SIM00001;500", "extra"], 2, "no arguments"),
            (["--bus", "a=1;SIM00009;500"], 1, "no adapter matched"),
        ]
        for args, code, text in cases:
            result = self.run_tool("serve", "--listen", "127.0.0.1:0", *args)
            self.assertEqual(result.returncode, code, args)
            self.assertIn(text, result.stderr, args)

    def test_listens_on_loopback_by_default(self):
        result = self.run_tool("serve", "--help")
        self.assertIn("default 127.0.0.1:29536", result.stdout)
        busy = socket.socket()
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        port = busy.getsockname()[1]
        result = self.run_tool("serve", "--bus", "a=1;SIM00001;500", "--listen",
                               "127.0.0.1:%d" % port)
        busy.close()
        self.assertEqual(result.returncode, 1)
        self.assertIn("cannot listen on 127.0.0.1:%d" % port, result.stderr)


if __name__ == "__main__":
    unittest.main()
