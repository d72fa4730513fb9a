"""canaltool end to end: the built tool on the simulated driver, several processes on one
shared simulated bus."""

import os
import re
import signal
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import canaltool_harness  # noqa: E402
from canaltool_harness import STEP_TIMEOUT, TOOL, ToolTestCase  # noqa: E402

NAME = "SIM00001"
SENDER = "2;SIM00002;500"  # the second default adapter, at the dump's default 500 kbit/s


def dump_line(ident, data=b"", extended=False, remote_length=None, name=NAME):
    ident_text = f"{ident:08X}" if extended else f"{ident:03X}"
    if remote_length is not None:
        return f"  {name}  {ident_text}   [{remote_length}]  remote request"
    line = f"  {name}  {ident_text}   [{len(data)}]"
    if data:
        line += "  " + " ".join(f"{b:02X}" for b in data)
    return line


def lines(text):
    return text.splitlines()


class SharedBusTest(ToolTestCase):
    """dump in one process shows exactly what send and gen transmit from another."""

    SEND_CASES = [
        ("123#DEADBEEF", dump_line(0x123, bytes.fromhex("DEADBEEF"))),
        ("7FF#", dump_line(0x7FF)),
        ("000#0102030405060708", dump_line(0, bytes(range(1, 9)))),
        ("2bc#ff", dump_line(0x2BC, b"\xff")),
        ("1FFFFFFF#11", dump_line(0x1FFFFFFF, b"\x11", extended=True)),
        ("00000123#aa.bb.cc", dump_line(0x123, b"\xaa\xbb\xcc", extended=True)),
        ("123#11.2233.44", dump_line(0x123, bytes.fromhex("11223344"))),
        ("123#.11.", dump_line(0x123, b"\x11")),
        ("123#R", dump_line(0x123, remote_length=0)),
        ("12345678#R5", dump_line(0x12345678, extended=True, remote_length=5)),
    ]

    def test_every_cansend_syntax_arrives_in_another_process(self):
        frames = [text for text, _ in self.SEND_CASES]
        expected = [line for _, line in self.SEND_CASES]
        dump = self.start_dump("-n", str(len(frames)))
        self.assert_ok(self.run_tool("--params", SENDER, "send", *frames))
        code, out = dump.finish()
        self.assertEqual(code, 0)
        self.assertEqual(lines(out), expected)

    def test_log_format(self):
        dump = self.start_dump("-L", "-n", "3")
        self.assert_ok(self.run_tool("--params", SENDER, "send", "123#0102", "1ABCDEF0#",
                                     "321#R3"))
        code, out = dump.finish()
        self.assertEqual(code, 0)
        stamp = re.compile(r"^\((\d{10})\.\d{6}\) ")
        now = time.time()
        for line in lines(out):
            match = stamp.match(line)
            self.assertIsNotNone(match, line)
            self.assertLess(abs(int(match.group(1)) - now), 600)
        self.assertEqual([stamp.sub("", line) for line in lines(out)],
                         [f"{NAME} 123#0102", f"{NAME} 1ABCDEF0#", f"{NAME} 321#R3"])

    def test_gen_modes(self):
        def counter_bytes(k, length):
            return (k).to_bytes(8, "little")[:length]

        cases = [
            (["-n", "12", "-g", "0", "-I", "i", "-L", "i", "-D", "i"],
             [dump_line(k, counter_bytes(k, k % 9)) for k in range(12)]),
            (["-n", "3", "-g", "1", "-e", "-I", "1ABCDEF0", "-D", "11.22"],
             [dump_line(0x1ABCDEF0, b"\x11\x22", extended=True)] * 3),
            (["-n", "2", "-g", "0", "-R", "-I", "7", "-L", "3"],
             [dump_line(7, remote_length=3)] * 2),
            (["-n", "4", "-g", "0", "-e", "-I", "i", "-L", "1", "-D", "5A"],
             [dump_line(k, b"\x5a", extended=True) for k in range(4)]),
        ]
        for args, expected in cases:
            with self.subTest(args=" ".join(args)):
                dump = self.start_dump("-n", str(len(expected)))
                self.assert_ok(self.run_tool("--params", SENDER, "gen", *args))
                code, out = dump.finish()
                self.assertEqual(code, 0)
                self.assertEqual(lines(out), expected)

    def test_random_gen_delivers_every_frame(self):
        dump = self.start_dump("-n", "300")
        self.assert_ok(self.run_tool("--params", SENDER, "gen", "-n", "300", "-g", "0",
                                     "--seed", "7"))
        code, out = dump.finish()
        self.assertEqual(code, 0)
        pattern = re.compile(r"^  SIM00001  [0-7][0-9A-F]{2}   \[([0-8])\]((  [0-9A-F]{2})"
                             r"( [0-9A-F]{2})*)?$")
        self.assertEqual(len(lines(out)), 300)
        for line in lines(out):
            match = pattern.match(line)
            self.assertIsNotNone(match, line)
            shown = len(match.group(2).split()) if match.group(2) else 0
            self.assertEqual(shown, int(match.group(1)), line)

    def test_software_filters(self):
        cases = [
            (["004:7FF,00A:7FF"], ["001#", "004#", "005#", "00A#"], [4, 0xA]),
            (["100:700"], ["0FF#", "123#", "1FF#", "200#"], [0x123, 0x1FF]),
            (["000~7F0"], ["001#", "00F#", "010#"], [0x10]),
            (["001:7FF", "002:7FF"], ["003#", "002#", "001#"], [2, 1]),
        ]
        for filters, frames, expected_ids in cases:
            with self.subTest(filters=filters):
                dump = self.start_dump("-n", str(len(expected_ids)), *filters)
                self.assert_ok(self.run_tool("--params", SENDER, "send", *frames))
                code, out = dump.finish()
                self.assertEqual(code, 0)
                self.assertEqual(lines(out), [dump_line(i) for i in expected_ids])

    def test_bit_rate_rule_across_processes(self):
        # (dump's open string, sender's open string, delivered): the rate is
        # prescaler x (1 + tseg1 + tseg2), however it was given.
        cases = [
            ("1;SIM00001;250", "2;SIM00002;250", True),
            ("1;SIM00001;250", "2;SIM00002;500", False),
            ("1;SIM00001;0;14;5;4;10", "2;SIM00002;250", True),
            ("1;SIM00001;0;7;2;2;10", "2;SIM00002;500", True),
            ("1;SIM00001;1000", "2;SIM00002;0;7;2;2;5", True),
            ("1;SIM00001;1000", "2;SIM00002;0;7;2;2;6", False),
        ]
        for dump_params, sender_params, delivered in cases:
            with self.subTest(dump=dump_params, sender=sender_params):
                dump = self.start_dump("--params", dump_params, "-n", "1")
                self.assert_ok(self.run_tool("--params", sender_params, "send", "111#01"))
                # Then a frame at the dump's own rate, which ends it if the first did not.
                same_rate = "2;SIM00002;" + dump_params.split(";", 2)[2]
                self.assert_ok(self.run_tool("--params", same_rate, "send", "222#02"))
                code, out = dump.finish()
                self.assertEqual(code, 0)
                first = dump_line(0x111, b"\x01") if delivered else dump_line(0x222, b"\x02")
                self.assertEqual(lines(out), [first])

    def test_timestamps(self):
        stamp = re.compile(r"^\((\d{3})\.(\d{6})\)  SIM00001  ")
        for mode in ("z", "d"):
            with self.subTest(mode=mode):
                dump = self.start_dump("-t", mode, "-n", "3")
                self.assert_ok(self.run_tool("--params", SENDER, "gen", "-n", "3", "-g",
                                             "100", "-I", "1", "-L", "0"))
                code, out = dump.finish()
                self.assertEqual(code, 0)
                times = []
                for line in lines(out):
                    match = stamp.match(line)
                    self.assertIsNotNone(match, line)
                    times.append(int(match.group(1)) + int(match.group(2)) / 1e6)
                self.assertEqual(times[0], 0.0)
                # The adapter's clock between frames sent 100 ms apart; generous bounds.
                gaps = [b - a for a, b in zip(times, times[1:])] if mode == "z" else times[1:]
                for gap in gaps:
                    self.assertGreater(gap, 0.02)
                    self.assertLess(gap, 10.0)

    def test_registrations_are_removed_and_stale_ones_tolerated(self):
        # The driver makes these directories private to the user; so does this test.
        os.mkdir(os.path.dirname(self.bus_directory), 0o700)
        os.mkdir(self.bus_directory, 0o700)
        # The leftover of a process that died: a socket file nobody listens on.
        stale = os.path.join(self.bus_directory, "999999-0.sock")
        leftover = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        leftover.bind(stale)
        leftover.close()
        dump = self.start_dump("-n", "1")
        self.assert_ok(self.run_tool("--params", SENDER, "send", "123#01"))
        code, out = dump.finish()
        self.assertEqual((code, lines(out)), (0, [dump_line(0x123, b"\x01")]))
        self.assertEqual(os.listdir(self.bus_directory), [])

    def test_without_a_shared_bus_processes_do_not_meet(self):
        del self.env["CANALUSB_SIM_BUS"]
        dump = self.start_dump()
        self.assert_ok(self.run_tool("--params", SENDER, "send", "123#01"))
        code, out = dump.interrupt()
        self.assertEqual((code, out), (0, ""))


