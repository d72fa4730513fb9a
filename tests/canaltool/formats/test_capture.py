"""canaltool's captures, logs and replays, read and checked by programs nobody here wrote:
Wireshark's tshark reads the pcapng captures, can-utils' log tools the candump logs."""

import gzip
import os
import re
import shutil
import statistics
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from canaltool_harness import STEP_TIMEOUT, TOOL, ToolTestCase  # noqa: E402

NAME = "SIM00001"
SENDER = "2;SIM00002;500"

# tshark hands the data of some ids to heuristic protocols; these keep it plain data.
TSHARK_PLAIN_DATA = ["--disable-protocol", "autosar-nm", "--disable-protocol", "signal_pdu",
                     "--disable-protocol", "ipdum"]


def frame(ident, data=b"", extended=False, remote_length=None):
    """A frame as compared here: (id, extended, remote, length, data or None for remote)."""
    if remote_length is not None:
        return (ident, extended, True, remote_length, None)
    return (ident, extended, False, len(data), bytes(data))


# cansend syntax and the frame it is.
SENT = [
    ("123#DEADBEEF", frame(0x123, bytes.fromhex("DEADBEEF"))),
    ("7FF#", frame(0x7FF)),
    ("000#0102030405060708", frame(0, bytes(range(1, 9)))),
    ("1FFFFFFF#11", frame(0x1FFFFFFF, b"\x11", extended=True)),
    ("00000123#AABBCC", frame(0x123, b"\xaa\xbb\xcc", extended=True)),
    ("321#R3", frame(0x321, remote_length=3)),
    ("12345678#R", frame(0x12345678, extended=True, remote_length=0)),
    ("12345678#R8", frame(0x12345678, extended=True, remote_length=8)),
    ("080#FF", frame(0x080, b"\xff")),
]


def gen_counter_frames(count):
    """What `gen -I i -L i -D i` sends: id k, length k % 9, a little-endian counter."""
    return [frame(k, k.to_bytes(8, "little")[:k % 9]) for k in range(count)]


def tshark(path):
    """(epoch seconds, interface, frame) for each packet of a capture, as tshark reads it, and
    tshark's result."""
    result = subprocess.run(
        ["tshark", "-r", path, *TSHARK_PLAIN_DATA, "-T", "fields", "-E", "separator=/t",
         "-e", "frame.time_epoch", "-e", "frame.interface_name", "-e", "can.id",
         "-e", "can.flags.xtd", "-e", "can.flags.rtr", "-e", "can.len", "-e", "data.data"],
        capture_output=True, text=True, timeout=STEP_TIMEOUT)
    packets = []
    for line in result.stdout.splitlines():
        epoch, iface, ident, xtd, rtr, length, data = (line.split("\t") + [""] * 7)[:7]
        remote = rtr == "1"
        packets.append((float(epoch), iface, (int(ident), xtd == "1", remote, int(length),
                                              None if remote else bytes.fromhex(data))))
    return packets, result


def frames_of(packets):
    return [packet[2] for packet in packets]


LOG_LINE = re.compile(r"^\((\d{10})\.(\d{6})\) (\S+) ([0-9A-F]{3}|[0-9A-F]{8})#(R\d?|[0-9A-F]*)"
                      r"(?P<direction> [RT])?$")


def log_frames(text, direction=False):
    """(epoch seconds, interface, frame) of each line of a candump log, checked to be exactly
    candump -l's layout; with direction, followed by the R/T flag newer can-utils add."""
    entries = []
    for line in text.splitlines():
        match = LOG_LINE.match(line)
        if match is not None and (match.group("direction") is not None) != direction:
            match = None
        if match is None:
            raise AssertionError("not a candump log line: " + repr(line))
        seconds, micros, iface, ident, rest, _ = match.groups()
        extended = len(ident) == 8
        if rest.startswith("R"):
            parsed = frame(int(ident, 16), extended=extended, remote_length=int(rest[1:] or 0))
        else:
            parsed = frame(int(ident, 16), bytes.fromhex(rest), extended=extended)
        entries.append((int(seconds) + int(micros) / 1e6, iface, parsed))
    return entries


