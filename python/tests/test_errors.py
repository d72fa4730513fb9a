"""The driver's refusals and failures as python-can's exceptions, with what went wrong."""

import can
import pytest
from can import CanInitializationError, CanInterfaceNotImplementedError, CanOperationError
from can import BusState

from can_canal import errors
from conftest import CHANNEL_B, DRIVER, open_bus

# The request code of the adapter's status query and a refusal code the adapter may give.
REQUEST_GET_STATUS = 0x0D
ADAPTER_REFUSES = 1


@pytest.mark.parametrize("call, code, raised", [
    ("CanalReceive", 0, None),
    ("CanalReceive", 8, None),  # FIFO_EMPTY: no frame came
    ("CanalReceive", 32, "CanalReceive failed: CANAL_ERROR_TIMEOUT"),  # never from a poll
    ("CanalBlockingReceive", 8, None),
    ("CanalBlockingReceive", 32, None),  # TIMEOUT: no frame came in time
    ("CanalBlockingReceive", 13, "CanalBlockingReceive failed: CANAL_ERROR_HARDWARE"),
    ("CanalReceive", 99, "CanalReceive failed: CANAL_ERROR_99"),
])
def test_a_receive_result_is_a_failure_unless_it_only_says_no_frame_came(call, code, raised):
    failure = errors.receive_failure(call, code)
    if raised is None:
        assert failure is None
    else:
        assert isinstance(failure, CanOperationError)
        assert str(failure).startswith(raised) and failure.error_code == code


@pytest.mark.needs_driver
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


@pytest.mark.needs_driver
@pytest.mark.parametrize("kwargs, error, reason", [
    (dict(channel="1;NOSUCHAD;500"), CanInitializationError,
     "no adapter with serial NOSUCHAD among the 5 present"),
    (dict(channel="5;SIM00005;499"), ValueError, r"field 3 \(bit rate\) '499'"),
    (dict(channel="5;SIM00005;123"), ValueError, r"field 3 \(bit rate\) '123'"),
    (dict(channel="7;SIM00005;500"), CanInitializationError, "device id is 5.*asks for 7"),
    (dict(channel="abc"), ValueError, r"field 2 \(serial\) is missing"),
    (dict(channel="*;NOSUCHAD;500"), CanInitializationError, "no adapter with serial NOSUCHAD"),
    (dict(channel="5;SIM00005;0;17;2;1;25"), ValueError, r"field 4 \(tseg1\)"),
    (dict(channel=""), ValueError, "open-parameter string"),
    (dict(), ValueError, "no channel: give the adapter as .*detect_available_configs"),
    (dict(channel="1;SIM00001;500", flags="x"), TypeError, "flags must be an integer"),
    (dict(channel="1;SIM00001;500", flags=1.7), TypeError, "flags must be an integer"),
    (dict(channel="1;SIM00001;500", flags=True), TypeError, "flags must be an integer"),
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


@pytest.mark.needs_driver
def test_opening_an_adapter_already_open_says_it_is_in_use(quiet_pair):
    with pytest.raises(CanInitializationError,
                       match="opening adapter SIM00002 failed: the adapter is in use by another "
                             "program"):
        open_bus(CHANNEL_B)


@pytest.mark.needs_driver
@pytest.mark.parametrize("channel", [
    "1;SIM00001;500", "5;SIM00005;499", "1;SIM00001;65536500", "abc", "", " ; ;", "1;SIM0001;500",
    "1;SIM00001", "1;SIM00001;0;14;5;4", "1;SIM00001;0;14;5;4;5", "1;SIM00001;0;0;5;4;5",
    "1;SIM00001;0;14;9;4;5", "1;SIM00001;0;14;5;5;5", "1;SIM00001;0;14;5;4;1025",
    "1;SIM00001;0;270;5;4;0", "1;SIM00001;x500", "1;SIM00001;-65036", "1;S\u00c9M0001;500",
    "1;" + "S" * 95, "1 ; SIM 00001 ; 5 0 0",
])
def test_the_plugin_refuses_an_open_string_as_the_driver_does(channel):
    # The plugin's own reading decides ValueError; it must agree with the driver's parser.
    from can_canal import library, open_string

    lib = library.CanalLibrary.load(DRIVER)
    handle, lines = lib.open_logged(channel.replace("SIM00001", "NOSUCHAD").encode(), 0)
    assert handle <= 0
    driver = [line.split("open string refused: ", 1)[1] for line in lines
              if "open string refused: " in line]
    expected = open_string.refusal(channel.replace("SIM00001", "NOSUCHAD"))
    assert (driver[0] if driver else None) == expected