class UsageErrorTest(ToolTestCase):
    """Malformed input is a usage error: exit 2, one line naming the problem, nothing sent."""

    BAD_FRAMES = [
        ("123", "expected ID#DATA"),
        ("12#11", "3 hex digits"),
        ("1234#11", "3 hex digits"),
        ("#11", "3 hex digits"),
        ("800#11", "at most 7FF"),
        ("20000000#11", "at most 1FFFFFFF"),
        ("12G#11", "not hexadecimal"),
        ("123#1", "two hex digits"),
        ("123#112", "two hex digits"),
        ("123#GG", "two hex digits"),
        ("123#112233445566778899", "more than 8"),
        ("123#R9", "remote request"),
        ("123#RR", "remote request"),
        ("123##1", "CAN FD"),
    ]

    BAD_COMMANDS = [
        (["send"], "needs a frame"),
        (["dump", "-t", "x"], "-t takes"),
        (["dump", "-n", "many"], "-n must be"),
        (["dump", "12:zz"], "bad filter"),
        (["dump", "123"], "bad filter"),
        (["gen", "-L", "9"], "-L must be at most 8"),
        (["gen", "-I", "800"], "at most 7FF"),
        (["gen", "-D", "123"], "-D takes"),
        (["gen", "-x"], "unknown option -x"),
        (["demo", "--seconds"], "needs a value"),
        (["bridge"], "needs one SocketCAN interface"),
        (["bridge", "vcan0", "vcan1"], "needs one SocketCAN interface"),
        (["info", "extra"], "no argument"),
        (["--flags", "x", "info"], "--flags"),
        (["frobnicate"], "unknown command"),
        ([], "no command"),
    ]

    def assert_usage_error(self, args, fragment):
        result = self.run_tool(*args)
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertEqual(result.stdout, "")
        first = result.stderr.splitlines()[0]
        self.assertTrue(first.startswith("canaltool: "), first)
        self.assertIn(fragment, first)

    def test_malformed_frames(self):
        for frame, fragment in self.BAD_FRAMES:
            with self.subTest(frame=frame):
                self.assert_usage_error(["send", "123#01", frame], fragment)

    def test_malformed_commands(self):
        for args, fragment in self.BAD_COMMANDS:
            with self.subTest(args=args):
                self.assert_usage_error(args, fragment)

    def test_help(self):
        for args in (["--help"], ["dump", "--help"], ["gen", "-h"]):
            with self.subTest(args=args):
                result = self.run_tool(*args)
                self.assertEqual(result.returncode, 0)
                self.assertIn("usage: canaltool", result.stdout)


