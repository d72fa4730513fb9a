"""Message.timestamp: the adapter's microsecond stamps as host time."""

import random
import time

import can
import pytest

from can_canal.timestamps import DRIFT_BOUND_S, WRAP_US, HardwareClock
from conftest import open_bus

WRAP_S = WRAP_US / 1e6


class FakeHost:
    """The host's clock, set by the test."""

    def __init__(self, now: float = 1_000_000.0) -> None:
        self.now = now

    def __call__(self) -> float:
        return self.now


def mapped(frames):
    """Host times for frames (read time, stamp[, more queued behind it]), read in order."""
    host = FakeHost()
    clock = HardwareClock(host)
    times = []
    for read, stamp, *queued in frames:
        host.now = 1_000_000.0 + read
        times.append(clock.to_host(stamp, lambda: bool(queued and queued[0])) - 1_000_000.0)
    return times


@pytest.mark.parametrize("frames, expected", [
    pytest.param([(0.5, 100, True), (0.5, 50_100, True), (0.5, 100_100)], [0.5, 0.55, 0.6],
                 id="read late together, spaced as stamped"),
    pytest.param([(0.5, 100, True), (0.5, 50_100), (2.0, 1_550_100)], [0.5, 0.55, 2.0],
                 id="the anchor read late is moved back once nothing is queued"),
    pytest.param([(0.35, 0, True), (0.35, 50_000, True), (0.35, 100_000), (0.55, 550_000)],
                 [0.35, 0.40, 0.45, 0.55], id="a backlog, then a frame read as it arrives"),
    pytest.param([(1.0, WRAP_US - 1000, True), (1.0, 1000)], [1.0, 1.002], id="the 32-bit wrap"),
    pytest.param([(0.0, 5000), (3 * WRAP_S + 1.0, 6000)], [0.0, 3 * WRAP_S + 0.001],
                 id="a silence of three wrap periods"),
    pytest.param([(0.3, 0), (0.4, 50_000)], [0.3, 0.35], id="read late: spacing kept"),
    pytest.param([(0.0, 0), (0.1, 100_000), (DRIFT_BOUND_S + 5.0, 2_000_000)],
                 [0.0, 0.1, DRIFT_BOUND_S + 5.0], id="behind beyond the drift bound: re-anchored"),
    pytest.param([(0.0, 0, True), (0.1, int((DRIFT_BOUND_S + 5.0) * 1e6))], [0.0, 0.1],
                 id="ahead beyond the drift bound: re-anchored"),
    pytest.param([(0.0, 0), (DRIFT_BOUND_S - 1.0, 10_000)], [0.0, 0.01],
                 id="within the drift bound: kept"),
    pytest.param([(5.0, 0), (1.0, 10_000), (1.1, 20_000)], [5.0, 5.0, 5.0],
                 id="host clock set back: never backwards"),
    pytest.param([(0.0, 10_000), (0.0, 9_000)], [0.0, 0.0], id="a stamp back: never backwards"),
])
def test_stamps_map_to_host_time(frames, expected):
    assert mapped(frames) == pytest.approx(expected, abs=1e-6)


def test_the_first_frame_is_anchored_at_its_read_time():
    host = FakeHost(1234.5)
    assert HardwareClock(host).to_host(987_654_321) == 1234.5


@pytest.mark.needs_driver
def test_frames_read_late_keep_the_spacing_they_arrived_with(quiet_pair):
    a, b = quiet_pair
    sent_at = []
    for index in range(3):
        sent_at.append(time.time())
        a.send(can.Message(arbitration_id=0x300 + index, is_extended_id=False))
        time.sleep(0.05)
    time.sleep(0.2)
    before = time.time()
    received = [b.recv(timeout=5) for _ in range(3)]
    gaps = [later.timestamp - earlier.timestamp
            for earlier, later in zip(received, received[1:])]
    sent_gaps = [later - earlier for earlier, later in zip(sent_at, sent_at[1:])]
    assert gaps == pytest.approx(sent_gaps, abs=0.015), "as sent, not as read (about 0)"
    assert received[0].timestamp >= before, "the first frame anchors at its read time"
    # Once caught up, the mapping has learnt the first frame was read late: a frame read as it
    # arrives, once the last one's place has passed, gets its read time.
    time.sleep(0.2)
    prompt_sent_at = time.time()
    a.send(can.Message(arbitration_id=0x310, is_extended_id=False))
    prompt = b.recv(timeout=5)
    assert max(received[-1].timestamp, prompt_sent_at) <= prompt.timestamp <= time.time()


@pytest.mark.needs_driver
def test_the_adapter_clock_wrap_keeps_time_running_forward(sim):
    with open_bus("4;SIM00004;500") as bus:
        assert sim.inject_frames(b"SIM00004", [(1, WRAP_US - 500), (2, 500), (3, 1500)]) == 0
        received = [bus.recv(timeout=5) for _ in range(3)]
    assert [m.arbitration_id for m in received] == [1, 2, 3]
    gaps = [later.timestamp - earlier.timestamp for earlier, later in zip(received, received[1:])]
    assert gaps == pytest.approx([0.001, 0.001], abs=1e-6)


def test_frames_read_together_map_as_when_read_one_by_one():
    # Batches of frames read at once, through wraps, jumps beyond the drift bound either way,
    # stamps running back and host clocks set back: to_host_all must give what to_host gives.
    rng = random.Random(7)
    one_by_one, together = FakeHost(), FakeHost()
    single, batched = HardwareClock(one_by_one), HardwareClock(together)
    stamp, host = WRAP_US - 3_000_000, 0.0
    for _ in range(2000):
        host += rng.choice([0.0, 0.001, 0.05, 0.5, 3.0, -2.0])
        one_by_one.now = together.now = 1_000_000.0 + host
        stamps = []
        for _ in range(rng.randint(1, 8)):
            stamp += rng.choice([0, 100, 20_000, 400_000, 2_000_000, 15_000_000, -5_000])
            stamps.append(stamp % WRAP_US)
        more = rng.random() < 0.5
        expected = [single.to_host(raw, lambda last=index == len(stamps) - 1: more or not last)
                    for index, raw in enumerate(stamps)]
        assert batched.to_host_all(stamps, lambda: more) == expected
