"""The driver binding: loading a CANAL driver library and opening with its log captured."""

import os
import subprocess
import sys

import pytest

from conftest import DRIVER

pytestmark = pytest.mark.needs_driver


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