class RefusedOpenTest(ToolTestCase):
    """A refused CanalOpen is explained on one line and exits 1."""

    CASES = [
        ("", "field 1 (device id) is missing"),
        ("1", "field 2 (serial) is missing"),
        ("1;SIM0001;500", "field 2 (serial) 'SIM0001' has 7 characters"),
        ("1;SIM00001", "field 3 (bit rate) is missing"),
        ("1;SIM00001;800", "field 3 (bit rate) '800' is not one of"),
        ("1;SIM00001;0;13;2;1", "field 7 (prescaler) is missing"),
        ("1;SIM00001;0;17;2;1;25", "field 4 (tseg1) '17' is out of range 1 to 16"),
        ("1;SIM00001;0;13;9;1;25", "field 5 (tseg2)"),
        ("1;SIM00001;0;13;2;5;25", "field 6 (sjw)"),
        ("1;SIM00001;0;13;2;1;1025", "field 7 (prescaler) '1025' is out of range"),
        ("1;SIM00001;500;" + "x" * 90, "at most 100"),
        ("1;SIM00009;500", "no adapter matched serial SIM00009 with device id 1"),
        ("3;SIM00001;500", "no adapter matched serial SIM00001 with device id 3"),
    ]
    DRIVER_LOG_HINT = "set CANALUSB_DEBUG=1 to see why"

    def test_refused_open_strings(self):
        for params, fragment in self.CASES:
            with self.subTest(params=params):
                result = self.run_tool("--params", params, "info")
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertIn("CanalOpen(", result.stderr)
                self.assertIn(fragment, result.stderr)
                # Only the driver knows why it refused an open string the tool accepted.
                self.assertEqual(self.DRIVER_LOG_HINT in result.stderr,
                                 "no adapter matched" in fragment, result.stderr)

    def test_the_driver_log_tells_why(self):
        env = dict(self.env, CANALUSB_DEBUG="1")
        result = self.run_tool("--params", "1;SIM00009;500", "info", env=env)
        self.assertEqual(result.returncode, 1, result.stderr)
        *driver_lines, tool_line = result.stderr.splitlines()
        self.assertIn("canalusb: error: no adapter with serial SIM00009 among the 2 present",
                      driver_lines)
        self.assertIn("no adapter matched serial SIM00009", tool_line)
        self.assertNotIn(self.DRIVER_LOG_HINT, tool_line)

    def test_missing_driver(self):
        result = self.run_tool("--driver", "/nonexistent/libnothing.so", "info")
        self.assertEqual(result.returncode, 1)
        self.assertIn("cannot load driver /nonexistent/libnothing.so", result.stderr)


