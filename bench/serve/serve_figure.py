#!/usr/bin/env python3
"""The cost of canaltool serve at the bus limit: two raw socketcand clients, one on each of
two simulated adapters that share a bus, each sends RATE frames/s to the other for SECONDS;
every frame must arrive, in order. The server's CPU time (all its threads: server loop,
receive threads, the driver and the simulated adapters) is read from /proc, per frame moved
and as a share of a core, and shown beside the driver's own figure from cpu.json.

    serve_figure.py --tool CANALTOOL [--rate 9009] [--seconds 10] [--idle-seconds 5]
                    [--results DIR]

Writes serve.json to the results folder and prints the figures. Exits 1 when the figure
could not be measured (the server did not start or nothing arrived); lost frames are a
missed goal, shown in the table.
"""
import argparse
import glob
import json
import os
import re
import socket
import subprocess
import sys
import threading
import time

TICK_S = 0.001
FRAME = re.compile(rb"< frame [0-9A-F]+ \d+\.\d+ ([0-9A-F]{8}) >")


def cpu_seconds(pid):
    """On-CPU time of every thread of the process, from the scheduler's own account (ns)."""
    total = 0
    for path in glob.glob(f"/proc/{pid}/task/*/schedstat"):
        try:
            with open(path, encoding="ascii") as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass  # a thread that ended meanwhile
    return total / 1e9


class Client:
    def __init__(self, port, bus):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        for command in (None, f"< open {bus} >", "< rawmode >"):
            if command:
                self.sock.sendall(command.encode())
            self.sock.recv(6)  # "< hi >", "< ok >", "< ok >"
        self.received = 0
        self.out_of_order = 0
        self.sent = 0

    def send_paced(self, rate, seconds, ident):
        start = time.monotonic()
        while True:
            elapsed = time.monotonic() - start
            if elapsed >= seconds:
                break
            due = int(elapsed * rate) - self.sent
            if due > 0:
                text = "".join(
                    f"< send {ident:X} 4 {n & 0xFF:x} {(n >> 8) & 0xFF:x} {(n >> 16) & 0xFF:x} "
                    f"{n >> 24:x} >" for n in range(self.sent, self.sent + due))
                self.sock.sendall(text.encode())
                self.sent += due
            # absolute ticks: a late one sends more, the rate stays
            time.sleep(max(0.0, TICK_S - (time.monotonic() - start - elapsed)))

    def receive(self, stop):
        self.sock.settimeout(0.2)
        buffer = b""
        while not stop.is_set():
            try:
                data = self.sock.recv(1 << 16)
            except socket.timeout:
                continue
            if not data:
                return
            buffer += data
            cut = buffer.rfind(b"\n") + 1
            for match in FRAME.finditer(buffer, 0, cut):
                if int.from_bytes(bytes.fromhex(match.group(1).decode()), "little") != self.received:
                    self.out_of_order += 1
                self.received += 1
            buffer = buffer[cut:]


def driver_figure(results):
    """The driver's own CPU per frame at the same rate, from bench_sim_figures' cpu.json."""
    try:
        with open(os.path.join(results, "cpu.json"), encoding="utf-8") as f:
            cpu = json.load(f)
        return cpu["usb_paced"]["cpu_us_per_frame"]
    except (OSError, KeyError, ValueError):
        return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--rate", type=float, default=9009)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--idle-seconds", type=float, default=5)
    parser.add_argument("--results", default="bench/results")
    args = parser.parse_args()

    env = dict(os.environ)
    for name in ("CANALUSB_SIM", "CANALUSB_SIM_BUS", "CANALUSB_DEBUG"):
        env.pop(name, None)
    server = subprocess.Popen(
        [args.tool, "serve", "--listen", "127.0.0.1:0", "--bus", "can0=1;SIM00001;1000",
         "--bus", "can1=2;SIM00002;1000"], env=env, stdout=subprocess.PIPE, text=True)
    match = re.search(r":(\d+)$", server.stdout.readline().strip())
    if not match:
        server.kill()
        print("serve did not start", file=sys.stderr)
        return 1
    port = int(match.group(1))
    try:
        clients = [Client(port, "can0"), Client(port, "can1")]
        time.sleep(0.5)
        idle_start = cpu_seconds(server.pid)
        time.sleep(args.idle_seconds)
        idle_percent = 100 * (cpu_seconds(server.pid) - idle_start) / args.idle_seconds

        stop = threading.Event()
        readers = [threading.Thread(target=c.receive, args=(stop,)) for c in clients]
        senders = [threading.Thread(target=c.send_paced, args=(args.rate, args.seconds, ident))
                   for c, ident in zip(clients, (0x100, 0x200))]
        for thread in readers:
            thread.start()
        cpu_start, wall_start = cpu_seconds(server.pid), time.monotonic()
        for thread in senders:
            thread.start()
        for thread in senders:
            thread.join()
        deadline = time.monotonic() + 5
        while (any(c.received < o.sent for c, o in zip(clients, reversed(clients)))
               and time.monotonic() < deadline):
            time.sleep(0.01)
        wall = time.monotonic() - wall_start
        cpu = cpu_seconds(server.pid) - cpu_start
        stop.set()
        for thread in readers:
            thread.join()
    finally:
        server.terminate()
        server.wait(timeout=10)

    sent = [c.sent for c in clients]
    received = [c.received for c in reversed(clients)]
    moved = sum(received)
    if moved == 0:
        print("no frame arrived through serve", file=sys.stderr)
        return 1
    lost = sum(sent) - moved
    result = {
        "figure": "serve", "rate_fps": args.rate, "seconds": args.seconds,
        "sent_each_way": sent, "received_each_way": received, "lost": lost,
        "out_of_order": sum(c.out_of_order for c in clients),
        "achieved_fps_each_way": [r / args.seconds for r in received],
        "cpu_percent": 100 * cpu / wall, "cpu_us_per_frame": 1e6 * cpu / moved,
        "idle_cpu_percent": idle_percent, "driver_cpu_us_per_frame": driver_figure(args.results),
    }
    os.makedirs(args.results, exist_ok=True)
    with open(os.path.join(args.results, "serve.json"), "w", encoding="utf-8") as f:
        json.dump(result, f, indent=2)

    ok = lost == 0 and result["out_of_order"] == 0
    driver = result["driver_cpu_us_per_frame"]
    rows = [
        ("serve, frames/s each way (goal 9,009, no loss)",
         " / ".join(f"{fps:,.0f}" for fps in result["achieved_fps_each_way"]) +
         f", lost {lost}, out of order {result['out_of_order']}", "yes" if ok else "MISSED"),
        ("  serve process CPU, % of a core", f"{result['cpu_percent']:.2f}", ""),
        ("  CPU per frame moved, us (server + driver + simulator)",
         f"{result['cpu_us_per_frame']:.2f}", ""),
        ("  the driver's own CPU per frame, us (cpu.json)",
         "n/a" if driver is None else f"{driver:.2f}", ""),
        ("  idle, two clients connected, % of a core", f"{idle_percent:.3f}", ""),
    ]
    for label, value, verdict in rows:
        print(f"{label:<58} {value:<40} {verdict}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
