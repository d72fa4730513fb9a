"""Host time for frames stamped by an adapter's 32-bit microsecond clock.

The adapter stamps every received frame with its own clock, which starts at power-up, wraps
every 2**32 us (71.6 minutes) and runs at a rate of its own. HardwareClock maps those stamps to
seconds of the host's epoch (time.time(), python-can's convention):

- the first frame anchors the mapping: its stamp is taken as the time it was read;
- later frames are placed from the anchor by their stamps, so frames read late, from a backlog,
  keep the spacing they arrived with;
- a wrap is recognised from the stamps, and across a long silence from the host time that
  passed, so that a gap of several wrap periods is counted whole;
- a frame read when nothing more was queued arrived at the latest when it was read: one the
  mapping places later than that shows the anchor frame was read late, and the mapping is moved
  back. The frame gets its read time, unless it was the last of a backlog: that one keeps its
  place, so that its spacing from the frames before it stays as it arrived;
- a frame placed more than DRIFT_BOUND_S from its read time, either way, re-anchors the mapping
  at that read time (an adapter clock that drifted from the host's, a host clock that was set,
  an adapter that was reset, a backlog read much later than it arrived);
- the times never run backwards, even when the host clock does.
"""

import time
from typing import Callable, List, Optional, Sequence

WRAP_US = 1 << 32
# How far a mapped time may fall behind the time the frame was read before the mapping is
# taken as wrong. Frames read later than this after their arrival get their read time.
DRIFT_BOUND_S = 10.0


def nothing_queued() -> bool:
    return False


def _more_queued() -> bool:
    return True


class HardwareClock:
    def __init__(self, clock: Callable[[], float] = time.time) -> None:
        self._clock = clock
        self._anchor_host = 0.0  # host seconds of the anchor frame
        self._anchor_us = 0  # the anchor frame's stamp, unwrapped
        self._last_raw: Optional[int] = None
        self._last_read = 0.0
        self._unwrapped_us = 0
        self._last_result = float("-inf")
        self._from_backlog = False  # the last frame had others queued behind it

    def _unwrap(self, raw: int, read: float) -> int:
        if self._last_raw is None:
            return raw
        step = (raw - self._last_raw) % WRAP_US
        # The stamps tell the step modulo one wrap period; the host time that passed between
        # the reads tells how many whole periods it also spans.
        elapsed_us = (read - self._last_read) * 1e6
        if elapsed_us - step > WRAP_US / 2:
            step += round((elapsed_us - step) / WRAP_US) * WRAP_US
        return self._unwrapped_us + step

    def to_host(self, raw: int, backlog: Callable[[], bool] = nothing_queued) -> float:
        """The host time, in seconds, of a frame stamped `raw` and read just now.

        backlog() tells whether more frames were queued behind this one; it is called only
        when the answer matters.
        """
        return self._place(raw, self._clock(), backlog)

    def to_host_all(
        self, stamps: Sequence[int], backlog: Callable[[], bool] = nothing_queued
    ) -> List[float]:
        """The host times of frames stamped `stamps`, read together just now, in order.

        The same as to_host for each in turn with one read time: every frame but the last has
        others queued behind it, and backlog() tells whether the last one has.
        """
        if not stamps:
            return []
        read = self._clock()
        last = len(stamps) - 1
        times = [self._place(stamps[0], read, backlog if last == 0 else _more_queued)]
        # The frames after the first, inline: read together, no whole wrap period can pass
        # between them, and most land within the bound and before the read time. Any other
        # goes through _place.
        anchor_host, anchor_us = self._anchor_host, self._anchor_us
        last_raw, unwrapped, result = self._last_raw, self._unwrapped_us, self._last_result
        for index in range(1, last + 1):
            raw = stamps[index] & (WRAP_US - 1)
            step = (raw - last_raw) % WRAP_US
            mapped = anchor_host + (unwrapped + step - anchor_us) / 1e6
            ahead = mapped - read
            if -DRIFT_BOUND_S <= ahead <= 0.0 or (0.0 < ahead <= DRIFT_BOUND_S and index < last):
                self._from_backlog = ahead > 0.0
                last_raw, unwrapped = raw, unwrapped + step
                if mapped > result:
                    result = mapped
            else:
                self._last_raw, self._unwrapped_us, self._last_result = last_raw, unwrapped, result
                result = self._place(raw, read, backlog if index == last else _more_queued)
                anchor_host, anchor_us = self._anchor_host, self._anchor_us
                last_raw, unwrapped = self._last_raw, self._unwrapped_us
            times.append(result)
        self._last_raw, self._unwrapped_us, self._last_result = last_raw, unwrapped, result
        return times

    def _place(self, raw: int, read: float, backlog: Callable[[], bool]) -> float:
        raw &= WRAP_US - 1
        self._unwrapped_us = self._unwrap(raw, read)
        self._last_raw = raw
        self._last_read = read
        mapped = self._anchor_host + (self._unwrapped_us - self._anchor_us) / 1e6
        if self._last_result == float("-inf") or abs(mapped - read) > DRIFT_BOUND_S:
            self._anchor_host, self._anchor_us = read, self._unwrapped_us
            mapped = read
            self._from_backlog = backlog()
        elif mapped > read:
            queued = backlog()
            if not queued:
                self._anchor_host -= mapped - read
                if not self._from_backlog:  # it arrived after the queue had emptied
                    mapped = read
            self._from_backlog = queued
        else:
            self._from_backlog = False
        self._last_result = max(mapped, self._last_result)
        return self._last_result
