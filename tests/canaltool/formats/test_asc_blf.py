"""ASC and BLF logs both ways, checked by python-can's own readers and writers (Debian's
python3-can): they read what dump writes, and play sends what they write, frame for frame."""

import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from canaltool_harness import ToolTestCase  # noqa: E402
from test_capture import SENDER, SENT, frame, log_frames  # noqa: E402

import can  # noqa: E402

THREE_ADAPTERS = "SIM00001:1,SIM00002:2,SIM00003:3"


def message_frame(message):
    """A python-can message as test_capture compares frames, and its channel."""
    if message.is_remote_frame:
        parsed = frame(message.arbitration_id, extended=message.is_extended_id,
                       remote_length=message.dlc)
    else:
        parsed = frame(message.arbitration_id, bytes(message.data),
                       extended=message.is_extended_id)
        assert message.dlc == len(message.data)
    return parsed, message.channel


class AscBlfTest(ToolTestCase):
    def setUp(self):
        super().setUp()
        self.env["CANALUSB_SIM"] = THREE_ADAPTERS

    def path(self, name):
        return os.path.join(self.runtime_dir, name)

    def test_python_can_reads_what_dump_writes(self):
        asc, blf, log = self.path("both.asc"), self.path("both.blf"), self.path("both.log")
        dump = self.start_dump("-n", str(2 * len(SENT)), "-c", "1;SIM00001;500", "-c",
                               "3;SIM00003;500", "-a", asc, "-b", blf, "-l", log)
        self.assertEqual(self.run_tool("--params", SENDER, "send",
                                       *[text for text, _ in SENT]).returncode, 0)
        self.assertEqual(dump.finish()[0], 0)
        with open(log) as text:
            # The log names each frame's adapter; ASC and BLF number the channels from 1,
            # which python-can counts from 0.
            expected = [(round(t, 6), f, ["SIM00001", "SIM00003"].index(i))
                        for t, i, f in log_frames(text.read())]
        self.assertEqual(sorted(f for _, f, c in expected if c == 0),
                         sorted(f for _, f in SENT), "every frame on each channel")
        readers = {
            "ASC": (can.ASCReader(asc, relative_timestamp=False), 6),  # microseconds
            "BLF": (can.BLFReader(blf), 6),  # nanoseconds, from microsecond host times
        }
        for name, (reader, digits) in readers.items():
            with self.subTest(format=name):
                got = [(round(m.timestamp, digits),) + message_frame(m) for m in reader]
                self.assertEqual(got, expected)
        with open(asc) as text:
            self.assertTrue(text.read().endswith("End TriggerBlock\n"))

    def write_with_python_can(self, writer, messages):
        for message in messages:
            writer.on_message_received(message)
        writer.stop()

    def test_play_sends_what_python_can_writes(self):
        start = time.time()
        messages = []
        for index, (_, (ident, extended, remote, length, data)) in enumerate(SENT):
            messages.append(can.Message(
                timestamp=start + 0.02 * index, arbitration_id=ident, is_extended_id=extended,
                is_remote_frame=remote, dlc=length, data=None if remote else data,
                channel=index % 2))
        asc, blf = self.path("python.asc"), self.path("python.blf")
        self.write_with_python_can(can.ASCWriter(asc), messages)
        self.write_with_python_can(can.BLFWriter(blf), messages)  # deflated containers
        for recording in (asc, blf):
            for mapping in ([], ["--map", "2=2;SIM00002;500"]):
                with self.subTest(recording=os.path.basename(recording), mapping=mapping):
                    # With the map only python-can's channel 1 (the file's channel 2) is sent.
                    expected = [message_frame(m)[0] for m in messages
                                if not mapping or m.channel == 1]
                    replayed = self.path("replayed.log")
                    dump = self.start_dump("-n", str(len(expected)), "-l", replayed)
                    result = self.run_tool("--params", SENDER, "play", *mapping, recording)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(dump.finish()[0], 0)
                    with open(replayed) as text:
                        entries = log_frames(text.read())
                    self.assertEqual([f for _, _, f in entries], expected)
                    span = entries[-1][0] - entries[0][0]
                    step = 0.04 if mapping else 0.02
                    self.assertAlmostEqual(span, step * (len(expected) - 1), delta=0.05)


if __name__ == "__main__":
    unittest.main()
