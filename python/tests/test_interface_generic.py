"""What python-can checks of every interface, run on three simulated adapters of one bus:
back to back (each message once, equal, timestamps absolute and increasing, a fresh instance
per recv), concurrent writers, a filtered bus, and the bus under can.ThreadSafeBus. Classic
frames only: a CANAL channel carries no CAN FD."""

import threading
import time

import can
import pytest

from conftest import DRIVER

pytestmark = pytest.mark.needs_driver

CHANNELS = ("1;SIM00001;500", "2;SIM00002;500", "3;SIM00003;500")

MESSAGES = [
    can.Message(arbitration_id=0x0, is_extended_id=False),
    can.Message(arbitration_id=0x7FF, is_extended_id=False, data=b"\x01"),
    can.Message(arbitration_id=0x123, is_extended_id=False, data=bytes(range(8))),
    can.Message(arbitration_id=0x1FFFFFFF, is_extended_id=True, data=b"\xff" * 8),
    can.Message(arbitration_id=0xABCDE, is_extended_id=True, data=b"\x00\x10\x20"),
    can.Message(arbitration_id=0x456, is_extended_id=False, is_remote_frame=True, dlc=5),
    can.Message(arbitration_id=0x18FF00F1, is_extended_id=True, is_remote_frame=True, dlc=0),
] + [can.Message(arbitration_id=0x200 + size, is_extended_id=False, data=bytes(size))
     for size in range(9)]


def open_trio(wrap=can.Bus):
    return [wrap(interface="canal", channel=channel, driver=DRIVER) for channel in CHANNELS]


@pytest.fixture(scope="module")
def trio():
    buses = open_trio()
    yield buses
    for bus in buses:
        bus.shutdown()


@pytest.fixture
def quiet_trio(trio):
    yield trio
    for bus in trio:
        bus.set_filters(None)
        while bus.recv(timeout=0.05) is not None:
            pass


def key(message):
    return (message.arbitration_id, message.is_extended_id, message.is_remote_frame,
            message.dlc, b"" if message.is_remote_frame else bytes(message.data))


def receive(bus, count, timeout=5.0):
    received = []
    deadline = time.monotonic() + timeout
    while len(received) < count and time.monotonic() < deadline:
        message = bus.recv(timeout=0.2)
        if message is not None:
            received.append(message)
    return received


def each_message_arrives_once_and_equal(trio):
    a, b, c = trio
    for message in MESSAGES:
        a.send(message)
    for receiver in (b, c):
        received = receive(receiver, len(MESSAGES))
        assert [key(m) for m in received] == [key(m) for m in MESSAGES]
        assert all(m.is_rx and not m.is_fd and not m.is_error_frame for m in received)
        assert receiver.recv(timeout=0.2) is None, "no message twice"
    assert a.recv(timeout=0) is None, "nor to its sender"


def timestamps_are_absolute_and_increasing(trio):
    a, b, _ = trio
    for index in range(50):
        a.send(can.Message(arbitration_id=index, is_extended_id=False))
        if index % 10 == 0:
            time.sleep(0.02)
    received = receive(b, 50)
    now = time.time()
    stamps = [m.timestamp for m in received]
    assert len(stamps) == 50 and stamps == sorted(stamps)
    assert all(abs(now - stamp) < 1.0 for stamp in stamps)
    b.send(can.Message(arbitration_id=0x77, is_extended_id=False))
    assert abs(receive(a, 1)[0].timestamp - time.time()) < 0.1  # python-can's own bound


def each_recv_gives_a_fresh_message(trio):
    a, b, _ = trio
    same = can.Message(arbitration_id=0x55, is_extended_id=False, data=b"\x01\x02")
    a.send(same)
    a.send(same)
    first, second = receive(b, 2)
    assert key(first) == key(second) and first is not second
    assert first.data is not second.data
    first.data[0] = 0xEE
    assert second.data[0] == 0x01


def concurrent_writers_lose_nothing(trio):
    a, b, c = trio
    per_thread = 100
    writers = [(bus, base) for bus in (a, b) for base in (0x100, 0x300)]

    def write(bus, base):
        for index in range(per_thread):
            bus.send(can.Message(arbitration_id=base + (index & 0xFF), is_extended_id=bus is b,
                                 data=index.to_bytes(2, "big")), timeout=5)

    threads = [threading.Thread(target=write, args=writer) for writer in writers]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=30)
    received = receive(c, per_thread * len(writers), timeout=30)
    assert len(received) == per_thread * len(writers)
    for bus, base in writers:
        mine = [int.from_bytes(m.data, "big") for m in received
                if m.is_extended_id == (bus is b) and base <= m.arbitration_id < base + 0x100]
        assert mine == list(range(per_thread)), "each writer's frames once, in its order"


def a_filtered_bus_gets_only_what_matches(trio):
    a, b, c = trio
    c.set_filters([{"can_id": 0x120, "can_mask": 0x7F0, "extended": False}])
    sent = [can.Message(arbitration_id=ident, is_extended_id=extended)
            for ident, extended in ((0x121, False), (0x221, False), (0x121, True), (0x12F, False))]
    for message in sent:
        a.send(message)
    assert [key(m) for m in receive(c, 2)] == [key(sent[0]), key(sent[3])]
    assert c.recv(timeout=0.2) is None
    assert [key(m) for m in receive(b, 4)] == [key(m) for m in sent], "others unfiltered"


BEHAVIOURS = [
    each_message_arrives_once_and_equal,
    timestamps_are_absolute_and_increasing,
    each_recv_gives_a_fresh_message,
    concurrent_writers_lose_nothing,
    a_filtered_bus_gets_only_what_matches,
]


@pytest.mark.parametrize("behaviour", BEHAVIOURS, ids=[b.__name__ for b in BEHAVIOURS])
def test_python_cans_interface_behaviours(quiet_trio, behaviour):
    behaviour(quiet_trio)


def test_the_bus_under_thread_safe_bus_serves_several_threads(trio):
    # The module's buses are closed first: ThreadSafeBus opens its own on the same adapters.
    for bus in trio:
        bus.shutdown()
    sender, receiver, _ = buses = open_trio(can.ThreadSafeBus)
    try:
        count, got = 200, []

        def send(base):
            for index in range(count):
                sender.send(can.Message(arbitration_id=base + index, is_extended_id=True))

        def take():
            while (message := receiver.recv(timeout=0.5)) is not None:
                got.append(message.arbitration_id)

        threads = [threading.Thread(target=send, args=(base,)) for base in (0x10000, 0x20000)]
        threads += [threading.Thread(target=take) for _ in range(2)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=30)
        assert sorted(got) == sorted(base + i for base in (0x10000, 0x20000) for i in range(count))
    finally:
        for bus in buses:
            bus.shutdown()
