"""A bus whose adapter vanishes: its calls raise python-can errors named after the result."""

import time

import can
import pytest
from can import CanOperationError

from conftest import ADAPTERS, open_bus

pytestmark = pytest.mark.needs_driver


def test_an_unplugged_adapter_raises_hardware_errors(sim):
    bus = open_bus("4;SIM00004;500")
    try:
        assert sim.unplug(b"SIM00004") == 0
        # The driver gives the adapter up after a run of failed transfers.
        deadline = time.monotonic() + 30
        with pytest.raises(CanOperationError, match="CANAL_ERROR_HARDWARE") as caught:
            while time.monotonic() < deadline:
                bus.recv(timeout=0.1)
        assert caught.value.error_code == 13
        with pytest.raises(CanOperationError, match="CANAL_ERROR_HARDWARE"):
            bus.send(can.Message(arbitration_id=1, is_extended_id=False))
    finally:
        bus.shutdown()
    # With no channel open the adapters can be restored for whatever runs next.
    assert sim.reset(ADAPTERS.encode()) == 0
