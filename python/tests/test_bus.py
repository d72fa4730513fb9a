"""CanalBus over the simulated driver: frames, time-outs, filters, state, shutdown."""

import threading
import time

import can
import pytest
from can import BusState, CanOperationError

from conftest import CHANNEL_A, CHANNEL_C, DRIVER, assert_same_frame, open_bus

pytestmark = pytest.mark.needs_driver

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


def test_a_device_id_of_star_is_known_before_the_open(monkeypatch):
    # The simulated adapters' ids are those CANALUSB_SIM gives: one open, no refusal to read.
    from can_canal import library

    lib = library.CanalLibrary.load(DRIVER)
    opened = []
    real = lib.open_logged
    monkeypatch.setattr(lib, "open_logged",
                        lambda text, flags: opened.append(text) or real(text, flags))
    with open_bus("*;SIM00004;250") as bus:
        assert bus.channel_info == "4;SIM00004;250"
    assert opened == [b"4;SIM00004;250"]


def test_received_messages_carry_the_chosen_channel_index(quiet_pair):
    a, _ = quiet_pair
    with open_bus(CHANNEL_C, channel_index=3) as c:
        a.send(can.Message(arbitration_id=0x5, is_extended_id=False))
        assert c.recv(timeout=5).channel == 3
        assert "channel_index=3" in repr(c)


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
