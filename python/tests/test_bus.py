"""CanalBus over the simulated driver: frames, time-outs, filters, state, errors, shutdown."""

import ctypes
import logging
import os
import subprocess
import sys
import threading
import time

import can
import can_canal.bus
import pytest
from can import BusState, CanInitializationError, CanInterfaceNotImplementedError
from can import CanOperationError

from conftest import CHANNEL_A, CHANNEL_B, CHANNEL_C, DRIVER, open_bus

pytestmark = pytest.mark.needs_driver

# The request code of the adapter's status query and a refusal code the adapter may give.
REQUEST_GET_STATUS = 0x0D
ADAPTER_REFUSES = 1

FRAMES = [
    pytest.param(dict(arbitration_id=0x123, is_extended_id=False, data=bytes(range(1, 9))),
                 id="standard, 8 bytes"),
    pytest.param(dict(arbitration_id=0x7FF, is_extended_id=False, data=b""), id="standard, empty"),
    pytest.param(dict(arbitration_id=0x1FFFFFFF, is_extended_id=True, data=b"\xAA\x55\x00"),
                 id="extended, highest id"),
    pytest.param(dict(arbitration_id=0, is_extended_id=True, data=b"\xFF" * 8),
                 id="extended, id 0"),
    pytest.param(dict(arbitration_id=0x456, is_extended_id=False, is_remote_frame=True, dlc=4),
                 id="standard remote, dlc 4"),
    pytest.param(dict(arbitration_id=0x18FF0001, is_extended_id=True, is_remote_frame=True, dlc=8),
                 id="extended remote, dlc 8"),
]


def assert_same_frame(received: can.Message, sent: can.Message) -> None:
    assert received is not None, "nothing received"
    assert received.arbitration_id == sent.arbitration_id
    assert received.is_extended_id == sent.is_extended_id
    assert received.is_remote_frame == sent.is_remote_frame
    assert received.dlc == sent.dlc
    assert received.data == (b"" if sent.is_remote_frame else sent.data)
    assert not received.is_error_frame and not received.is_fd
    assert received.is_rx


@pytest.mark.parametrize("fields", FRAMES)
def test_a_sent_frame_arrives_with_exact_fields(quiet_pair, fields):
    a, b = quiet_pair
    sent = can.Message(**fields)
    a.send(sent)
    received = b.recv(timeout=5)
    assert_same_frame(received, sent)
    assert received.channel == 0
    assert abs(received.timestamp - time.time()) < 60
    assert a.recv(timeout=0) is None, "the sender does not receive its own frame"


def test_frames_arrive_in_order_both_ways(quiet_pair):
    a, b = quiet_pair
    for sender, receiver in ((a, b), (b, a)):
        sent = [can.Message(arbitration_id=i, is_extended_id=True, data=i.to_bytes(4, "big"))
                for i in range(200)]
        for message in sent:
            sender.send(message, timeout=5)
        for message in sent:
            assert_same_frame(receiver.recv(timeout=5), message)


@pytest.mark.parametrize("timeout", [0, 0.05, 0.3, 1.2])
def test_recv_times_out_with_none(quiet_pair, timeout):
    _, b = quiet_pair
    start = time.monotonic()
    assert b.recv(timeout=timeout) is None
    elapsed = time.monotonic() - start
    assert elapsed >= timeout - 0.01
    assert elapsed < timeout + 2.0


def test_recv_without_timeout_waits_for_a_late_frame(quiet_pair):
    a, b = quiet_pair
    sent = can.Message(arbitration_id=0x321, is_extended_id=False, data=b"late")
    sender = threading.Timer(0.4, a.send, args=(sent,))
    sender.start()
    try:
        assert_same_frame(b.recv(timeout=None), sent)
    finally:
        sender.join()


def test_software_filters_pass_only_matching_frames(quiet_pair):
    a, b = quiet_pair
    b.set_filters([
        {"can_id": 0x100, "can_mask": 0x7F0, "extended": False},
        {"can_id": 0x18FF0000, "can_mask": 0x1FFF0000},
    ])
    frames = [
        (can.Message(arbitration_id=0x105, is_extended_id=False), True),
        (can.Message(arbitration_id=0x205, is_extended_id=False), False),
        (can.Message(arbitration_id=0x105, is_extended_id=True), False),  # extended: no
        (can.Message(arbitration_id=0x18FF1234, is_extended_id=True), True),
        (can.Message(arbitration_id=0x18FE1234, is_extended_id=True), False),
        (can.Message(arbitration_id=0x10F, is_extended_id=False, data=b"\x01"), True),
    ]
    for message, _ in frames:
        a.send(message)
    for message, passes in frames:
        if passes:
            assert_same_frame(b.recv(timeout=5), message)
    assert b.recv(timeout=0.3) is None, "a frame that matches no filter was delivered"


