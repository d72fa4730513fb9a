"""The far end of a bus for the logger and player tests, run as its own process.

    canal_peer.py send CHANNEL DRIVER FRAMES_JSON
    canal_peer.py receive CHANNEL DRIVER COUNT TIMEOUT_SECONDS

A frame is {"id": int, "extended": bool, "remote": bool, "dlc": int, "data": hex}. "receive"
prints "ready" once its bus is open, then the frames it received as one JSON line.
"""

import json
import sys
import time

import can


def to_message(frame: dict) -> can.Message:
    return can.Message(
        arbitration_id=frame["id"],
        is_extended_id=frame["extended"],
        is_remote_frame=frame["remote"],
        dlc=frame["dlc"],
        data=bytes.fromhex(frame["data"]),
    )


def to_frame(message: can.Message) -> dict:
    return {
        "id": message.arbitration_id,
        "extended": message.is_extended_id,
        "remote": message.is_remote_frame,
        "dlc": message.dlc,
        "data": bytes(message.data).hex(),
    }


def main(mode: str, channel: str, driver: str, *rest: str) -> None:
    with can.Bus(interface="canal", channel=channel, driver=driver) as bus:
        if mode == "send":
            for frame in json.loads(rest[0]):
                bus.send(to_message(frame), timeout=5)
            time.sleep(0.5)  # the bus carries the last frames before this adapter is closed
        else:
            count, deadline = int(rest[0]), time.monotonic() + float(rest[1])
            print("ready", flush=True)
            received = []
            while len(received) < count and time.monotonic() < deadline:
                message = bus.recv(timeout=0.1)
                if message is not None:
                    received.append(to_frame(message))
            print(json.dumps(received), flush=True)


if __name__ == "__main__":
    main(*sys.argv[1:])
