"""canaltool top: full screen in a real terminal (a tmux pane, read back with capture-pane)
against gen traffic of known ids and rates, and as a text table on a pipe."""

import os
import re
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from canaltool_harness import STEP_TIMEOUT, TOOL, ToolTestCase  # noqa: E402

WATCHED = "2;SIM00002;500"
# id 123 at 100 frames/s with a counting first byte, 1ABCDEF0 at 50 frames/s with fixed data.
FAST = ["gen", "-g", "10", "-I", "123", "-L", "4", "-D", "i"]
SLOW = ["gen", "-g", "20", "-e", "-I", "1ABCDEF0", "-L", "2", "-D", "AABB"]
# Each frame's bits with worst-case stuffing: 55 + 10 per byte, 80 + 10 per byte extended.
LOAD_PERCENT = 100 * (100 * (55 + 40) + 50 * (80 + 20)) / 500_000
ROW = re.compile(r"^  ([0-9A-F]{3}|[0-9A-F]{8}) +(\d+) +([\d.]+) +([\d.]+|-) +([\d.]+)  (.*)$")


def rows(screen):
    """{id text: (count, rate, period ms, data text)} of a screen."""
    found = {}
    for line in screen.splitlines():
        match = ROW.match(line)
        if match:
            ident, count, rate, period, _, data = match.groups()
            found[ident] = (int(count), float(rate), period, data)
    return found


class TopTestCase(ToolTestCase):
    def wait_for_bus_members(self, count):
        deadline = time.monotonic() + STEP_TIMEOUT
        while not (os.path.isdir(self.bus_directory) and
                   len(os.listdir(self.bus_directory)) >= count):
            self.assertLess(time.monotonic(), deadline, "top never opened its adapter")
            time.sleep(0.05)
        time.sleep(0.5)  # the channel is started a little after its process joined the bus

    def start_traffic(self, seconds):
        """Both generators, for about this long."""
        return [subprocess.Popen([TOOL, *gen, "-n", str(int(seconds * 1000 / int(gen[2])))],
                                 env=self.env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
                for gen in (FAST, SLOW)]

    def assert_near(self, value, expected, what):
        self.assertLess(abs(value - expected), 0.1 * expected, f"{what}: {value} vs {expected}")


@unittest.skipUnless(shutil.which("tmux"), "needs tmux (scripts/install-deps.sh)")
class TopScreenTest(TopTestCase):
    def setUp(self):
        super().setUp()
        self.socket = os.path.join(self.runtime_dir, "tmux")

    def tearDown(self):
        subprocess.run(["tmux", "-S", self.socket, "kill-server"], capture_output=True)
        super().tearDown()

    def tmux(self, *args):
        return subprocess.run(["tmux", "-S", self.socket, *args], env=self.env, check=True,
                              capture_output=True, text=True, timeout=STEP_TIMEOUT).stdout

    def screen(self, escapes=False):
        return self.tmux("capture-pane", "-p", *(["-e"] if escapes else []), "-t", "top")

    def wait_for(self, condition, what):
        deadline = time.monotonic() + STEP_TIMEOUT
        while True:
            screen = self.screen()
            if condition(screen):
                return screen
            self.assertLess(time.monotonic(), deadline, f"{what}; the screen:\n{screen}")
            time.sleep(0.1)

    def test_rows_rates_load_and_keys_against_known_traffic(self):
        self.tmux("new-session", "-d", "-s", "top", "-x", "110", "-y", "20",
                  f"{TOOL} --params '{WATCHED}' top -d 0.25; sleep 30")
        self.wait_for_bus_members(1)
        generators = self.start_traffic(4.0)
        time.sleep(2.6)  # past the first whole rate window
        screen = self.screen()
        found = rows(screen)
        self.assertEqual(set(found), {"123", "1ABCDEF0"}, screen)
        self.assert_near(found["123"][1], 100, "rate of 123")
        self.assert_near(found["1ABCDEF0"][1], 50, "rate of 1ABCDEF0")
        # The period is the last gap alone, as jittery as the sender's sleeps, which a loaded
        # machine stretches: milliseconds of the order of the 10 ms gap, not its rate or
        # seconds.
        period = float(found["123"][2])
        self.assertTrue(2 <= period <= 50, f"period of 123: {period} ms")
        self.assertEqual(found["1ABCDEF0"][3], "[2] AA BB")
        load = float(re.search(r"load +([\d.]+) %", screen).group(1))
        self.assert_near(load, LOAD_PERCENT, "bus load")
        in_rate = float(re.search(r"in (\d+)/s", screen).group(1))
        self.assert_near(in_rate, 150, "frames in per second")
        # The counting byte of 123 changes at every refresh and shows in reverse video; the
        # fixed data of 1ABCDEF0 does not.
        coloured = self.screen(escapes=True)
        self.assertRegex(coloured, r"\n  123 .*\[4\] \x1b\[7m[0-9A-F]{2}(\x1b\[[0-9;]*m)+ 00 00 00")
        self.assertRegex(coloured, r"\n  1ABCDEF0 .*\[2\] AA BB")

        self.tmux("send-keys", "-t", "top", "r")
        screen = self.wait_for(lambda s: "sorted by rate" in s, "r sorts by rate")
        self.assertLess(screen.index("\n  123 "), screen.index("\n  1ABCDEF0 "))
        self.tmux("send-keys", "-t", "top", "f")
        frozen = self.wait_for(lambda s: "[frozen]" in s, "f freezes")
        time.sleep(0.6)
        self.assertEqual(rows(self.screen()), rows(frozen), "a frozen screen does not change")
        self.tmux("send-keys", "-t", "top", "f")
        self.wait_for(lambda s: "[frozen]" not in s and rows(s) != rows(frozen), "f thaws")
        for generator in generators:
            self.assertEqual(generator.wait(timeout=STEP_TIMEOUT), 0, generator.stderr.read())
        self.tmux("send-keys", "-t", "top", "c")
        self.wait_for(lambda s: rows(s) == {}, "c clears the rows")
        self.tmux("send-keys", "-t", "top", "q")
        self.wait_for(lambda s: "canaltool top" not in s, "q ends top and leaves its screen")


class TopTableTest(TopTestCase):
    def test_a_pipe_gets_a_table_at_every_refresh(self):
        top = subprocess.Popen([TOOL, "--params", WATCHED, "top", "-d", "1", "-n", "3"],
                               env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
        self.wait_for_bus_members(1)
        generators = self.start_traffic(3.5)
        out, err = top.communicate(timeout=STEP_TIMEOUT)
        for generator in generators:
            generator.wait(timeout=STEP_TIMEOUT)
        self.assertEqual(top.returncode, 0, err)
        self.assertEqual(err, "")
        self.assertNotIn("\x1b", out, "no terminal sequences in a table")
        tables = out.split("\n\n" + "canaltool top")
        self.assertEqual(len(tables), 3, out)
        last = rows(tables[-1])
        self.assertEqual(set(last), {"123", "1ABCDEF0"}, out)
        self.assert_near(last["123"][1], 100, "rate of 123")
        # Changed bytes are marked with a star: the counting byte of 123 changes every time.
        self.assertRegex(last["123"][3], r"^\[4\] [0-9A-F]{2}\*00 00 00$")

    def test_bad_options_are_usage_errors(self):
        for args in (["-s", "name"], ["-d", "0"], ["-d", "x"], ["extra"]):
            with self.subTest(args=args):
                result = self.run_tool("top", *args)
                self.assertEqual(result.returncode, 2, result.stderr)


if __name__ == "__main__":
    unittest.main()
