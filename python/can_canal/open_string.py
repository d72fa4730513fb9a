"""The open-parameter string from python-can's channel, bitrate and timing arguments.

canalusb's string is DEVICEID;SERIAL;KBITS or DEVICEID;SERIAL;0;TSEG1;TSEG2;SJW;PRESCALER
(explicit timing of the adapter's 50 MHz clock). bitrate= and timing= complete a string that
names only DEVICEID;SERIAL, or are checked against the timing a whole string names.
"""

import re
from typing import Any, List, NamedTuple, Optional

CLOCK_HZ = 50_000_000
MAX_BITRATE = 1_000_000


class Timing(NamedTuple):
    tseg1: int
    tseg2: int
    sjw: int
    prescaler: int

    @property
    def bitrate(self) -> float:
        quanta = self.prescaler * (1 + self.tseg1 + self.tseg2)
        return CLOCK_HZ / quanta if quanta else 0.0

    def fields(self) -> str:
        return f"0;{self.tseg1};{self.tseg2};{self.sjw};{self.prescaler}"


# The bit rates (kbit/s) the driver knows by name, with the timing each stands for.
TABLE = {
    kbits: Timing(14, 5, 4, CLOCK_HZ // (kbits * 1000 * 20))
    for kbits in (10, 20, 50, 100, 125, 250, 500)
}
TABLE[1000] = Timing(7, 2, 2, 5)
# The driver's limits of explicit timing.
LIMITS = {"tseg1": (1, 16), "tseg2": (1, 8), "sjw": (1, 4), "prescaler": (1, 1024)}


# A device id of "*" stands for the adapter's own (see detect.device_id_of); where nothing can
# tell it, the bus opens with 0 and, when the driver refuses that and logs the adapter's id,
# again with that id.
ANY_DEVICE_ID = "*"
_ID_REFUSAL = re.compile(r"the adapter's device id is (-?\d+), the open string asks for")


def names_any_device_id(channel: str) -> bool:
    tokens = _tokens(channel)
    return bool(tokens) and tokens[0] == ANY_DEVICE_ID


def serial_of(channel: str) -> str:
    """The serial field of an open string ("" when it has none)."""
    tokens = _tokens(channel)
    return tokens[1] if len(tokens) > 1 else ""


def with_device_id(channel: str, device_id: int) -> str:
    """The open string with its first field, "*", replaced by device_id."""
    return re.sub(r"^\s*\*", str(device_id), channel, count=1)


def reported_device_id(log_lines: List[str]) -> Optional[int]:
    """The adapter's device id, from the driver's log of an open refused for another id."""
    for line in log_lines:
        match = _ID_REFUSAL.search(line)
        if match:
            return int(match.group(1))
    return None


MAX_BYTES = 100
SERIAL_UNITS = 8
_WHITE_SPACE = re.compile(r"[ \t\n\v\f\r]")
# Fields 4 to 7: name, lowest and highest value, bits the driver keeps of the number.
_TIMING_FIELDS = (("tseg1", 1, 16, 8), ("tseg2", 1, 8, 8), ("sjw", 1, 4, 8),
                  ("prescaler", 0, 1024, 16))


def _driver_number(token: str, bits: int) -> int:
    """A field as canalusb's drivers read it: leading decimal digits (none reads as 0),
    clamped to 32 bits, then narrowed to its low bits."""
    match = re.match(r"[+-]?\d*", token)
    text = match.group() if match else ""
    value = int(text) if text.lstrip("+-") else 0
    value = max(-(1 << 31), min((1 << 31) - 1, value))
    return value & ((1 << bits) - 1)


def _printable(text: str) -> str:
    """Text as the driver's log shows it: printable ASCII as it is, other UTF-16 units as
    \\uXXXX."""
    units = text.encode("utf-16-le", "surrogatepass")
    shown = []
    for index in range(0, len(units), 2):
        unit = units[index] | units[index + 1] << 8
        shown.append(chr(unit) if 0x20 <= unit < 0x7F else f"\\u{unit:04X}")
    return "".join(shown)


def refusal(channel: str) -> Optional[str]:
    """Why canalusb's drivers would refuse the open string, in the words of their log, or
    None when they take it ("*" as device id included)."""
    if len(channel.encode("utf-8", "surrogatepass")) > MAX_BYTES:
        return f"longer than {MAX_BYTES} bytes"
    tokens = [t for t in _WHITE_SPACE.sub("", channel).split(";") if t]
    if not tokens:
        return "field 1 (device id) is missing"
    if len(tokens) < 2:
        return "field 2 (serial) is missing"
    serial_units = len(tokens[1].encode("utf-16-le", "surrogatepass")) // 2
    if serial_units != SERIAL_UNITS:
        return (f"field 2 (serial) '{_printable(tokens[1])}' is {serial_units} characters long, "
                f"not {SERIAL_UNITS}")
    if len(tokens) < 3:
        return "field 3 (bit rate) is missing"
    kbits = _driver_number(tokens[2], 16)
    if kbits:
        if kbits not in TABLE:
            rates = ", ".join(str(k) for k in TABLE)
            return (f"field 3 (bit rate) '{_printable(tokens[2])}' reads as {kbits} kbit/s, "
                    f"not one of {rates} (or 0 for explicit timing)")
        return None
    if len(tokens) < 3 + len(_TIMING_FIELDS):
        field = len(tokens) + 1
        return (f"field {field} ({_TIMING_FIELDS[field - 4][0]}) is missing: bit rate 0 needs "
                "TSEG1;TSEG2;SJW;PRESCALER")
    for field, (name, low, high, bits), token in zip(range(4, 8), _TIMING_FIELDS, tokens[3:]):
        value = _driver_number(token, bits)
        if not low <= value <= high:
            return (f"field {field} ({name}) '{_printable(token)}' reads as {value}, "
                    f"out of range {low} to {high}")
    return None


def _tokens(channel: str) -> List[str]:
    """The fields as the driver reads them: white space removed, empty fields skipped."""
    return [token for token in re.sub(r"\s", "", channel).split(";") if token]


def _number(token: str) -> Optional[int]:
    match = re.match(r"[+-]?\d+", token)
    return int(match.group()) if match else None


def named_timing(channel: str) -> Optional[Timing]:
    """The timing a whole open string names, or None when it names none the driver takes."""
    tokens = _tokens(channel)
    if len(tokens) < 3:
        return None
    kbits = _number(tokens[2])
    if kbits != 0:
        return TABLE.get(kbits)
    numbers = [_number(token) for token in tokens[3:7]]
    if len(numbers) < 4 or None in numbers:
        return None
    return Timing(*numbers)


def _from_bit_timing(timing: Any) -> Timing:
    """A can.BitTiming as the adapter's timing, or ValueError saying why it cannot be one."""

    def given(name: str) -> Optional[int]:
        try:
            return getattr(timing, name)
        except ValueError:
            return None

    f_clock = given("f_clock")
    if f_clock is not None and f_clock != CLOCK_HZ:
        raise ValueError(
            f"timing={timing!r}: the adapter's CAN clock is {CLOCK_HZ} Hz, not {f_clock} Hz"
        )
    if given("nof_samples") not in (None, 1):
        raise ValueError(f"timing={timing!r}: the adapter samples each bit once, not three times")
    tseg1, tseg2, sjw = given("tseg1"), given("tseg2"), given("sjw")
    if None in (tseg1, tseg2, sjw):
        raise ValueError(f"timing={timing!r} must give tseg1, tseg2 and sjw")
    prescaler = timing._brp  # as given; BitTiming.brp would round one derived from a bitrate
    requested = timing._bitrate
    if not prescaler:
        if not requested:
            raise ValueError(f"timing={timing!r} must give bitrate or brp")
        prescaler = CLOCK_HZ // (requested * (1 + tseg1 + tseg2)) or 1
    result = Timing(tseg1, tseg2, sjw, prescaler)
    for name, (low, high) in LIMITS.items():
        value = getattr(result, name)
        if not low <= value <= high:
            raise ValueError(f"timing={timing!r}: {name} {value} is outside {low} to {high}")
    if result.bitrate > MAX_BITRATE:
        raise ValueError(
            f"timing={timing!r} makes {result.bitrate:g} bit/s of the adapter's {CLOCK_HZ} Hz "
            f"clock; classic CAN runs at most {MAX_BITRATE} bit/s"
        )
    if requested and result.bitrate != requested:
        raise ValueError(
            f"timing={timing!r}: the adapter's {CLOCK_HZ} Hz clock cannot make {requested} bit/s "
            f"with {1 + tseg1 + tseg2} quanta per bit (prescaler {prescaler} gives "
            f"{result.bitrate:g} bit/s)"
        )
    return result


def build(channel: str, bitrate: Optional[int], timing: Any) -> str:
    """The open string for channel with bitrate= and timing= applied, or ValueError."""
    wanted = _from_bit_timing(timing) if timing is not None else None
    if bitrate is not None:
        bitrate = int(bitrate)
        if wanted is not None and wanted.bitrate != bitrate:
            raise ValueError(
                f"bitrate={bitrate} disagrees with timing={timing!r} ({wanted.bitrate:g} bit/s)"
            )
    tokens = _tokens(channel)
    if len(tokens) == 2:
        if wanted is not None:
            return f"{channel};{wanted.fields()}"
        if bitrate is None:
            return channel
        if bitrate % 1000 or bitrate // 1000 not in TABLE:
            raise ValueError(
                f"bitrate={bitrate} is not one of the driver's bit rates "
                f"({', '.join(str(k * 1000) for k in TABLE)}); give timing= for another"
            )
        return f"{channel};{bitrate // 1000}"
    if wanted is None and bitrate is None:
        return channel
    named = named_timing(channel)
    if named is None:
        raise ValueError(
            f"{channel!r} names no bit timing to check bitrate= or timing= against: give "
            "'DEVICEID;SERIAL' with them, or the whole open-parameter string alone"
        )
    if wanted is not None and wanted != named:
        raise ValueError(f"timing={timing!r} disagrees with the timing {channel!r} names")
    if bitrate is not None and named.bitrate != bitrate:
        raise ValueError(
            f"bitrate={bitrate} disagrees with {channel!r}, which names {named.bitrate:g} bit/s"
        )
    return channel
