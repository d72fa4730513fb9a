"""Message.timestamp: the adapter's microsecond stamps as host time."""

import pathlib
import time

import can
import pytest

from can_canal.timestamps import DRIFT_BOUND_S, WINDOW_S, WRAP_US, ClockMapper, OffsetEstimate
from conftest import open_bus

WRAP_S = WRAP_US / 1e6
BASE = 1_800_000_000.0  # host seconds at the start of each script


class FakeHost:
    """The host's clock, set by the test."""

    def __init__(self, now: float = BASE) -> None:
        self.now = now

    def __call__(self) -> float:
        return self.now


SCENARIOS = pathlib.Path(__file__).resolve().parents[2] / "tests" / "timestamps" / "scenarios.txt"


def times(text):
    """Points and START:END:PERIOD runs (END excluded), in seconds."""
    result = []
    for item in text.split(","):
        if ":" in item:
            start, end, period = (float(x) for x in item.split(":"))
            result += [start + index * period for index in range(round((end - start) / period))]
        else:
            result.append(float(item))
    return result


def scenarios():
    """(name, arrivals, reads, powered_up, drift, late_by or None) of each scripted scenario."""
    found = []
    for line in SCENARIOS.read_text().splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        fields = [field.strip() for field in line.split("|")]
        name, arrivals, read_times, powered_up, drift, late_by = fields
        found.append((name, times(arrivals), times(read_times), float(powered_up), float(drift),
                      float(late_by) if late_by else None))
    return found


def run_script(arrivals, read_times, driver=True, powered_up=-100.0, drift=0.0, latency=0.0003):
    """Frames arrive at the adapter at host times `arrivals` (seconds after BASE), stamped by
    its clock (powered up at `powered_up`, fast by `drift`), and reach the driver `latency`
    later; the application reads all that have arrived at each of `read_times`.

    With driver=True the mapper has the driver's offset (kept from the arrivals, as the driver's
    receive worker keeps it), otherwise it estimates the offset itself. Each frame's
    (arrival, mapped time, read time, stamp), all in seconds after BASE but the stamp.
    """
    host = FakeHost()
    driver_side = OffsetEstimate()
    driver_offset = [None]
    mapper = ClockMapper((lambda: driver_offset[0]) if driver else None, host)
    stamp_of = {a: int((a - powered_up) * (1 + drift) * 1e6) % WRAP_US for a in arrivals}
    pending, results = sorted(arrivals), []
    for read in read_times:
        batch = [a for a in pending if a + latency <= read]
        pending = pending[len(batch):]
        for arrival in batch:
            driver_offset[0] = driver_side.observe(int((BASE + arrival + latency) * 1e6),
                                                   stamp_of[arrival])
        host.now = BASE + read
        mapped = mapper.to_host_all([stamp_of[a] for a in batch])
        results += [(a, t - BASE, read, stamp_of[a]) for a, t in zip(batch, mapped)]
    assert not pending, "every frame is read"
    return results


def check(results, late_by=0.0, spacing=2e-6, early_by=1e-6):
    """What always holds: never after the read, never backwards, the adapter's own spacing
    (wrapped stamps included; within `spacing`, as the offset moves between reads), and placed
    from early_by before the arrival to late_by (plus latency) after it."""
    times = [t for _, t, _, _ in results]
    assert times == sorted(times), "times run forward"
    for arrival, mapped, read, _ in results:
        assert mapped <= read + 1e-6, "never after the frame was read"  # 1e-6: float rounding
        assert arrival - early_by <= mapped <= arrival + 0.002 + late_by, (arrival, mapped, read)
    for (_, earlier, _, stamp_a), (_, later, _, stamp_b) in zip(results, results[1:]):
        if abs(later - earlier) < 1.0:
            assert later - earlier == pytest.approx(((stamp_b - stamp_a) % WRAP_US) / 1e6,
                                                    abs=spacing)


def scenario_runs():
    """Each scenario with the driver's offset, and estimated where the scenario says how late."""
    runs = []
    for name, *scenario in scenarios():
        runs.append(pytest.param(True, *scenario, id=f"{name}, the driver's offset"))
        if scenario[-1] is not None:
            runs.append(pytest.param(False, *scenario, id=f"{name}, estimated"))
    return runs


