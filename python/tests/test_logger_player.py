"""python-can's own tools on the simulated bus: can.logger records to .asc, can.player replays.

Each tool runs as its own process, so the simulated bus must span processes: every process of a
test shares a bus through CANALUSB_SIM_BUS set to a name of its own.
"""

import json
import os
import pathlib
import queue
import signal
import subprocess
import sys
import threading
import time
import uuid

import can
import pytest

from conftest import CHANNEL_A, CHANNEL_B, DRIVER

pytestmark = pytest.mark.needs_driver

PEER = str(pathlib.Path(__file__).with_name("canal_peer.py"))

FRAMES = [
    {"id": 0x100, "extended": False, "remote": False, "dlc": 8, "data": "0102030405060708"},
    {"id": 0x1ABCDE0F, "extended": True, "remote": False, "dlc": 3, "data": "aa55ff"},
    {"id": 0x7FF, "extended": False, "remote": True, "dlc": 2, "data": ""},
    {"id": 0x18FF0001, "extended": True, "remote": False, "dlc": 0, "data": ""},
    {"id": 0x001, "extended": False, "remote": False, "dlc": 1, "data": "80"},
]

# Runs a python-can tool as `python -m`, with Python's SIGINT handler installed even when this
# process was started with SIGINT ignored (as background jobs are).
RUN_MODULE = (
    "import runpy, signal, sys; signal.signal(signal.SIGINT, signal.default_int_handler); "
    "module = sys.argv.pop(1); sys.argv[0] = module; runpy.run_module(module, run_name='__main__')"
)


@pytest.fixture
def shared_bus_env():
    env = dict(os.environ, PYTHONUNBUFFERED="1")
    env["CANALUSB_SIM_BUS"] = f"pytest-{os.getpid()}-{uuid.uuid4().hex[:8]}"
    return env


class Process:
    """A child process whose output lines can be awaited."""

    def __init__(self, args, env):
        self.popen = subprocess.Popen(
            args, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True
        )
        self.lines = queue.Queue()
        self.output = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.popen.stdout:
            self.output.append(line)
            self.lines.put(line)
        self.lines.put(None)

    def wait_for_line(self, prefix, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                break
            if line is None:
                break
            if line.startswith(prefix):
                return line
        self.kill()
        pytest.fail(f"no line starting with {prefix!r}; output:\n{''.join(self.output)}")

    def finish(self, timeout=30):
        try:
            code = self.popen.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            pytest.fail(f"{self.popen.args} did not end; output:\n{''.join(self.output)}")
        self._reader.join(timeout=5)
        return code

    def kill(self):
        if self.popen.poll() is None:
            self.popen.kill()
            self.popen.wait()


def frame_of(message: can.Message) -> dict:
    return {
        "id": message.arbitration_id,
        "extended": message.is_extended_id,
        "remote": message.is_remote_frame,
        "dlc": message.dlc,
        "data": bytes(message.data).hex(),
    }


@pytest.mark.parametrize("suffix", [".asc", ".blf"])
def test_logger_records_the_bus_traffic(tmp_path, shared_bus_env, suffix):
    log_file = tmp_path / f"traffic{suffix}"
    logger = Process(
        [sys.executable, "-c", RUN_MODULE, "can.logger", "-i", "canal", "-c", CHANNEL_B,
         f"--driver={DRIVER}", "-f", str(log_file)],
        shared_bus_env,
    )
    try:
        logger.wait_for_line("Can Logger (Started on")
        sender = subprocess.run(
            [sys.executable, PEER, "send", CHANNEL_A, DRIVER, json.dumps(FRAMES)],
            env=shared_bus_env, capture_output=True, text=True, timeout=60,
        )
        assert sender.returncode == 0, sender.stdout + sender.stderr
        time.sleep(1.0)  # the logger's receive loop takes what is still on its way
        logger.popen.send_signal(signal.SIGINT)
        assert logger.finish() == 0, "".join(logger.output)
    finally:
        logger.kill()

    messages = list(can.LogReader(str(log_file)))
    assert [frame_of(message) for message in messages] == FRAMES
    # The file says channel 1 (the reader counts from 0), not the open string's digits.
    assert {message.channel for message in messages} == {0}


def test_player_replays_a_log_onto_the_bus(tmp_path, shared_bus_env):
    log_file = tmp_path / "replay.asc"
    with can.ASCWriter(str(log_file)) as writer:
        start = time.time()
        for index, frame in enumerate(FRAMES):
            message = can.Message(
                timestamp=start + 0.02 * index,
                arbitration_id=frame["id"],
                is_extended_id=frame["extended"],
                is_remote_frame=frame["remote"],
                dlc=frame["dlc"],
                data=bytes.fromhex(frame["data"]),
            )
            writer.on_message_received(message)

    receiver = Process(
        [sys.executable, PEER, "receive", CHANNEL_B, DRIVER, str(len(FRAMES)), "30"],
        shared_bus_env,
    )
    try:
        receiver.wait_for_line("ready")
        player = subprocess.run(
            [sys.executable, "-c", RUN_MODULE, "can.player", "-i", "canal", "-c", CHANNEL_A,
             "-b", "500000", f"--driver={DRIVER}", str(log_file)],  # -b agrees with the channel
            env=shared_bus_env, capture_output=True, text=True, timeout=60,
        )
        assert player.returncode == 0, player.stdout + player.stderr
        received = json.loads(receiver.wait_for_line("["))
        assert receiver.finish() == 0
    finally:
        receiver.kill()
    assert received == FRAMES


def test_a_config_file_opens_the_bus_with_its_texts_taken_as_values(tmp_path, shared_bus_env):
    # python-can hands a config file's values over as text, but for bitrate.
    (tmp_path / "can.conf").write_text(
        "[default]\ninterface = canal\nchannel = 1;SIM00001;500\nbitrate = 500000\n"
        f"driver = {DRIVER}\nchannel_index = 2\nreceive_own_messages = False\n"
    )
    script = (
        "import can\n"
        "with can.Bus() as bus:\n"
        "    bus.send(can.Message(arbitration_id=1, is_extended_id=False))\n"
        "    print(repr(bus), bus.recv(timeout=0.3))\n"
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=60, cwd=tmp_path, env=dict(shared_bus_env, HOME=str(tmp_path)))
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.split(", driver=")[0] == (
        f"CanalBus(channel='{CHANNEL_A}', channel_index=2"
    )
    assert done.stdout.rstrip().endswith(" None"), "no frame of its own comes back"