def test_filters_given_when_opening_apply(quiet_pair):
    a, _ = quiet_pair
    with open_bus(CHANNEL_C, can_filters=[{"can_id": 0x42, "can_mask": 0x7FF}]) as c:
        a.send(can.Message(arbitration_id=0x41, is_extended_id=False))
        a.send(can.Message(arbitration_id=0x42, is_extended_id=False))
        assert c.recv(timeout=5).arbitration_id == 0x42
        assert c.recv(timeout=0.2) is None


def test_state_of_an_open_channel_is_active(quiet_pair):
    for bus in quiet_pair:
        assert bus.state == BusState.ACTIVE


@pytest.mark.parametrize("status, state", [
    (0x00000000, BusState.ACTIVE),
    (0x20000000, BusState.ACTIVE),  # warning level: still active
    (0x40000000, BusState.PASSIVE),
    (0x80000000, BusState.ERROR),
    (0xC0000002, BusState.ERROR),  # bus-off wins over passive
])
def test_state_follows_the_status_bits(quiet_pair, monkeypatch, status, state):
    bus, _ = quiet_pair

    def get_status(handle, status_ref):
        status_ref._obj.channel_status = status
        return 0

    monkeypatch.setattr(bus._lib, "CanalGetStatus", get_status)
    assert bus.state == state


def test_a_refused_status_query_raises_with_the_result_name(quiet_pair, sim):
    bus, _ = quiet_pair
    assert sim.set_result(b"SIM00001", REQUEST_GET_STATUS, ADAPTER_REFUSES) == 0
    try:
        with pytest.raises(CanOperationError, match="CANAL_ERROR_COMMUNICATION") as caught:
            bus.state
        assert caught.value.error_code == 37
    finally:
        sim.set_result(b"SIM00001", REQUEST_GET_STATUS, 0)
    assert bus.state == BusState.ACTIVE


@pytest.mark.parametrize("kwargs, error, reason", [
    (dict(channel="1;NOSUCHAD;500"), CanInitializationError,
     "no adapter with serial NOSUCHAD among the 5 present"),
    (dict(channel="5;SIM00005;499"), CanInitializationError, r"field 3 \(bit rate\) '499'"),
    (dict(channel="5;SIM00005;123"), CanInitializationError, r"field 3 \(bit rate\) '123'"),
    (dict(channel="7;SIM00005;500"), CanInitializationError, "device id is 5.*asks for 7"),
    (dict(channel="abc"), CanInitializationError, r"field 2 \(serial\) is missing"),
    (dict(channel="*;NOSUCHAD;500"), CanInitializationError, "no adapter with serial NOSUCHAD"),
    (dict(channel="5;SIM00005;0;17;2;1;25"), CanInitializationError, r"field 4 \(tseg1\)"),
    (dict(channel=""), ValueError, "open-parameter string"),
    (dict(channel="1;SIM00001;500", flags=-1), ValueError, "32 bits"),
    (dict(channel="1;SIM00001;500", bitrate=250000), ValueError,
     "bitrate=250000 disagrees with '1;SIM00001;500', which names 500000 bit/s"),
    (dict(channel="1;SIM00001", bitrate=500500), ValueError, "not one of the driver's bit rates"),
    (dict(channel="1;SIM00001;abc", bitrate=500000), ValueError, "names no bit timing"),
    (dict(channel="1;SIM00001;500", fd=True), ValueError, "classic CAN frames only"),
    (dict(channel="1;SIM00001;500", data_bitrate=2000000), ValueError, "classic CAN"),
    (dict(channel="1;SIM00001;500", bitrat=500000), TypeError, "no argument bitrat"),
    (dict(channel="1;SIM00001;500", app_name="x"), TypeError, "no argument app_name"),
    (dict(channel="1;SIM00001;500", channel_index="one"), TypeError, "channel_index"),
    (dict(channel="1;SIM00001;500", channel_index=True), TypeError, "channel_index"),
    (dict(channel="1;SIM00001;500", receive_own_messages="maybe"), TypeError,
     "receive_own_messages must be True or False"),
    (dict(channel="1;SIM00001;500", driver="/nonexistent/libcanal.so"),
     CanInterfaceNotImplementedError, "cannot load"),
    (dict(channel="1;SIM00001;500", driver="libm.so.6"), CanInterfaceNotImplementedError,
     "not a CANAL driver library"),
])
def test_opening_errors_say_what_is_wrong(kwargs, error, reason):
    kwargs.setdefault("driver", DRIVER)
    with pytest.raises(error, match=reason):
        can.Bus(interface="canal", **kwargs)