@pytest.mark.parametrize("driver, arrivals, read_times, powered_up, drift, late_by",
                         scenario_runs())
def test_a_frame_is_stamped_when_the_driver_received_it(driver, arrivals, read_times, powered_up,
                                                        drift, late_by):
    results = run_script(arrivals, read_times, driver=driver, powered_up=powered_up, drift=drift)
    # The smallest offset of two windows is older than the last packet's, and moves on as a
    # window ends.
    spacing = abs(drift) * WINDOW_S + 1e-5 if drift else 2e-6
    check(results, late_by=0.0 if driver else late_by, spacing=spacing if driver else late_by,
          early_by=abs(drift) * DRIFT_BOUND_S + (1e-4 if drift else 1e-6))


def test_without_the_drivers_offset_a_backlog_at_the_first_read_keeps_its_spacing():
    # Nothing tells when these frames arrived: the last is placed at its read time, the others
    # by the adapter's spacing before it; frames read as they arrive are right again.
    results = run_script(times("0:2:0.001"), times("2, 2.01:4:0.01, 4"), driver=False)
    backlog = [r for r in results if r[2] == 2.0]
    assert [t - a for a, t, _, _ in backlog] == pytest.approx([2.0 - backlog[-1][0]] * len(backlog),
                                                              abs=1e-5)
    check([r for r in results if r[0] > 2.1], late_by=0.01)


@pytest.mark.parametrize("steps, expected", [
    pytest.param([(0.0, 0), (1.0, 500_000), (0.5, 600_000)], [0.0, 0.5, 0.5],
                 id="host clock set back: never after the read"),
    pytest.param([(0.0, 10_000), (0.0, 9_000)], [0.0, 0.0], id="a stamp back: never backwards"),
    pytest.param([(0.0, 0), (0.1, int(DRIFT_BOUND_S * 1e6) + 100_000)], [0.0, 0.1],
                 id="a stamp far ahead: at the read time"),
])
def test_placements_the_clocks_contradict(steps, expected):
    host = FakeHost()
    mapper = ClockMapper(None, host)
    times = []
    for read, stamp in steps:
        host.now = BASE + read
        times.append(mapper.to_host(stamp) - BASE)
    assert times == pytest.approx(expected, abs=1e-6)


def test_the_drivers_offset_places_a_frame_in_the_latest_wrap_period_before_its_read():
    host = FakeHost(BASE + 10.0)
    offset_us = int(BASE * 1e6) - 5 * WRAP_US  # the driver has counted five wraps
    mapper = ClockMapper(lambda: offset_us, host)
    assert mapper.to_host(9_000_000) == pytest.approx(BASE + 9.0, abs=1e-6)
    host.now = BASE + WRAP_S + 10.0
    assert mapper.to_host(9_500_000) == pytest.approx(BASE + WRAP_S + 9.5, abs=1e-6)


@pytest.mark.needs_driver
def test_frames_read_late_keep_the_time_they_arrived(quiet_pair):
    a, b = quiet_pair
    sent_at = []
    for index in range(2):
        sent_at.append(time.time())
        a.send(can.Message(arbitration_id=0x300 + index, is_extended_id=False))
        time.sleep(1.0)
    received = [b.recv(timeout=5) for _ in range(2)]
    returned = time.time()
    for message, sent in zip(received, sent_at):
        assert sent <= message.timestamp + 0.001 and message.timestamp - sent < 0.05
        assert message.timestamp <= returned
    prompt_sent_at = time.time()
    a.send(can.Message(arbitration_id=0x310, is_extended_id=False))
    prompt = b.recv(timeout=5)
    assert prompt_sent_at - 0.001 <= prompt.timestamp <= time.time()


@pytest.mark.needs_driver
def test_the_adapter_clock_wrap_keeps_time_running_forward(sim):
    with open_bus("4;SIM00004;500") as bus:
        assert sim.inject_frames(b"SIM00004", [(1, WRAP_US - 500), (2, 500), (3, 1500)]) == 0
        received = [bus.recv(timeout=5) for _ in range(3)]
    assert [m.arbitration_id for m in received] == [1, 2, 3]
    gaps = [later.timestamp - earlier.timestamp for earlier, later in zip(received, received[1:])]
    assert gaps == pytest.approx([0.001, 0.001], abs=1e-6)