@unittest.skipUnless(shutil.which("tshark") and shutil.which("log2asc"),
                     "needs tshark and can-utils (scripts/install-deps.sh)")
class CaptureTestCase(ToolTestCase):
    def path(self, name):
        return os.path.join(self.runtime_dir, name)

    def send(self, *frames):
        self.assert_ok(self.run_tool("--params", SENDER, "send", *frames))

    def record(self, count, *args, sender):
        """Runs a dump with args until count frames arrived from sender()."""
        dump = self.start_dump("-n", str(count), *args)
        sender()
        code, out = dump.finish()
        self.assertEqual(code, 0)
        return out

    def assert_plausible_times(self, times):
        self.assertEqual(times, sorted(times), "times never run backwards")
        self.assertLess(abs(times[0] - time.time()), 600, "host time, in seconds of the epoch")


class PcapngCaptureTest(CaptureTestCase):
    """dump -w: pcapng that tshark reads frame for frame."""

    def test_tshark_reads_what_was_sent_in_order(self):
        capture, log = self.path("sent.pcapng"), self.path("sent.log")
        generated = gen_counter_frames(300)
        out = self.record(len(SENT) + len(generated), "-w", capture, "-l", log, sender=lambda: (
            self.send(*[text for text, _ in SENT]),
            self.assert_ok(self.run_tool("--params", SENDER, "gen", "-n", "300", "-g", "0",
                                         "-I", "i", "-L", "i", "-D", "i"))))
        self.assertEqual(out, "", "what is recorded to files is not printed")
        packets, result = tshark(capture)
        self.assertEqual(result.returncode, 0, result.stderr)
        expected = [f for _, f in SENT] + generated
        self.assertEqual(frames_of(packets), expected)
        self.assertEqual({p[1] for p in packets}, {NAME}, "the interface is named by serial")
        self.assert_plausible_times([p[0] for p in packets])
        # The log written beside it holds the same frames at the same microseconds.
        with open(log) as text:
            logged = log_frames(text.read())
        self.assertEqual([(round(t, 6), i, f) for t, i, f in logged],
                         [(round(t, 6), i, f) for t, i, f in packets])

    def test_one_interface_per_channel(self):
        self.env["CANALUSB_SIM"] = "SIM00001:1,SIM00002:2,SIM00003:3"
        capture = self.path("two.pcapng")
        sent = [frame(0x123, b"\x01"), frame(0x1ABCDEF0, extended=True, remote_length=2)]
        self.record(4, "-c", "1;SIM00001;500", "-c", "3;SIM00003;500", "-w", capture,
                    sender=lambda: self.send("123#01", "1ABCDEF0#R2"))
        result = subprocess.run(["capinfos", "-I", capture], capture_output=True, text=True,
                                timeout=STEP_TIMEOUT)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(re.findall(r"Name = (\S+)", result.stdout), ["SIM00001", "SIM00003"])
        self.assertEqual(len(re.findall(r"Encapsulation = SocketCAN \(", result.stdout)), 2)
        self.assertEqual(len(re.findall(r"Time precision = microseconds", result.stdout)), 2)
        packets, _ = tshark(capture)
        for name in ("SIM00001", "SIM00003"):
            self.assertEqual([p[2] for p in packets if p[1] == name], sent, name)
        self.assert_plausible_times([p[0] for p in packets if p[1] == "SIM00001"])

    def test_a_capture_cut_by_kill_reads_up_to_its_last_whole_frame(self):
        capture = self.path("cut.pcapng")
        dump = self.start_dump("-w", capture)
        gen = subprocess.Popen(
            [TOOL, "--params", SENDER, "gen", "-g", "1", "-I", "i", "-L", "8", "-D", "i"],
            env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + STEP_TIMEOUT
            # The headers take 92 bytes and a frame's block 48; wait for 60 flushed frames.
            while os.path.getsize(capture) < 92 + 48 * 60 and time.monotonic() < deadline:
                time.sleep(0.02)
            dump.process.kill()  # SIGKILL: no chance to finish the file
            dump.process.communicate()
        finally:
            gen.kill()
            gen.communicate()
        packets, result = tshark(capture)
        self.assertGreaterEqual(len(packets), 60)
        ids = [f[0] for f in frames_of(packets)]
        self.assertEqual(ids, list(range(len(ids))), "every frame up to the cut, in order")
        # Cut inside the last block, as a crash during a write leaves it.
        with open(capture, "r+b") as file:
            file.truncate(os.path.getsize(capture) - 20)
        cut_packets, _ = tshark(capture)
        self.assertEqual(frames_of(cut_packets), frames_of(packets)[:-1])

    def test_capture_to_stdout(self):
        dump = self.start_dump("-n", "2", "-w", "-", text=False)
        self.send("123#01", "00000456#R2")
        code, out = dump.finish()
        self.assertEqual(code, 0)
        capture = self.path("stdout.pcapng")
        with open(capture, "wb") as file:
            file.write(out)
        packets, _ = tshark(capture)
        self.assertEqual(frames_of(packets),
                         [frame(0x123, b"\x01"), frame(0x456, extended=True, remote_length=2)])


class CandumpLogTest(CaptureTestCase):
    """dump -l: candump's log format, read by can-utils' log tools."""

    def test_log2asc_reads_the_log(self):
        log = self.path("frames.log")
        self.record(len(SENT), "-l", log, sender=lambda: self.send(*[t for t, _ in SENT]))
        with open(log) as text:
            logged = log_frames(text.read())
        self.assertEqual([f for _, _, f in logged], [f for _, f in SENT])
        self.assert_plausible_times([t for t, _, _ in logged])
        result = subprocess.run(["log2asc", "-I", log, NAME], capture_output=True, text=True,
                                timeout=STEP_TIMEOUT)
        self.assertEqual(result.returncode, 0, result.stderr)
        rows = [line.split() for line in result.stdout.splitlines()
                if re.match(r"^\s+\d+\.\d+ 1 ", line)]
        expected = []
        for ident, extended, remote, length, data in [f for _, f in SENT]:
            row = [f"{ident:X}" + ("x" if extended else ""), "Rx", "r" if remote else "d",
                   str(length)]
            expected.append(row + ([] if remote else [f"{b:02X}" for b in data]))
        self.assertEqual([row[2:] for row in rows], expected)

    def test_log_to_stdout(self):
        for option in ("-l", "-L"):
            with self.subTest(option=option):
                out = self.record(2, option, sender=lambda: self.send("123#0102", "1ABCDEF0#R"))
                self.assertEqual([(i, f) for _, i, f in log_frames(out)],
                                 [(NAME, frame(0x123, b"\x01\x02")),
                                  (NAME, frame(0x1ABCDEF0, extended=True, remote_length=0))])


class PlayTest(CaptureTestCase):
    """play sends recordings back; a recording of the replay equals the original."""

    def replay(self, recording, *play_args, count, warning=None):
        """Plays recording from SIM00002 while a dump records it on SIM00001."""
        replayed = self.path("replay.pcapng")

        def play():
            result = self.run_tool("--params", SENDER, "play", *play_args, recording)
            if warning is None:
                self.assert_ok(result)
            else:
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(warning, result.stderr)
        self.record(count, "-w", replayed, sender=play)
        packets, result = tshark(replayed)
        self.assertEqual(result.returncode, 0, result.stderr)
        return packets

    def gaps(self, packets):
        return [later[0] - earlier[0] for earlier, later in zip(packets, packets[1:])]

    def record_original(self):
        """Frames another process generated 25 ms apart, recorded in both formats."""
        capture, log = self.path("original.pcapng"), self.path("original.log")
        count = 12
        self.record(count, "-w", capture, "-l", log, sender=lambda: self.assert_ok(self.run_tool(
            "--params", SENDER, "gen", "-n", str(count), "-g", "25", "-I", "i", "-L", "i",
            "-D", "i")))
        packets, _ = tshark(capture)
        return capture, log, packets

    def assert_spacing(self, packets, expected_gaps):
        # Each frame at its recorded offset, within the timer's resolution, after aligning the
        # two timelines on their median difference. A loaded machine (a sanitizer build among
        # parallel tests) may wake the player late now and then; the frames after a late one
        # keep their schedule, so a few frames may be off by a wake-up, none by more, and most
        # not at all: a player that loses the schedule is off at most frames, or by far more.
        # Frames due at the same moment share its wake-up, so the late ones are counted by the
        # moments they were due at.
        self.assertEqual(len(packets) - 1, len(expected_gaps))
        expected = [0.0]
        for gap in expected_gaps:
            expected.append(expected[-1] + gap)
        offsets = [p[0] - packets[0][0] for p in packets]
        shift = statistics.median(o - e for o, e in zip(offsets, expected))
        errors = [abs(o - e - shift) for o, e in zip(offsets, expected)]
        off = [i for i, error in enumerate(errors) if error > 0.008]
        detail = f"frames {off} off schedule: {offsets} != {expected}"
        moments = sorted({round(e, 6) for e in expected})
        late_moments = {round(expected[i], 6) for i in off}
        self.assertLessEqual(len(late_moments), len(moments) // 4, detail)
        self.assertLess(max(errors), 0.030, detail)

    def test_replay_equals_the_original_frames_and_spacing(self):
        capture, log, original = self.record_original()
        for recording in (capture, log):
            with self.subTest(recording=os.path.basename(recording)):
                replayed = self.replay(recording, count=len(original))
                self.assertEqual(frames_of(replayed), frames_of(original))
                self.assert_spacing(replayed, self.gaps(original))

    def test_uneven_spacing_is_kept(self):
        gaps_ms = [10, 60, 0, 30, 5, 45]
        log = self.path("uneven.log")
        with open(log, "w") as file:
            stamp = 1_700_000_000_000_000
            for index, gap in enumerate([0] + gaps_ms):
                stamp += gap * 1000
                file.write(f"({stamp // 10**6}.{stamp % 10**6:06d}) can0 {index:03X}#{index:02X}\n")
        replayed = self.replay(log, count=len(gaps_ms) + 1)
        self.assertEqual(frames_of(replayed), [frame(i, bytes([i])) for i in range(len(gaps_ms) + 1)])
        self.assert_spacing(replayed, [gap / 1000 for gap in gaps_ms])

    def test_speed_and_ignored_timing(self):
        capture, _, original = self.record_original()
        span = original[-1][0] - original[0][0]
        replayed = self.replay(capture, "--speed", "2", count=len(original))
        self.assertEqual(frames_of(replayed), frames_of(original))
        self.assertAlmostEqual(replayed[-1][0] - replayed[0][0], span / 2, delta=0.03)
        replayed = self.replay(capture, "-I", count=len(original))
        self.assertEqual(frames_of(replayed), frames_of(original))
        self.assertLess(replayed[-1][0] - replayed[0][0], span / 2)

    def test_loop_plays_the_file_again(self):
        log = self.path("two.log")
        with open(log, "w") as file:
            file.write("(1700000000.000000) can0 123#01\n(1700000000.010000) can0 124#02\n")
        replayed = self.replay(log, "--loop", "3", count=6)
        self.assertEqual([f[0] for f in frames_of(replayed)], [0x123, 0x124] * 3)

    def test_map_sends_each_interface_to_its_channel(self):
        # Three adapters: SIM00001 records, SIM00002 and SIM00003 replay an interface each.
        self.env["CANALUSB_SIM"] = "SIM00001:1,SIM00002:2,SIM00003:3"
        log = self.path("three.log")
        with open(log, "w") as file:
            file.write("# a comment, skipped as canplayer skips it\n"
                       "(1700000000.000000) vcan0 100#01\n"
                       "(1700000000.001000) vcan1 200#02 T\n"
                       "(1700000000.002000) other 300#03\n"
                       "(1700000000.003000) vcan0 101#04\n")
        replayed = self.replay(log, "--map", "vcan0=2;SIM00002;500", "--map",
                               "vcan1=3;SIM00003;500", count=3)
        ids = [f[0] for f in frames_of(replayed)]
        # Two adapters send on their own, so only each one's own order is kept on the bus.
        self.assertEqual(sorted(ids), [0x100, 0x101, 0x200])
        self.assertLess(ids.index(0x100), ids.index(0x101))

    def test_a_cut_capture_plays_up_to_its_last_whole_frame(self):
        capture, _, original = self.record_original()
        with open(capture, "r+b") as file:
            file.truncate(os.path.getsize(capture) - 20)
        replayed = self.replay(capture, "-I", count=len(original) - 1, warning="cut short")
        self.assertEqual(frames_of(replayed), frames_of(original)[:-1])

    def test_can_utils_converted_logs_round_trip(self):
        # Our log through can-utils' log2asc and back through asc2log, then replayed.
        _, log, original = self.record_original()
        asc, back = self.path("original.asc"), self.path("back.log")
        for command in (["log2asc", "-I", log, "-O", asc, NAME], ["asc2log", "-I", asc, "-O", back]):
            result = subprocess.run(command, capture_output=True, text=True, timeout=STEP_TIMEOUT)
            self.assertEqual(result.returncode, 0, result.stderr)
        with open(back) as text:
            converted = log_frames(text.read(), direction=True)
        self.assertEqual([f for _, _, f in converted], frames_of(original))
        replayed = self.replay(back, count=len(original))
        self.assertEqual(frames_of(replayed), frames_of(original))

    def test_tshark_rewritten_capture_plays(self):
        # The capture as Wireshark's own writer writes it.
        capture, _, original = self.record_original()
        rewritten = self.path("rewritten.pcapng")
        result = subprocess.run(["tshark", "-r", capture, "-w", rewritten],
                                capture_output=True, text=True, timeout=STEP_TIMEOUT)
        self.assertEqual(result.returncode, 0, result.stderr)
        replayed = self.replay(rewritten, count=len(original))
        self.assertEqual(frames_of(replayed), frames_of(original))

    def test_classic_pcap_plays(self):
        # The capture rewritten as classic libpcap by Wireshark's editcap, in both resolutions.
        capture, _, original = self.record_original()
        for kind in ("pcap", "nsecpcap"):
            with self.subTest(kind=kind):
                converted = self.path("original." + kind)
                result = subprocess.run(["editcap", "-F", kind, capture, converted],
                                        capture_output=True, text=True, timeout=STEP_TIMEOUT)
                self.assertEqual(result.returncode, 0, result.stderr)
                replayed = self.replay(converted, count=len(original))
                self.assertEqual(frames_of(replayed), frames_of(original))
                # The times as recorded: the span is kept (each one is checked in the units).
                self.assertAlmostEqual(replayed[-1][0] - replayed[0][0],
                                       original[-1][0] - original[0][0], delta=0.05)

    def test_pauses_beyond_the_bound_are_shortened(self):
        # Ten thousand centuries between two frames, and a stamp behind the one ahead of it.
        log = self.path("pauses.log")
        with open(log, "w") as file:
            file.write("(0000000001.000000) can0 100#01\n(999999999999.000000) can0 101#02\n"
                       "(0000000002.000000) can0 102#03\n")
        started = time.monotonic()
        replayed = self.replay(log, "--max-gap", "1", count=3, warning="shortened")
        self.assertEqual([f[0] for f in frames_of(replayed)], [0x100, 0x101, 0x102])
        self.assertAlmostEqual(replayed[1][0] - replayed[0][0], 1, delta=0.3)
        self.assertLess(replayed[2][0] - replayed[1][0], 0.1)
        self.assertLess(time.monotonic() - started, STEP_TIMEOUT)


class BadInputTest(CaptureTestCase):
    """Bad recordings, options and output paths: one line that says what is wrong."""

    def test_bad_recordings(self):
        cases = [
            ("(1700000000.000000) can0 123#01\n(1700000000.1) can0 12#01\n", "line 2"),
            ("(17000x0000.000000) can0 123#01\n", "timestamp"),
            ("(1700000000.000000) can0\n", "expected"),
            ("(1700000000.000000) can0 123##1122\n", "CAN FD"),
            ("\x0a\x0d\x0d\x0a\x1c\x00\x00\x00garbage garbage garbage", "byte-order"),
        ]
        for content, fragment in cases:
            with self.subTest(content=content):
                path = self.path("bad")
                with open(path, "w", encoding="latin-1") as file:
                    file.write(content)
                result = self.run_tool("--params", SENDER, "play", "-I", path)
                self.assertEqual(result.returncode, 1)
                self.assertIn(fragment, result.stderr)
        result = self.run_tool("play", self.path("missing.log"))
        self.assertEqual(result.returncode, 1)
        self.assertIn("cannot open", result.stderr)

    def test_files_that_are_no_recordings(self):
        header_only = struct.pack("<IIIHHqI", 0x0A0D0D0A, 28, 0x1A2B3C4D, 1, 0, -1, 28)
        cases = [
            ("/dev/null", None, "is empty"),
            (self.runtime_dir, None, "Is a directory"),
            ("log.gz", gzip.compress(b"(1700000000.000000) can0 123#01\n"),
             "not a capture or log canaltool can read (it looks like gzip-compressed data)"),
            ("notes.txt", b"no frames here\n", "not a capture or log canaltool can read"),
            ("headers.pcapng", header_only, "holds no CAN frames"),
            ("escape.log", b"(1700000000.000000) can0 123#\x1b[2J\n", "123#\\x1b[2J"),
        ]
        for name, content, fragment in cases:
            with self.subTest(name=name):
                path = name if content is None else self.path(name)
                if content is not None:
                    with open(path, "wb") as file:
                        file.write(content)
                result = self.run_tool("--params", SENDER, "play", "-I", path)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(fragment, result.stderr)
                self.assertNotIn("\x1b", result.stderr, "no control character reaches stderr")

    def test_speeds_out_of_range_are_refused(self):
        for speed in ("1e-300", "0.0009", "1e7", "nan", "-1"):
            with self.subTest(speed=speed):
                result = self.run_tool("play", "--speed", speed, "f")
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn("--speed", result.stderr)

    def test_capture_and_log_cannot_share_a_file(self):
        existing, link, new = self.path("existing"), self.path("link"), self.path("new")
        with open(existing, "w") as file:
            file.write("keep")
        os.symlink(existing, link)
        for args, code in ((["-w", existing, "-l", link], 2), (["-l", existing, "-w", existing], 2),
                           (["-w", new, "--log-file", new], 1)):
            with self.subTest(args=args):
                result = self.run_tool("dump", *args)
                self.assertEqual(result.returncode, code, result.stderr)
                self.assertIn("cannot go to one file", result.stderr)
        with open(existing) as file:
            self.assertEqual(file.read(), "keep", "a refused dump leaves the file as it was")
        # stdout named through /dev/fd and /proc.
        for alias in ("/dev/fd/1", "/dev/stdout", "/proc/self/fd/1"):
            with self.subTest(alias=alias), open(existing, "w") as out:
                result = subprocess.run([TOOL, "dump", "-w", "-", "-l", alias], env=self.env,
                                        stdout=out, stderr=subprocess.PIPE, text=True,
                                        stdin=subprocess.DEVNULL, timeout=STEP_TIMEOUT)
                self.assertEqual(result.returncode, 2, result.stderr)

    def test_dash_is_stdout_for_the_log_too(self):
        out = self.record(1, "-l", "-", sender=lambda: self.send("123#01"))
        self.assertEqual([(i, f) for _, i, f in log_frames(out)], [(NAME, frame(0x123, b"\x01"))])

    def test_files_that_cannot_be_made(self):
        missing = self.path("no/such/dir/file")
        for args in (["dump", "-w", missing], ["dump", "-l", missing]):
            with self.subTest(args=args):
                result = self.run_tool(*args)
                self.assertEqual(result.returncode, 1)
                self.assertIn("cannot create " + missing, result.stderr)

    def test_bad_options(self):
        for args in (["play"], ["play", "--speed", "0", "f"], ["play", "--speed", "x", "f"],
                     ["play", "--loop", "0", "f"], ["play", "--map", "novalue", "f"],
                     ["play", "a", "b"], ["dump", "-w", "-", "-l"]):
            with self.subTest(args=args):
                result = self.run_tool(*args)
                self.assertEqual(result.returncode, 2, result.stderr)


if __name__ == "__main__":
    unittest.main()