def test_opening_an_adapter_already_open_says_the_driver_could_not_open_it(quiet_pair):
    with pytest.raises(CanInitializationError, match="device file .* failed"):
        open_bus(CHANNEL_B)


def test_a_failed_open_still_echoes_the_log_when_canalusb_debug_asks(tmp_path):
    # CANALUSB_DEBUG is read when the driver is loaded, so this runs in a process of its own.
    script = (
        "import can, sys\n"
        "try:\n"
        f"    can.Bus(interface='canal', channel='1;NOSUCHAD;500', driver={DRIVER!r})\n"
        "except can.CanInitializationError as error:\n"
        "    print('raised:', error)\n"
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=60, env=dict(os.environ, CANALUSB_DEBUG="1"))
    assert "raised:" in done.stdout and "NOSUCHAD" in done.stdout, done.stdout + done.stderr
    assert "canalusb: error: no adapter with serial NOSUCHAD" in done.stderr


@pytest.mark.parametrize("channel, kwargs", [
    pytest.param("3;SIM00003", dict(bitrate=500000), id="bitrate completes the string"),
    pytest.param("3;SIM00003;500", dict(bitrate=500000), id="bitrate agrees with the string"),
    pytest.param("3;SIM00003;500", dict(bitrate="500000"), id="bitrate as a config file gives it"),
    pytest.param("3;SIM00003", dict(timing=can.BitTiming(bitrate=500000, tseg1=14, tseg2=5,
                                                         sjw=4)), id="timing completes it"),
    pytest.param("3;SIM00003", dict(timing=can.BitTiming(f_clock=50_000_000, brp=4, tseg1=17 - 1,
                                                         tseg2=8, sjw=1)),
                 id="explicit timing of 500 kbit/s, 25 quanta"),
    pytest.param("3;SIM00003;0;14;5;4;5", dict(bitrate=500000, timing=can.BitTiming(
        bitrate=500000, f_clock=50_000_000, tseg1=14, tseg2=5, sjw=4)), id="all three agree"),
    pytest.param("3;SIM00003;500", dict(single_handle=True), id="python-can's tools' argument"),
    pytest.param("3;SIM00003;500", dict(fd=False), id="fd off"),
])
def test_bit_rate_and_timing_arguments_that_agree_open_the_channel(quiet_pair, channel, kwargs):
    _, b = quiet_pair
    with open_bus(channel, **kwargs) as c:
        sent = can.Message(arbitration_id=0x77, is_extended_id=False, data=b"rate")
        c.send(sent)
        assert_same_frame(b.recv(timeout=5), sent)


@pytest.mark.parametrize("channel, kwargs, reason", [
    ("3;SIM00003", dict(timing=can.BitTiming(f_clock=80_000_000, bitrate=500000, tseg1=13,
                                             tseg2=2, sjw=1)), "clock is 50000000 Hz, not 80000000"),
    ("3;SIM00003", dict(timing=can.BitTiming(bitrate=300000, tseg1=13, tseg2=2, sjw=1)),
     "cannot make 300000 bit/s"),
    ("3;SIM00003", dict(timing=can.BitTiming(brp=5, tseg1=17, tseg2=2, sjw=1)),
     "tseg1 17 is outside 1 to 16"),
    ("3;SIM00003", dict(timing=can.BitTiming(brp=5, tseg1=14, tseg2=5, sjw=4, nof_samples=3)),
     "samples each bit once"),
    ("3;SIM00003", dict(timing=can.BitTiming(btr0=0x00, btr1=0x14)), "at most 1000000 bit/s"),
    ("3;SIM00003;250", dict(timing=can.BitTiming(bitrate=500000, tseg1=14, tseg2=5, sjw=4)),
     "disagrees with the timing '3;SIM00003;250' names"),
    ("3;SIM00003", dict(bitrate=250000, timing=can.BitTiming(bitrate=500000, tseg1=14, tseg2=5,
                                                             sjw=4)), "bitrate=250000 disagrees"),
])
def test_timing_the_adapter_cannot_take_is_refused_with_the_reason(channel, kwargs, reason):
    with pytest.raises(ValueError, match=reason):
        open_bus(channel, **kwargs).shutdown()


def test_repr_and_channel_info_name_the_driver_and_the_open_string(quiet_pair):
    a, _ = quiet_pair
    assert a.channel_info == CHANNEL_A
    assert repr(a) == f"CanalBus(channel={CHANNEL_A!r}, channel_index=0, driver={DRIVER!r})"


