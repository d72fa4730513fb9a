"""receive_own_messages: each sent frame comes back to its sender's own recv."""

import time

import can
import pytest

from can_canal.own_echo import OwnEcho
from conftest import CHANNEL_C, assert_same_frame, open_bus


def test_the_echo_is_a_copy_taken_when_sent_oldest_first():
    echo = OwnEcho()
    data = bytearray(b"\x01\x02")
    sent = can.Message(arbitration_id=0x1ABCDE, is_extended_id=True, data=data)
    echo.sent(sent, channel=2)
    echo.sent(can.Message(arbitration_id=0x7, is_extended_id=False, is_remote_frame=True, dlc=3),
              channel=2)
    data[0] = 0xFF  # the application reuses its buffer
    first, second = echo.take(), echo.take()
    assert (first.arbitration_id, first.is_extended_id, first.data, first.channel) == (
        0x1ABCDE, True, b"\x01\x02", 2)
    assert first is not sent and not first.is_rx
    assert (second.is_remote_frame, second.dlc, second.data) == (True, 3, b"")
    assert echo.take() is None and not echo


@pytest.mark.needs_driver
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


@pytest.mark.needs_driver
def test_a_frame_the_driver_refuses_is_not_delivered_as_own(quiet_pair):
    with open_bus(CHANNEL_C, receive_own_messages=True) as c:
        with pytest.raises(ValueError):
            c.send(can.Message(arbitration_id=0x800, is_extended_id=False))
        assert c.recv(timeout=0.1) is None


@pytest.mark.needs_driver
@pytest.mark.parametrize("senders", [
    pytest.param("peer own peer", id="the peer sends X, this bus Y, the peer Z"),
    pytest.param("own peer own", id="own, received, own"),
    pytest.param("own own peer peer own", id="runs of each"),
])
def test_own_frames_take_their_place_in_bus_order(quiet_pair, senders):
    peer, _ = quiet_pair
    with open_bus(CHANNEL_C, receive_own_messages=True) as c:
        for ident, sender in enumerate(senders.split(), start=1):
            frame = can.Message(arbitration_id=ident, is_extended_id=False)
            if sender == "own":
                c.send(frame)
            else:
                held = c._lib.CanalDataAvailable(c._handle)
                peer.send(frame)
                deadline = time.monotonic() + 5
                while c._lib.CanalDataAvailable(c._handle) == held:  # in the driver's queue
                    assert time.monotonic() < deadline, "the peer's frame did not arrive"
                    time.sleep(0.001)
        received = [c.recv(timeout=5) for _ in senders.split()]
        assert c.recv(timeout=0.1) is None
    assert [(m.arbitration_id, m.is_rx) for m in received] == [
        (ident, sender == "peer") for ident, sender in enumerate(senders.split(), start=1)]
    stamps = [m.timestamp for m in received]
    assert stamps == sorted(stamps), "the timestamps run forward, as in a log"
