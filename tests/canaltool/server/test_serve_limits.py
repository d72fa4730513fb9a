"""canaltool serve against clients that would fill it, hold it or leave it half-way: the
limits per client and in all, the open deadline and the per-address limit, descriptor
exhaustion, half-closes, remote frames, and the addresses it listens on."""

import re
import resource
import shutil
import socket
import subprocess
import time
import unittest

from serve_process import cpu_seconds, echo_after_half_close
from test_serve import ADAPTERS, BUSES, RawClient, python_can_bus
from canaltool_harness import STEP_TIMEOUT, TOOL, ToolTestCase

import can


class Server:
    """canaltool serve on a free port of host, with options; its address once it listens."""

    def __init__(self, env, *args, host="127.0.0.1", nofile=None):
        def limit():
            if nofile:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

        self.process = subprocess.Popen(
            [TOOL, "serve", "--listen", host + ":0", *BUSES, *args], env=env,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True,
            preexec_fn=limit)
        line = self.process.stdout.readline().strip()
        match = re.match(r"serving can0, can1 on (.+):(\d+)$", line)
        if not match:
            self.process.kill()
            raise AssertionError("serve did not start: " + line + self.process.stderr.read())
        self.address, self.port = match.group(1), int(match.group(2))

    def stop(self):
        self.process.terminate()
        try:
            _, err = self.process.communicate(timeout=STEP_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.communicate()
            raise AssertionError("serve did not end")
        return self.process.returncode, err


def client_from(port, source):
    """A raw client whose connection comes from the loopback address source."""
    client = RawClient.__new__(RawClient)
    client.sock = socket.socket()
    client.sock.settimeout(STEP_TIMEOUT)
    client.sock.bind((source, 0))
    client.sock.connect(("127.0.0.1", port))
    client.buffer = b""
    return client


class ServerCase(ToolTestCase):
    def setUp(self):
        super().setUp()
        self.env["CANALUSB_SIM"] = ADAPTERS
        self.servers = []
        self.clients = []

    def tearDown(self):
        for client in self.clients:
            client.close()
        for server in self.servers:
            if server.process.poll() is None:
                code, err = server.stop()
                self.assertEqual(code, 0, err)
        super().tearDown()

    def serve(self, *args, **kwargs):
        server = Server(self.env, *args, **kwargs)
        self.servers.append(server)
        return server

    def raw(self, server, bus=None, mode="bcmmode"):
        client = RawClient(server.port)
        self.clients.append(client)
        return client.opened(bus, mode) if bus else client

    def taken(self, client, command):
        """None when the command is taken (no reply before the echo behind it), else the
        error it got."""
        client.send(command + "< echo >")
        got = client.element()
        if got == "< echo >":
            return None
        client.expect("< echo >")
        return got


class LimitsTest(ServerCase):
    def test_subscriptions_and_jobs_stop_at_their_limits_and_the_session_goes_on(self):
        server = self.serve("--max-subscriptions", "3", "--max-total-subscriptions", "5",
                            "--max-jobs", "2", "--max-total-jobs", "3")
        first, second = self.raw(server, "can0"), self.raw(server, "can0")
        cases = [
            # client, command, what the reply says (None: taken)
            (first, "< subscribe 0 0 101 >", None),
            (first, "< filter 0 0 102 1 FF >", None),
            (first, "< subscribe 0 0 103 >", None),
            (first, "< subscribe 0 0 104 >", "this client has 3 subscriptions"),
            (first, "< subscribe 1 0 101 >", None),  # a new interval for an id it has
            (second, "< subscribe 0 0 201 >", None),
            (second, "< subscribe 0 0 202 >", None),
            (second, "< filter 0 0 203 0 >", "the server has 5 subscriptions"),
            (first, "< unsubscribe 101 >", None),
            (second, "< subscribe 0 0 203 >", None),  # the place first gave up
            (first, "< add 100 0 301 1 11 >", None),
            (first, "< add 100 0 302 1 22 >", None),
            (first, "< add 100 0 303 1 33 >", "this client has 2 cyclic transmissions"),
            (first, "< add 100 0 301 1 44 >", None),  # a job it has, anew
            (second, "< add 100 0 401 1 55 >", None),
            (second, "< add 100 0 402 1 66 >", "the server has 3 cyclic transmissions"),
            (first, "< delete 302 >", None),
            (second, "< add 100 0 402 1 66 >", None),
        ]
        for client, command, refusal in cases:
            got = self.taken(client, command)
            if refusal is None:
                self.assertIsNone(got, command)
            else:
                self.assertIsNotNone(got, command)
                self.assertIn(refusal, got, command)
        # leaving BCM mode, or the server, gives every place back
        first.command("< rawmode >")
        self.clients.remove(second)
        second.close()
        third, fourth = self.raw(server, "can1"), self.raw(server, "can1")
        for client, jobs, subscriptions in [(third, 2, 3), (fourth, 1, 2)]:
            for n in range(jobs):
                self.assertIsNone(self.taken(client, "< add 100 0 %X 1 11 >" % (0x500 + n)))
            for n in range(subscriptions):
                self.assertIsNone(self.taken(client, "< subscribe 0 0 %X >" % (0x600 + n)))

    def test_limit_options_are_checked(self):
        cases = [
            ["--max-clients", "0"],
            ["--max-clients-per-address", "x"],
            ["--max-subscriptions", "99999999999"],
            ["--open-timeout", "0"],
            ["--keepalive", "-1"],
        ]
        for args in cases:
            result = self.run_tool("serve", "--listen", "127.0.0.1:0", *BUSES, *args)
            self.assertEqual(result.returncode, 2, args)
            self.assertIn(args[0], result.stderr, args)


class LockOutTest(ServerCase):
    def test_a_client_that_opens_no_bus_in_time_is_closed_and_an_idle_open_one_stays(self):
        server = self.serve("--open-timeout", "1")
        silent = self.raw(server)
        quiet = self.raw(server, "can0", "rawmode")
        started = time.monotonic()
        error = silent.error()
        self.assertIn("no bus opened within 1 s", error)
        self.assertGreater(time.monotonic() - started, 0.5)
        self.assertEqual(silent.sock.recv(100), b"", "the connection ends")
        time.sleep(0.5)
        quiet.command("< echo >", "< echo >")

    def test_keepalive_probes_idle_connections_as_asked(self):
        if shutil.which("ss") is None:
            self.skipTest("no ss (iproute2) to show the server's socket timers")
        # ss shows the time to the first probe as "59sec" or "4.692ms" (seconds, in fact)
        for args, expected in [([], r"timer:\(keepalive,(59|60)[.\d]*m?s"),
                               (["--keepalive", "5"], r"timer:\(keepalive,[45][.\d]*m?s"),
                               (["--keepalive", "0"], None)]:
            server = self.serve(*args)
            self.raw(server, "can0")
            time.sleep(0.3)  # the last reply acknowledged: no retransmission timer shown
            shown = subprocess.run(
                ["ss", "-tnoH", "state", "established", "( sport = :%d )" % server.port],
                capture_output=True, text=True, timeout=STEP_TIMEOUT).stdout
            if expected:
                self.assertRegex(shown, expected, args)
            else:
                self.assertNotIn("keepalive", shown, args)

    def test_one_address_cannot_take_every_place(self):
        server = self.serve("--max-clients", "4", "--max-clients-per-address", "2")
        held = []
        for source, greeting in [("127.0.0.1", "< hi >"), ("127.0.0.1", "< hi >"),
                                 ("127.0.0.1", "< error too many clients from this address >"),
                                 ("127.0.0.2", "< hi >"), ("127.0.0.2", "< hi >"),
                                 ("127.0.0.3", "< error too many clients >")]:
            client = client_from(server.port, source)
            self.clients.append(client)
            client.expect(greeting)
            if greeting == "< hi >":
                held.append(client)
        self.assertEqual(len(held), 4)
        held[0].close()
        self.clients.remove(held[0])
        time.sleep(0.2)
        client_from(server.port, "127.0.0.1").expect("< hi >")

    def test_out_of_descriptors_the_server_waits_and_serves_the_clients_it_has(self):
        # a few descriptors go to the driver, the pipe and the listener: 24 leave room
        # for a handful of clients
        server = self.serve(nofile=24)
        working = self.raw(server, "can0", "rawmode")
        waiting = []
        for _ in range(40):
            sock = socket.create_connection(("127.0.0.1", server.port), timeout=STEP_TIMEOUT)
            waiting.append(sock)
        time.sleep(0.3)
        before = cpu_seconds(server.process.pid)
        time.sleep(1.0)
        spent = cpu_seconds(server.process.pid) - before
        self.assertLess(spent, 0.3, "the server spins on a listener it cannot accept from")
        working.command("< echo >", "< echo >")
        for sock in waiting:
            sock.close()
        # the descriptors are back: a new client is taken
        time.sleep(0.5)
        self.raw(server, "can0").command("< echo >", "< echo >")


class HalfCloseTest(ServerCase):
    def test_after_a_half_close_every_reply_owed_goes_out(self):
        server = self.serve()
        sock = socket.create_connection(("127.0.0.1", server.port), timeout=STEP_TIMEOUT)
        # more replies than TCP's buffers hold, so that some still wait in the server when
        # it reads the end of the commands
        count = 1000000
        # a slow reader: the server's output stays full
        data = echo_after_half_close(sock, count, pause=0.001)
        sock.close()
        self.assertTrue(data.startswith(b"< hi >"))
        self.assertEqual(data.count(b"< echo >"), count)

    def test_jobs_end_at_a_half_close(self):
        server = self.serve()
        listener = self.raw(server, "can1", "rawmode")
        client = self.raw(server, "can0")
        client.send("< add 0 20000 123 1 11 >< echo >")
        client.expect("< echo >")
        listener.element()  # the cyclic frame arrives on the other bus name
        client.sock.shutdown(socket.SHUT_WR)
        self.assertEqual(client.sock.recv(100), b"")
        while not listener.quiet_for(0.1):  # what was on its way
            listener.buffer = b""
        self.assertTrue(listener.quiet_for(0.3), "the job went on after its client left")


class RemoteFrameTest(ServerCase):
    def test_a_remote_frame_arrives_with_its_length_and_python_can_reads_it_without_data(self):
        server = self.serve()
        sender = self.raw(server, "can0", "rawmode")
        raw = self.raw(server, "can0", "rawmode")
        bus = python_can_bus(server.port, "can0")
        try:
            sender.send("< sendrtr 123 4 >< sendrtr 1ABCDE 0 >< send 124 1 aa >")
            self.assertRegex(raw.element(), r"^< frame 123 \d+\.\d{6}  R4 >$")
            self.assertRegex(raw.element(), r"^< frame 001ABCDE \d+\.\d{6}  R0 >$")
            self.assertRegex(raw.element(), r"^< frame 124 \d+\.\d{6} AA >$")
            # python-can 4.1 reads the first three fields: frames without data, and the
            # data frame behind them whole
            got = [bus.recv(STEP_TIMEOUT) for _ in range(3)]
            self.assertEqual([(m.arbitration_id, bytes(m.data)) for m in got],
                             [(0x123, b""), (0x1ABCDE, b""), (0x124, b"\xaa")])
        finally:
            bus.shutdown()


class ListenTest(ServerCase):
    def ipv6(self):
        try:
            probe = socket.socket(socket.AF_INET6)
            probe.bind(("::1", 0))
            probe.close()
        except OSError:
            self.skipTest("no IPv6 loopback here")

    def greeted(self, family, host, port):
        with socket.socket(family) as sock:
            sock.settimeout(STEP_TIMEOUT)
            sock.connect((host, port))
            return sock.recv(6) == b"< hi >"

    def test_ipv6_and_dual_stack_with_the_warning_off_loopback(self):
        self.ipv6()
        loopback = self.serve(host="[::1]")
        self.assertEqual(loopback.address, "[::1]")
        self.assertTrue(self.greeted(socket.AF_INET6, "::1", loopback.port))
        dual = self.serve(host="[::]")
        self.assertTrue(self.greeted(socket.AF_INET6, "::1", dual.port))
        self.assertTrue(self.greeted(socket.AF_INET, "127.0.0.1", dual.port))
        every = self.serve(host="0.0.0.0")
        for server, warned in [(loopback, False), (dual, True), (every, True)]:
            code, err = server.stop()
            self.assertEqual(code, 0)
            self.assertEqual("no authentication" in err, warned, err)
            if warned:
                self.assertEqual(len(err.splitlines()), 1, err)

    def test_address_mistakes(self):
        cases = [("::1:5000", "brackets"), ("[::1:5000", "[IPV6]:PORT"), ("[]:5000", "[IPV6]:PORT"),
                 ("[127.0.0.1]:5000", "no IPv6 address")]
        for listen, text in cases:
            result = self.run_tool("serve", "--listen", listen, *BUSES)
            self.assertEqual(result.returncode, 2, listen)
            self.assertIn(text, result.stderr, listen)


if __name__ == "__main__":
    unittest.main()
