"""Receiving in batches: backlogs whole and in order, failures after the frames before them,
frames lost before they were read reported."""

import ctypes
import logging
import threading
import time

import can
import can_canal.batch_reader
import can_canal.library
import pytest
from can import CanOperationError

from conftest import CHANNEL_C, open_bus

pytestmark = pytest.mark.needs_driver


def test_lost_frames_are_warned_about_once_and_counted(quiet_pair, monkeypatch, caplog):
    a, _ = quiet_pair
    with open_bus(CHANNEL_C) as c:
        overruns = [0]
        real = c._lib.CanalGetStatistics

        def get_statistics(handle, counters_ref):
            code = real(handle, counters_ref)
            counters_ref._obj.cntOverruns = overruns[0]
            return code

        monkeypatch.setattr(c._lib, "CanalGetStatistics", get_statistics)
        monkeypatch.setattr(can_canal.batch_reader, "LOSS_CHECK_S", 0.0)
        c._reader._overruns_seen = 0
        with caplog.at_level(logging.WARNING, logger="can.canal"):
            assert c.recv(timeout=0) is None
            assert not caplog.records, "no loss, no warning"
            overruns[0] = 3
            a.send(can.Message(arbitration_id=0x1, is_extended_id=False))
            assert c.recv(timeout=5) is not None, "a loss does not stop the traffic"
            overruns[0] = 9
            c.recv(timeout=0)
        assert [r.getMessage() for r in caplog.records] == [
            f"{CHANNEL_C} lost 3 received frames (cntOverruns): the application did not read "
            "them fast enough, or the adapter could not keep up"
        ]
        assert c.statistics()["cntOverruns"] == 9


def test_a_receive_queue_left_full_loses_frames_visibly(caplog):
    # At a bit rate of their own, so that no other bus receives the flood.
    with open_bus("4;SIM00004;1000") as sender, open_bus("5;SIM00005;1000") as c:
        # Past the driver's receive-queue limit of 500,000 frames, straight through the driver
        # (the plugin's send would take several times as long).
        record = can_canal.library.CanalMsg(id=0x42, sizeData=0)
        for _ in range(500_000 + 50):
            assert sender._lib.CanalBlockingSend(sender._handle, ctypes.byref(record), 500) == 0
        deadline = time.monotonic() + 60
        # The adapter counts a frame before the driver's receive worker queues or drops it,
        # so wait for the drops themselves: nobody reads, so the last 50 frames are dropped.
        while c.statistics()["cntOverruns"] < 50 and time.monotonic() < deadline:
            time.sleep(0.05)
        assert c.statistics()["cntOverruns"] == 50
        with caplog.at_level(logging.WARNING, logger="can.canal"):
            assert c.recv(timeout=0) is not None
        assert "lost 50 received frames" in caplog.text


def send_through_driver(sender: can.BusABC, receiver: can.BusABC, count: int) -> None:
    """count standard frames, ids 0 up, sent past the plugin; returns once all are queued."""
    record = can_canal.library.CanalMsg(sizeData=2)
    for ident in range(count):
        record.id, record.data[0], record.data[1] = ident & 0x7FF, ident >> 8 & 0xFF, ident & 0xFF
        assert sender._lib.CanalBlockingSend(sender._handle, ctypes.byref(record), 500) == 0
    deadline = time.monotonic() + 30
    while receiver._lib.CanalDataAvailable(receiver._handle) < count:
        assert time.monotonic() < deadline, "the frames did not all arrive"
        time.sleep(0.01)


def sequence_number(message: can.Message) -> int:
    return int.from_bytes(message.data, "big")


def test_a_backlog_larger_than_a_batch_arrives_whole_and_in_order(quiet_pair):
    a, b = quiet_pair
    count = can_canal.batch_reader.BATCH * 3 + 7
    send_through_driver(a, b, count)
    received = [b.recv(timeout=0) for _ in range(count)]
    assert [sequence_number(m) for m in received] == list(range(count))
    assert b.recv(timeout=0) is None


def test_a_failure_in_a_batch_comes_after_the_frames_read_before_it(quiet_pair, monkeypatch):
    a, b = quiet_pair
    send_through_driver(a, b, 5)
    real, calls = b._lib.receive_at, []

    def failing_third(handle, address):
        calls.append(address)
        return 37 if len(calls) == 3 else real(handle, address)

    monkeypatch.setattr(b._lib, "receive_at", failing_third)
    assert [sequence_number(b.recv(timeout=0)) for _ in range(2)] == [0, 1]
    with pytest.raises(CanOperationError, match="CanalReceive failed: CANAL_ERROR_COMMUNICATION"):
        b.recv(timeout=0)
    monkeypatch.setattr(b._lib, "receive_at", real)
    assert [sequence_number(b.recv(timeout=0)) for _ in range(3)] == [2, 3, 4]


def test_receivers_on_two_threads_get_each_frame_once_and_in_order(quiet_pair):
    a, b = quiet_pair
    count = can_canal.batch_reader.BATCH * 4
    send_through_driver(a, b, count)
    taken = [[], []]

    def receive(into):
        while (message := b.recv(timeout=0.3)) is not None:
            into.append(sequence_number(message))

    threads = [threading.Thread(target=receive, args=(into,)) for into in taken]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=30)
    assert sorted(taken[0] + taken[1]) == list(range(count))
    assert all(into == sorted(into) for into in taken)


def test_frames_taken_but_not_returned_are_dropped_at_shutdown(quiet_pair):
    a, _ = quiet_pair
    c = open_bus(CHANNEL_C)
    send_through_driver(a, c, 10)
    assert c.recv(timeout=0) is not None
    c.shutdown()
    with pytest.raises(CanOperationError, match="shut down"):
        c.recv(timeout=0)