@pytest.mark.parametrize("channel, opened", [
    ("*;SIM00003;500", "3;SIM00003;500"),
    (" *;SIM00003;0;14;5;4;5", "3;SIM00003;0;14;5;4;5"),
])
def test_a_device_id_of_star_opens_with_the_id_the_adapter_reports(quiet_pair, channel, opened):
    a, _ = quiet_pair
    with open_bus(channel) as c:
        assert c.channel_info == opened
        a.send(can.Message(arbitration_id=0x6, is_extended_id=False))
        assert c.recv(timeout=5).arbitration_id == 0x6


def test_received_messages_carry_the_chosen_channel_index(quiet_pair):
    a, _ = quiet_pair
    with open_bus(CHANNEL_C, channel_index=3) as c:
        a.send(can.Message(arbitration_id=0x5, is_extended_id=False))
        assert c.recv(timeout=5).channel == 3
        assert "channel_index=3" in repr(c)


def test_receive_own_messages_delivers_each_sent_frame_to_its_sender(quiet_pair):
    a, b = quiet_pair
    with open_bus(CHANNEL_C, receive_own_messages=True) as c:
        sent = [can.Message(arbitration_id=i, is_extended_id=False, data=bytes([i]))
                for i in range(1, 4)]
        for message in sent:
            c.send(message)
        for message in sent:
            own = c.recv(timeout=5)
            assert own is not None and not own.is_rx
            assert (own.arbitration_id, own.data, own.channel) == (message.arbitration_id,
                                                                   message.data, 0)
            assert_same_frame(b.recv(timeout=5), message)
        assert c.recv(timeout=0.2) is None
        a.send(can.Message(arbitration_id=0x99, is_extended_id=False))
        assert c.recv(timeout=5).is_rx, "frames from others still arrive"


def test_a_frame_the_driver_refuses_is_not_delivered_as_own(quiet_pair):
    with open_bus(CHANNEL_C, receive_own_messages=True) as c:
        with pytest.raises(ValueError):
            c.send(can.Message(arbitration_id=0x800, is_extended_id=False))
        assert c.recv(timeout=0.1) is None


@pytest.mark.parametrize("message", [
    pytest.param(can.Message(arbitration_id=0x800, is_extended_id=False), id="11-bit id too big"),
    pytest.param(can.Message(arbitration_id=0x20000000, is_extended_id=True), id="29-bit too big"),
    pytest.param(can.Message(is_fd=True, data=bytes(12)), id="CAN FD"),
    pytest.param(can.Message(is_error_frame=True), id="error frame"),
])
def test_frames_a_channel_cannot_carry_are_refused(quiet_pair, message):
    a, b = quiet_pair
    with pytest.raises(ValueError):
        a.send(message)
    assert b.recv(timeout=0.2) is None


def test_shutdown_waits_for_a_receive_in_progress_then_closes():
    bus = open_bus(CHANNEL_C)
    outcome = []

    def receive():
        try:
            outcome.append(bus.recv(timeout=None))
        except CanOperationError as error:
            outcome.append(error)

    receiver = threading.Thread(target=receive)
    receiver.start()
    time.sleep(0.3)
    start = time.monotonic()
    bus.shutdown()
    assert time.monotonic() - start < 5
    receiver.join(timeout=10)
    assert not receiver.is_alive()
    assert isinstance(outcome[0], CanOperationError)
    bus.shutdown()  # a second shutdown does nothing
    with pytest.raises(CanOperationError):
        bus.send(can.Message(arbitration_id=1, is_extended_id=False))


def test_shutdown_frees_the_adapter_for_a_new_bus():
    for _ in range(3):
        with open_bus(CHANNEL_C) as bus:
            assert bus.state == BusState.ACTIVE


def test_statistics_count_the_frames_each_side_moved(quiet_pair):
    a, b = quiet_pair
    before_a, before_b = a.statistics(), b.statistics()
    a.send(can.Message(arbitration_id=0x10, is_extended_id=False, data=b"\x01\x02\x03"))
    assert b.recv(timeout=5) is not None
    after_a, after_b = a.statistics(), b.statistics()
    assert after_a["cntTransmitFrames"] - before_a["cntTransmitFrames"] == 1
    assert after_a["cntTransmitData"] - before_a["cntTransmitData"] == 3
    assert after_b["cntReceiveFrames"] - before_b["cntReceiveFrames"] == 1
    assert after_b["cntReceiveData"] - before_b["cntReceiveData"] == 3
    assert after_a["cntReceiveFrames"] == before_a["cntReceiveFrames"]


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
        monkeypatch.setattr(can_canal.bus, "_LOSS_CHECK_S", 0.0)
        c._overruns_seen = 0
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
    count = can_canal.bus._BATCH * 3 + 7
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
    count = can_canal.bus._BATCH * 4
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
