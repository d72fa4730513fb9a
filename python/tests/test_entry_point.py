"""The package as python-can finds it: the entry point and the version."""

import os
from importlib.metadata import entry_points

import can
import pytest

import can_canal
from conftest import CHANNEL_C, DRIVER


def test_the_canal_entry_point_names_the_bus_class():
    found = [e for e in entry_points(group="can.interface") if e.name == "canal"]
    assert len(found) == 1
    assert found[0].load() is can_canal.CanalBus
    assert "canal" in can.interfaces.VALID_INTERFACES


@pytest.mark.needs_driver
def test_can_bus_with_interface_canal_opens_a_canal_bus():
    with can.Bus(interface="canal", channel=CHANNEL_C, driver=DRIVER) as bus:
        assert isinstance(bus, can_canal.CanalBus)
        assert CHANNEL_C in bus.channel_info


def test_the_package_version_is_the_project_version():
    project_version = os.environ.get("CANALUSB_PROJECT_VERSION")
    if not project_version:
        pytest.skip("CANALUSB_PROJECT_VERSION is not set (CTest sets it)")
    assert can_canal.__version__ == project_version
