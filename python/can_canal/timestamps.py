"""Host time for frames stamped by an adapter's 32-bit microsecond clock.

The adapter stamps every received frame with its own clock, which starts at power-up, wraps
every 2**32 us (71.6 minutes) and runs at a rate of its own. A frame's host time, in seconds of
time.time()'s clock (python-can's convention), is its stamp plus the offset between the two
clocks, taken modulo the wrap period:

- the offset is measured where frames arrive: canalusb's drivers keep it per channel, from the
  packets their receive worker sees (canalusbGetClockOffset). With another CANAL driver the
  mapper estimates it itself, from the frames as it reads them (OffsetEstimate): a frame is
  read at the earliest when it arrived, so the smallest read time minus stamp is the best
  estimate there is, exact once a frame is read as it arrives, and late by as much as a
  backlog was read late until then;
- of the times stamp + offset + k * 2**32 us, a frame gets the latest that is not after the
  moment it was read: it cannot have arrived later, and a backlog read late keeps its place and
  the adapter's own spacing, through wraps;
- the offset is renewed over windows of WINDOW_S (driver and estimate alike), so that an
  adapter clock that drifts from the host's, an adapter that was reset or a host clock that
  was set misplaces frames for at most DRIFT_BOUND_S;
- the times do not run backwards, unless the host clock does: a frame is never stamped after
  it was read.
"""

import time
from typing import Callable, List, Optional, Sequence

WRAP_US = 1 << 32
WINDOW_S = 5.0
# The longest an offset outlives a change of either clock: two windows.
DRIFT_BOUND_S = 2 * WINDOW_S
# A placement this far past the read time is taken as this wrap period's, at the read time
# (an offset measured just before the host clock was set back a little), not the previous one.
_AHEAD_S = 1.0
_WINDOW_US = int(WINDOW_S * 1e6)


def _signed32(value: int) -> int:
    value &= WRAP_US - 1
    return value - WRAP_US if value >= WRAP_US // 2 else value


class OffsetEstimate:
    """The offset as the frames read show it: the smallest read time minus stamp, with the
    stamps' wraps counted, over the last two windows (as the driver keeps it from arrivals)."""

    def __init__(self) -> None:
        self._last_read_us: Optional[int] = None
        self._last_stamp = 0
        self._unwrapped = 0
        self._window_end = 0
        self._previous: Optional[int] = None
        self._current: Optional[int] = None

    def observe(self, read_us: int, stamp: int) -> int:
        """Counts a frame stamped `stamp` read at read_us; the offset in us, as it now is."""
        stamp &= WRAP_US - 1
        if self._last_read_us is None:
            self._unwrapped = stamp
            self._window_end = read_us + _WINDOW_US
        else:
            step = _signed32(stamp - self._last_stamp)
            elapsed = read_us - self._last_read_us
            if elapsed > WRAP_US // 2:  # a long silence: whole periods from the host time
                step += (elapsed - step + WRAP_US // 2) // WRAP_US * WRAP_US
            self._unwrapped += step
        self._last_read_us, self._last_stamp = read_us, stamp
        offset = read_us - self._unwrapped
        if read_us >= self._window_end or read_us < self._window_end - 2 * _WINDOW_US:
            # A new window; one that ends too far ahead shows a host clock set back.
            adjacent = read_us < self._window_end + _WINDOW_US
            self._previous = self._current if adjacent else None
            self._current = offset
            self._window_end = read_us + _WINDOW_US
        elif self._current is None or offset < self._current:
            self._current = offset
        assert self._current is not None
        if self._previous is None:
            return self._current
        return min(self._previous, self._current)


class ClockMapper:
    """Maps the stamps of frames read together to host seconds.

    driver_offset() gives the driver's offset in us, or None when the driver keeps none (then
    the mapper's own estimate serves); clock() is the host clock, time.time() by default.
    """

    def __init__(
        self,
        driver_offset: Optional[Callable[[], Optional[int]]] = None,
        clock: Callable[[], float] = time.time,
    ) -> None:
        self._driver_offset = driver_offset
        self._clock = clock
        self._estimate = OffsetEstimate()
        self._last = float("-inf")

    @property
    def measured_by_driver(self) -> bool:
        return self._driver_offset is not None

    def to_host_all(self, stamps: Sequence[int]) -> List[float]:
        """The host times of frames stamped `stamps`, read just now, in the order they arrived."""
        if not stamps:
            return []
        read = self._clock()
        read_us = int(read * 1e6)
        offset = self._driver_offset() if self._driver_offset is not None else None
        if offset is None:
            offset = self._estimate.observe(read_us, stamps[-1])
        latest = read_us + int(_AHEAD_S * 1e6)
        last = self._last
        times = []
        for stamp in stamps:
            base = (stamp & (WRAP_US - 1)) + offset
            placed = (base + (latest - base) // WRAP_US * WRAP_US) / 1e6
            if placed < last:
                placed = last
            if placed > read:
                placed = read
            times.append(placed)
            last = placed
        self._last = last
        return times

    def to_host(self, stamp: int) -> float:
        """The host time of one frame stamped `stamp`, read just now."""
        return self.to_host_all([stamp])[0]
