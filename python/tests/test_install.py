"""The installation as docs/python.md gives it for Debian 12, and where the driver is found.

A venv that sees the system's python-can, the package installed into it with pip (offline),
then python-can finding the interface through the installed entry point.
"""

import json
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

from conftest import ADAPTERS, CHANNEL_C, DRIVER, PACKAGE_ROOT

pytestmark = pytest.mark.needs_driver

OPEN_AND_DESCRIBE = (
    "import can, sys\n"
    "with can.Bus(interface='canal', channel=sys.argv[1], driver=sys.argv[2] or None) as bus:\n"
    "    print(type(bus).__module__, bus._lib.path)\n"
)


def clean_env(**extra):
    """The environment without the tests' own path to the package and its metadata."""
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME")}
    env.update(CANALUSB_SIM=ADAPTERS, PIP_NO_INPUT="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
    env.update(extra)
    return env


def run(args, **kwargs):
    done = subprocess.run(args, capture_output=True, text=True, timeout=300, **kwargs)
    assert done.returncode == 0, f"{args}:\n{done.stdout}\n{done.stderr}"
    return done.stdout


def test_venv_with_system_site_packages_and_pip_install(tmp_path):
    # A copy of the sources, so that the build writes nothing into the tree.
    source = tmp_path / "python"
    shutil.copytree(PACKAGE_ROOT, source, ignore=shutil.ignore_patterns("tests", "__pycache__"))
    venv = tmp_path / "venv"
    try:
        run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)],
            env=clean_env())
    except AssertionError as error:
        pytest.skip(f"this Python cannot make a venv with pip: {error}")
    python = str(venv / "bin" / "python")
    run([python, "-m", "pip", "install", "--no-build-isolation", str(source)],
        env=clean_env(), cwd=tmp_path)
    shutil.rmtree(source)  # the installed package stands on its own
    described = run([python, "-c", OPEN_AND_DESCRIBE, CHANNEL_C, DRIVER], env=clean_env(),
                    cwd=tmp_path)
    assert described.split()[0] == "can_canal.bus"
    assert str(venv) in run([python, "-c", "import can_canal; print(can_canal.__file__)"],
                            env=clean_env(), cwd=tmp_path)


@pytest.mark.parametrize("name, soname", [
    ("canalusb-sim", "libcanalusb-sim.so.1"),
    ("", "libcanalusb.so.1"),  # the default: the adapter's own driver
])
def test_drivers_known_by_name_are_found_by_the_loader_through_their_soname(tmp_path, name,
                                                                             soname):
    build_dir = pathlib.Path(DRIVER).resolve().parent
    if not (build_dir / soname).exists():
        pytest.skip(f"no {soname} beside {DRIVER}")
    # Only the versioned files, as a Debian package installs them into the multiarch directory.
    libdir = tmp_path / "lib"
    libdir.mkdir()
    for library in ("libcanalusb.so.1", "libcanalusb-sim.so.1"):
        (libdir / library).symlink_to((build_dir / library).resolve())
    script = (
        "import sys; sys.path.insert(0, sys.argv[2])\n"
        "from can_canal.library import CanalLibrary\n"
        "print(CanalLibrary.load(sys.argv[1] or None).path)\n"
    )
    path = run([sys.executable, "-c", script, name, str(PACKAGE_ROOT)],
               env=clean_env(LD_LIBRARY_PATH=str(libdir)), cwd=tmp_path).strip()
    assert path == str(libdir / soname)


def test_the_simulated_driver_by_name_opens_a_bus(tmp_path):
    libdir = pathlib.Path(DRIVER).resolve().parent
    env = clean_env(LD_LIBRARY_PATH=str(libdir), PYTHONPATH=os.environ.get("PYTHONPATH", ""))
    described = run([sys.executable, "-c", OPEN_AND_DESCRIBE.replace(
        "sys.argv[2] or None", "'canalusb-sim'"), CHANNEL_C], env=env, cwd=tmp_path)
    assert described.split()[1].startswith(str(libdir))


@pytest.mark.parametrize("sim_list, channels", [
    ("SIM00001:1,SIM00002:2,LONGSERIAL9:3,SIM00004:40000,SIM00005:32767",
     ["1;SIM00001;500", "2;SIM00002;500", "32767;SIM00005;500"]),
    ("", ["1;SIM00001;500", "2;SIM00002;500"]),  # the simulated driver's default set
    ("SIM00001:1,,SIM00002:2", []),  # malformed: the driver has no adapters then
])
def test_detect_available_configs_lists_the_simulated_adapters(tmp_path, sim_list, channels):
    libdir = pathlib.Path(DRIVER).resolve().parent
    script = (
        "import can, json\n"
        "configs = can.detect_available_configs('canal')\n"
        "opened = []\n"
        "for config in configs:\n"
        "    with can.Bus(**config) as bus:\n"
        "        opened.append(bus.channel_info)\n"
        "print(json.dumps([configs, opened]))\n"
    )
    env = clean_env(LD_LIBRARY_PATH=str(libdir), PYTHONPATH=os.environ.get("PYTHONPATH", ""),
                    CANALUSB_SIM=sim_list)
    configs, opened = json.loads(run([sys.executable, "-c", script], env=env, cwd=tmp_path))
    assert configs == [{"interface": "canal", "channel": channel, "driver": "canalusb-sim"}
                       for channel in channels]
    assert opened == channels
