"""Runs the built canaltool on the simulated driver, with a private bus per test."""

import os
import pty
import select
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest
import uuid

TOOL = os.environ.get("CANALTOOL", "canaltool")
# Generous: every step is short, but the machine may be loaded.
STEP_TIMEOUT = 30


class Dump:
    """A background `canaltool dump` whose stderr is a terminal, so that its live status line
    tells when its channel is open and listening."""

    def __init__(self, args, env, text=True):
        master, slave = pty.openpty()
        self.process = subprocess.Popen(
            [TOOL, "dump", *args], env=env, stdout=subprocess.PIPE, stderr=slave,
            stdin=subprocess.DEVNULL, text=text)
        os.close(slave)
        self._master = master
        self._terminal = []
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._drain_terminal, daemon=True)
        self._reader.start()

    def _drain_terminal(self):
        while True:
            try:
                ready, _, _ = select.select([self._master], [], [], 0.2)
                if not ready:
                    if self.process.poll() is not None:
                        return
                    continue
                data = os.read(self._master, 4096)
            except OSError:
                return
            if not data:
                return
            with self._lock:
                self._terminal.append(data.decode(errors="replace"))

    def terminal_text(self):
        with self._lock:
            return "".join(self._terminal)

    def wait_listening(self):
        """Waits for the first status line, drawn once the channel is open."""
        deadline = time.monotonic() + STEP_TIMEOUT
        while time.monotonic() < deadline:
            if " rx " in self.terminal_text():
                return
            if self.process.poll() is not None:
                raise AssertionError("dump ended before listening: " + self.terminal_text())
            time.sleep(0.02)
        raise AssertionError("dump did not start listening: " + self.terminal_text())

    def finish(self):
        """The dump's exit code and stdout once it has ended by itself."""
        try:
            out, _ = self.process.communicate(timeout=STEP_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            out, _ = self.process.communicate()
            raise AssertionError("dump did not end; it printed:\n" + out)
        self._reader.join(timeout=STEP_TIMEOUT)
        os.close(self._master)
        return self.process.returncode, out

    def interrupt(self):
        self.process.send_signal(signal.SIGINT)
        return self.finish()


class ToolTestCase(unittest.TestCase):
    """Each test gets its own bus name and rendezvous directory, and no adapter list, so the
    simulated driver offers its defaults SIM00001 (id 1) and SIM00002 (id 2). The driver's
    log is off."""

    def setUp(self):
        self.runtime_dir = tempfile.mkdtemp(prefix="canaltool-test-")
        self.bus_name = "test-" + uuid.uuid4().hex[:12]
        self.env = dict(os.environ)
        self.env.pop("CANALUSB_SIM", None)
        self.env.pop("CANALUSB_DEBUG", None)
        self.env["CANALUSB_SIM_BUS"] = self.bus_name
        self.env["XDG_RUNTIME_DIR"] = self.runtime_dir
        self.dumps = []

    def tearDown(self):
        for dump in self.dumps:
            if dump.process.poll() is None:
                dump.process.kill()
                dump.process.communicate()
        shutil.rmtree(self.runtime_dir, ignore_errors=True)

    @property
    def bus_directory(self):
        return os.path.join(self.runtime_dir, "canalusb-sim", self.bus_name)

    def run_tool(self, *args, env=None):
        return subprocess.run([TOOL, *args], env=env or self.env, capture_output=True,
                              text=True, stdin=subprocess.DEVNULL, timeout=STEP_TIMEOUT)

    def start_dump(self, *args, text=True):
        dump = Dump(list(args), self.env, text)
        self.dumps.append(dump)
        dump.wait_listening()
        return dump

    def assert_ok(self, result):
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "", "nothing extra on stderr when it is not a terminal")
