"""The plugin on the simulated driver's bus timing (CANALUSB_SIM_TIMING=bus): bus.state follows
a sender that nobody acknowledges from ACTIVE through PASSIVE to bus off, which python-can
calls ERROR; a receiver at another bit rate gets error frames, not data."""

import os
import time

import can
import pytest
from can import BusState

from conftest import ADAPTERS, open_bus


@pytest.fixture
def bus_timing(sim):
    """The simulated adapters anew, on a bus with CAN's timing; the default timing after."""
    os.environ["CANALUSB_SIM_TIMING"] = "bus"  # read when the adapters are made
    try:
        assert sim.reset(ADAPTERS.encode()) == 0, "a channel is still open"
    finally:
        del os.environ["CANALUSB_SIM_TIMING"]
    yield
    assert sim.reset(ADAPTERS.encode()) == 0


@pytest.mark.needs_driver
def test_a_lone_senders_state_goes_passive_then_bus_off(bus_timing):
    # At 2.5 kbit/s (explicit timing) each unacknowledged attempt lasts about 30 ms: passive
    # after 16 of them, bus off after 32, each state held long enough to be seen on a busy
    # machine.
    with open_bus("2;SIM00002;0;14;5;4;1000") as bus:
        seen = [bus.state]
        bus.send(can.Message(arbitration_id=0x123, data=b"\x01", is_extended_id=False))
        deadline = time.monotonic() + 10
        while seen[-1] != BusState.ERROR and time.monotonic() < deadline:
            state = bus.state
            if state != seen[-1]:
                seen.append(state)
            time.sleep(0.001)
        assert seen == [BusState.ACTIVE, BusState.PASSIVE, BusState.ERROR]
        assert bus.statistics()["cntBusOff"] == 1


@pytest.mark.needs_driver
def test_a_receiver_at_another_bit_rate_gets_error_frames(bus_timing):
    with open_bus("1;SIM00001;250") as receiver, open_bus("2;SIM00002;500") as sender, open_bus(
        "3;SIM00003;500"
    ) as acknowledger:
        sender.send(can.Message(arbitration_id=0x123, data=b"\x01\x02", is_extended_id=False))
        got = receiver.recv(timeout=5)
        assert got is not None, "no error frame at the mismatched receiver"
        assert got.is_error_frame and not got.is_remote_frame
        heard = acknowledger.recv(timeout=5)
        assert heard is not None and not heard.is_error_frame
        assert heard.arbitration_id == 0x123 and heard.data == b"\x01\x02"
