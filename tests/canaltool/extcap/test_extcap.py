"""canaltool as a Wireshark extcap interface, driven by Wireshark's own tshark from a personal
extcap folder, and by hand where a pipe's reader must be seen going away."""

import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "formats"))
from canaltool_harness import STEP_TIMEOUT, TOOL, ToolTestCase  # noqa: E402
from test_capture import SENT, TSHARK_PLAIN_DATA, gen_counter_frames  # noqa: E402

# The captures end when every frame sent has arrived (-c), at the latest after this long.
CAPTURE_SECONDS = 30
# The extcap's channel is open a little after its process joined the bus.
OPEN_MARGIN = 1.0


def tshark_fields(stdout):
    """The frames of `tshark -T fields -e can.id -e can.flags.xtd -e can.flags.rtr -e can.len
    -e data.data`, in the layout of test_capture's frame()."""
    frames = []
    for line in stdout.splitlines():
        ident, xtd, rtr, length, data = (line.split("\t") + [""] * 5)[:5]
        remote = rtr == "1"
        frames.append((int(ident), xtd == "1", remote, int(length),
                       None if remote else bytes.fromhex(data)))
    return frames


@unittest.skipUnless(shutil.which("tshark"), "needs tshark (scripts/install-deps.sh)")
class ExtcapTest(ToolTestCase):
    def setUp(self):
        super().setUp()
        self.env["HOME"] = os.path.join(self.runtime_dir, "home")
        folder = os.path.join(self.env["HOME"], ".config", "wireshark", "extcap")
        os.makedirs(folder)
        os.symlink(os.path.abspath(TOOL), os.path.join(folder, "canaltool"))

    def bus_members(self):
        try:
            return len(os.listdir(self.bus_directory))
        except FileNotFoundError:
            return 0

    def wait_for_members(self, count, processes):
        deadline = time.monotonic() + STEP_TIMEOUT
        while self.bus_members() < count:
            for process in processes:
                if process.poll() is not None:
                    self.fail("a capture ended early: " + process.communicate()[1])
            self.assertLess(time.monotonic(), deadline, "the captures never opened their adapter")
            time.sleep(0.05)
        time.sleep(OPEN_MARGIN)

    def test_tshark_lists_each_simulated_adapter_an_open_string_can_name(self):
        self.env["CANALUSB_SIM"] = "SIM00001:1,SIM00002:7,TOOLONG99:3"
        result = subprocess.run(["tshark", "-D"], env=self.env, capture_output=True, text=True,
                                timeout=STEP_TIMEOUT)
        self.assertEqual(result.returncode, 0, result.stderr)
        listed = [line.split(". ", 1)[1] for line in result.stdout.splitlines() if "canalusb" in line]
        self.assertEqual(listed, [
            "canalusb-sim_SIM00001 (canalusb simulated adapter SIM00001 (device id 1))",
            "canalusb-sim_SIM00002 (canalusb simulated adapter SIM00002 (device id 7))"])

    def test_tshark_captures_exactly_what_another_process_sends_with_and_without_a_filter(self):
        fields = ["-T", "fields", "-E", "separator=/t", "-e", "can.id", "-e", "can.flags.xtd",
                  "-e", "can.flags.rtr", "-e", "can.len", "-e", "data.data"]
        sent = [f for _, f in SENT] + gen_counter_frames(300)
        passing = [f for f in sent if f[0] & 0x7FF in (0x123, 0x7FF)]

        def capture(count, *extra):
            return subprocess.Popen(
                ["tshark", "-i", "canalusb-sim_SIM00002", "-a", f"duration:{CAPTURE_SECONDS}",
                 "-c", str(count), *extra, *TSHARK_PLAIN_DATA, *fields],
                env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        everything = capture(len(sent))
        filtered = capture(len(passing), "-f", "123:7FF,7FF:7FF")
        self.wait_for_members(2, [everything, filtered])
        self.assert_ok(self.run_tool("send", *[text for text, _ in SENT]))
        self.assert_ok(self.run_tool("gen", "-n", "300", "-g", "0", "-I", "i", "-L", "i",
                                     "-D", "i"))
        results = [process.communicate(timeout=STEP_TIMEOUT + CAPTURE_SECONDS)
                   for process in (everything, filtered)]
        for process, (_, err) in zip((everything, filtered), results):
            self.assertEqual(process.returncode, 0, err)
        self.assertEqual(tshark_fields(results[0][0]), sent)
        self.assertEqual(tshark_fields(results[1][0]), passing)


class ExtcapByHandTest(ToolTestCase):
    """The calls Wireshark makes, made directly, where their answers and ends matter."""

    def extcap(self, *args):
        return self.run_tool("--extcap-interface", "canalusb-sim_SIM00002", *args)

    def test_a_capture_ends_cleanly_once_the_reader_closes_the_pipe(self):
        self.env["CANALUSB_SIM"] = "SIM00001:1,SIM00002:7"
        fifo = os.path.join(self.runtime_dir, "fifo")
        os.mkfifo(fifo)
        process = subprocess.Popen(
            [TOOL, "--extcap-interface", "canalusb-sim_SIM00002", "--capture", "--fifo", fifo,
             "--device-id", "*"], env=self.env, stderr=subprocess.PIPE, text=True)
        with open(fifo, "rb") as reader:
            self.assertEqual(reader.read(4), b"\x0a\x0d\x0d\x0a", "a pcapng section starts")
        self.assertEqual(process.wait(timeout=STEP_TIMEOUT), 0, process.stderr.read())
        self.assertEqual(process.stderr.read(), "")

    def test_failures_are_a_line_on_stderr_with_the_drivers_reason_and_a_failing_exit(self):
        self.env["CANALUSB_SIM"] = "SIM00001:1,SIM00002:7"
        fifo = os.path.join(self.runtime_dir, "unused")
        cases = [
            (["--capture", "--fifo", fifo, "--device-id", "3"], 1,
             "the adapter's device id is 7, the open string asks for 3"),
            (["--capture", "--fifo", fifo, "--bitrate", "800"], 1, "800"),
            (["--capture", "--fifo", fifo, "--filter", "12G:7FF"], 2, "bad filter '12G:7FF'"),
            (["--capture", "--fifo", fifo, "--timing", "13;2"], 2, "--timing"),
            (["--capture"], 2, "--fifo"),
        ]
        for args, code, reason in cases:
            with self.subTest(args=args):
                result = self.extcap(*args)
                self.assertEqual(result.returncode, code, result.stderr)
                self.assertIn(reason, result.stderr)
                self.assertEqual(result.stdout, "")
        result = self.run_tool("--extcap-interface", "eth0", "--extcap-dlts")
        self.assertEqual(result.returncode, 2)
        self.assertIn("'eth0' is not an interface of canaltool", result.stderr)

    def test_capture_filters_are_checked_in_dumps_syntax(self):
        for text, verdict in [("123:7FF", ""), ("123:7FF,1000~F000", ""),
                              ("tcp port 80", "bad filter 'tcp port 80'")]:
            with self.subTest(text=text):
                result = self.extcap("--extcap-capture-filter", text)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(verdict, result.stdout)
                self.assertEqual(result.stdout == "", verdict == "")


if __name__ == "__main__":
    unittest.main()