class InfoTest(ToolTestCase):
    def test_info_on_an_open_adapter(self):
        env = dict(self.env, CANALUSB_SIM="ABCD1234:7")
        result = self.run_tool("--params", "7;ABCD1234;125", "info", env=env)
        self.assert_ok(result)
        rows = {}
        for line in lines(result.stdout):
            if line.startswith("  "):
                label, _, value = line.strip().partition("  ")
                rows[label] = value.strip()
        self.assertEqual(rows["device id"], "7")
        self.assertEqual(rows["serial number"], f"0xABCD1234 ({0xABCD1234})")
        self.assertEqual(rows["open string"], "7;ABCD1234;125")
        self.assertEqual(rows["level"], "1")
        self.assertEqual(rows["interface version"], "0x000E0001")
        self.assertEqual(rows["driver version"], "0x00010001")
        self.assertRegex(rows["VID:PID"], r"^[0-9A-F]{4}:[0-9A-F]{4}$")
        version = r"^(\d+\.\d+\.\d+) \(0x[0-9A-F]{8}\)$"
        for label in ("hardware version", "firmware version", "bootloader version"):
            self.assertRegex(rows[label], version)
        hardware = re.match(version, rows["hardware version"]).group(1)
        firmware = re.match(version, rows["firmware version"]).group(1)
        self.assertEqual(rows["vendor string"], f"{hardware};{firmware};{rows['vendor text']}")
        self.assertRegex(rows["channel status"], r"^0x[0-9A-F]{8}$")
        for label in ("received frames", "transmitted frames", "overruns", "bus off"):
            self.assertEqual(rows[label], "0")

    def test_info_measures_the_bus_load_of_known_traffic(self):
        # 500 frames/s of 8 bytes: 135 bits each with worst-case stuffing, 13.5 % of 500 kbit/s.
        gen = subprocess.Popen([TOOL, "gen", "-g", "2", "-L", "8", "-n", "1500"], env=self.env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
        try:
            time.sleep(0.5)
            result = self.run_tool("--params", "2;SIM00002;500", "info", "-m", "1000")
        finally:
            gen.kill()
            gen.wait()
        self.assert_ok(result)
        self.assertIn("Bus\n  bit rate               500 kbit/s\n", result.stdout)
        load = re.search(r"bus load +([\d.]+) % over 1000 ms \((\d+) frames in, 0 out\)",
                         result.stdout)
        self.assertIsNotNone(load, result.stdout)
        # The load is that of the frames the window saw. A loaded machine (a sanitizer build on
        # two cores) slows the generator, so the count is only bounded: some traffic, and no
        # frame counted twice.
        frames = int(load.group(2))
        self.assertGreater(frames, 100, result.stdout)
        self.assertLessEqual(frames, 550, result.stdout)
        self.assertLess(abs(float(load.group(1)) - frames * 135 / 500_000 * 100), 0.1,
                        result.stdout)
        self.assertIn("error counters         overruns 0, bus warnings 0, bus off 0\n",
                      result.stdout)
        without = self.run_tool("--params", "2;SIM00002;500", "info", "-m", "0")
        self.assert_ok(without)
        self.assertNotIn("bus load", without.stdout)


class DemoTest(ToolTestCase):
    def check_demo_output(self, out):
        frame_lines = [l for l in lines(out) if re.match(r"^\(\d{3}\.\d{6}\)  SIM00002  ", l)]
        summary = re.search(r"^SIM00001 sent (\d+) frames, SIM00002 received (\d+)$", out,
                            re.MULTILINE)
        self.assertIsNotNone(summary, out)
        sent, received = int(summary.group(1)), int(summary.group(2))
        self.assertGreater(sent, 0)
        self.assertEqual(received, sent)
        self.assertEqual(len(frame_lines), sent)
        table = {}
        for line in lines(out):
            match = re.match(r"^([a-z ]+?)\s+(\d+)\s+(\d+)$", line)
            if match:
                table[match.group(1)] = (int(match.group(2)), int(match.group(3)))
        self.assertRegex(out, r"(?m)^statistics\s+SIM00001\s+SIM00002$")
        self.assertEqual(table["transmitted frames"], (sent, 0))
        self.assertEqual(table["received frames"], (0, sent))
        self.assertEqual(table["overruns"], (0, 0))

    def test_demo_ends_by_itself_with_both_statistics(self):
        del self.env["CANALUSB_SIM_BUS"]
        started = time.monotonic()
        result = self.run_tool("demo", "--seconds", "1")
        self.assert_ok(result)
        self.assertLess(time.monotonic() - started, STEP_TIMEOUT)
        self.check_demo_output(result.stdout)

    def test_ctrl_c_ends_the_demo_with_statistics(self):
        del self.env["CANALUSB_SIM_BUS"]
        process = subprocess.Popen([canaltool_harness.TOOL, "demo", "--seconds", "600"],
                                   env=self.env, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
        try:
            first = process.stdout.readline()  # the demo's header: both channels are open
            self.assertTrue(first.startswith("demo: "), first)
            time.sleep(0.3)
            process.send_signal(signal.SIGINT)
            out, err = process.communicate(timeout=STEP_TIMEOUT)
        finally:
            if process.poll() is None:
                process.kill()
                process.communicate()
        self.assertEqual(process.returncode, 0, err)
        self.check_demo_output(out)


class SimTest(ToolTestCase):
    """canaltool sim: the simulated driver's error state and phantom bus load."""

    def setUp(self):
        super().setUp()
        self.env["CANALUSB_SIM_TIMING"] = "bus"

    def test_errors_set_the_state_that_status_shows(self):
        cases = [("0", "0", "error active", 0x00000002),
                 ("96", "0", "error warning", 0x20000002),
                 ("0", "128", "error passive", 0x40000002),
                 ("256", "9", "bus off", 0x80000002)]
        for transmit, receive, state, status in cases:
            with self.subTest(transmit=transmit, receive=receive):
                result = self.run_tool("sim", "errors", transmit, receive)
                self.assert_ok(result)
                self.assertEqual(
                    result.stdout,
                    f"{NAME}: {state} (status 0x{status:08X}), transmit errors {transmit}, "
                    f"receive errors {receive}\n")
        result = self.run_tool("sim", "status")
        self.assert_ok(result)
        self.assertIn("error active", result.stdout, "each process has adapters of its own")

    def test_mistakes_are_usage_errors(self):
        for args in (["sim"], ["sim", "reset"], ["sim", "errors", "1"],
                     ["sim", "errors", "257", "0"], ["sim", "errors", "0", "256"],
                     ["sim", "status", "extra"], ["sim", "load", "--id", "0x100"],
                     ["sim", "load", "--id", "0x800", "--rate", "10"],
                     ["sim", "load", "--id", "1", "--rate", "1000001"],
                     ["sim", "load", "--id", "1", "--rate", "1", "--node", "8"]):
            with self.subTest(args=args):
                result = self.run_tool(*args)
                self.assertEqual(result.returncode, 2, result.stderr)

    def test_phantom_frames_reach_another_process(self):
        dump = self.start_dump("-n", "5")
        result = self.run_tool("--params", SENDER, "sim", "load", "--id", "0x123", "--length",
                               "2", "--rate", "200", "--seconds", "1")
        self.assert_ok(result)
        self.assertIn("phantom node 0: id 0x123, 200 frames/s at 500 kbit/s", result.stdout)
        code, out = dump.finish()
        self.assertEqual(code, 0)
        self.assertEqual(lines(out), [dump_line(0x123, b"\0\0")] * 5)

    def test_phantom_nodes_need_the_bus_timing(self):
        env = dict(self.env)
        env.pop("CANALUSB_SIM_TIMING")
        result = self.run_tool("sim", "load", "--id", "1", "--rate", "10", "--seconds", "1",
                               env=env)
        self.assertEqual(result.returncode, 1)
        self.assertIn("CANALUSB_SIM_TIMING=bus", result.stderr)


if __name__ == "__main__":
    unittest.main()
