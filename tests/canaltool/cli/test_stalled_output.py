"""Every long-running command ends on SIGINT and SIGTERM while its output takes nothing: a
pipe or FIFO whose reader stopped reading. What the reader got ends at a whole frame."""

import fcntl
import os
import shutil
import signal
import struct
import subprocess
import sys
import termios
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from canaltool_harness import STEP_TIMEOUT, TOOL, ToolTestCase  # noqa: E402

SENDER = "2;SIM00002;500"
# Far beyond the second a command takes: only a command that hangs exceeds it.
HANG_BOUND = 10
PCAPNG_HEADERS = 92  # section header and one interface description
PCAPNG_FRAME = 48


def full_pipe():
    """(read end, write end) of a pipe already full, whose reader never reads."""
    read_end, write_end = os.pipe()
    os.set_blocking(write_end, False)
    for chunk in (65536, 1):
        try:
            while True:
                os.write(write_end, b"x" * chunk)
        except BlockingIOError:
            pass
    os.set_blocking(write_end, True)
    return read_end, write_end


def queued_bytes(fd):
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0" * 4))[0]


def drain(fd):
    os.set_blocking(fd, False)
    data = b""
    try:
        while chunk := os.read(fd, 65536):
            data += chunk
    except BlockingIOError:
        pass
    return data


class StalledOutputTest(ToolTestCase):
    def setUp(self):
        super().setUp()
        self.fds = []
        self.processes = []

    def tearDown(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
                process.wait()
        for fd in self.fds:
            os.close(fd)
        super().tearDown()

    def pipe(self):
        ends = full_pipe()
        self.fds.extend(ends)
        return ends

    def start(self, *args, stdout=None, stderr=None):
        """The tool with both outputs stalled unless given."""
        process = subprocess.Popen(
            [TOOL, *args], env=self.env, stdin=subprocess.DEVNULL,
            stdout=stdout if stdout is not None else self.pipe()[1],
            stderr=stderr if stderr is not None else self.pipe()[1])
        self.processes.append(process)
        return process

    def generate(self):
        """Frames on the bus from another adapter until the test ends."""
        return self.start("--params", SENDER, "gen", "-g", "1", "-I", "i", "-L", "8",
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop(self, process, sig):
        """Signals process; its exit code and how long it took to end."""
        started = time.monotonic()
        process.send_signal(sig)
        try:
            code = process.wait(timeout=HANG_BOUND)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"{process.args[1:3]} did not end on signal {sig}")
        return code, time.monotonic() - started

    def wait_for(self, condition, what):
        deadline = time.monotonic() + STEP_TIMEOUT
        while not condition():
            if time.monotonic() > deadline:
                raise AssertionError("never " + what)
            time.sleep(0.05)

    def test_dump_to_a_stalled_pipe(self):
        # The table, the log on stdout, and a log naming the pipe as a file.
        for args in (["dump"], ["dump", "-L"], ["dump", "-l", "/dev/stdout"]):
            for sig in (signal.SIGINT, signal.SIGTERM):
                with self.subTest(args=args, sig=sig):
                    read_end, write_end = self.pipe()
                    generator = self.generate()
                    dump = self.start(*args, stdout=write_end)
                    time.sleep(1)  # frames arrive and the output holds them
                    code, _ = self.stop(dump, sig)
                    generator.kill()
                    self.assertEqual(code, 1, "frames were left unwritten")
                    got = drain(read_end).lstrip(b"x")
                    self.assertTrue(got == b"" or got.endswith(b"\n"), got[-80:])

    def test_dump_to_a_fifo_nobody_reads(self):
        fifo = os.path.join(self.runtime_dir, "capture")
        os.mkfifo(fifo)
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        self.fds.append(reader)
        generator = self.start("--params", SENDER, "gen", "-g", "0", "-I", "i", "-L", "8",
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        dump = self.start("dump", "-w", fifo, stderr=subprocess.PIPE)
        self.wait_for(lambda: queued_bytes(reader) > 40000, "filled the FIFO")
        time.sleep(0.2)
        code, _ = self.stop(dump, signal.SIGTERM)
        generator.kill()
        self.assertEqual(code, 1)
        self.assertIn(b"frames not written", dump.stderr.read())
        capture = drain(reader)
        self.assertEqual((len(capture) - PCAPNG_HEADERS) % PCAPNG_FRAME, 0, "whole frames")
        if shutil.which("tshark"):
            path = fifo + ".pcapng"
            with open(path, "wb") as file:
                file.write(capture)
            result = subprocess.run(["tshark", "-r", path], capture_output=True,
                                    timeout=STEP_TIMEOUT)
            self.assertEqual(result.returncode, 0, result.stderr)

    def test_other_commands_with_stalled_outputs(self):
        recording = os.path.join(self.runtime_dir, "frames.log")
        with open(recording, "w") as file:
            for index in range(2000):
                file.write(f"(1700000000.{index * 100:06d}) can0 {index % 0x800:03X}#01\n")
        commands = [
            ["--params", SENDER, "gen", "-g", "0"],
            ["--params", SENDER, "play", "--loop", "i", recording],
            ["serve", "--listen", "127.0.0.1:0", "--bus", "can0=1;SIM00001;500"],
        ]
        for args in commands:
            for sig in (signal.SIGINT, signal.SIGTERM):
                with self.subTest(command=args[2] if args[0] == "--params" else args[0], sig=sig):
                    process = self.start(*args)
                    time.sleep(0.5)
                    code, _ = self.stop(process, sig)
                    self.assertIn(code, (0, 1))

    @unittest.skipUnless(subprocess.run(["ip", "link", "add", "canaltoolprobe0", "type", "vcan"],
                                        capture_output=True).returncode == 0 and
                         subprocess.run(["ip", "link", "del", "canaltoolprobe0"]).returncode == 0,
                         "needs vcan interfaces (root and the vcan module)")
    def test_bridge_with_stalled_outputs(self):
        process = self.start("bridge", "canaltoolst0")
        generator = self.generate()
        time.sleep(0.5)
        code, _ = self.stop(process, signal.SIGTERM)
        generator.kill()
        self.assertIn(code, (0, 1))


if __name__ == "__main__":
    unittest.main()
