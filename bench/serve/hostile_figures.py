#!/usr/bin/env python3
"""canaltool serve against hostile clients: what each costs the server in memory and CPU, and
what the other clients see meanwhile. Every case starts a server of its own on the simulated
driver (two adapters on one simulated bus) and a loopback port.

    hostile_figures.py --tool CANALTOOL [--cases a,b,...] [--seconds 3] [--jobs 0,10000,max]
                       [--results DIR]

Cases:
  subscribe   one client subscribes to ever more ids for SECONDS: peak RSS, ids taken
  jobs        cyclic jobs in BCM mode (1000 s period, or --job-period-ms), 0, 10,000 and the
              most the server takes, over as many clients as that needs: the time to add
              them, the server's CPU and the echo round trip of another client
  idle        as many silent connections as the server takes: can a client connect later?
  descriptors the server with 32 descriptors and 40 clients: its CPU while they stay
  halfclose   1,000,000 echo commands read slowly, then a half-close: replies received
  remote      a raw client sends a remote frame: what another raw client receives

Writes hostile.json to the results folder (when given) and prints the figures.
"""
import argparse
import json
import os
import re
import resource
import socket
import statistics
import subprocess
import sys
import threading
import time

from serve_figure import cpu_seconds

ENV_SIM = "SIM00001:1,SIM00002:2"
BUSES = ["--bus", "can0=1;SIM00001;1000", "--bus", "can1=2;SIM00002;1000"]


def memory_mib(pid):
    """(current RSS, peak RSS) in MiB."""
    values = {}
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith(("VmRSS:", "VmHWM:")):
                values[line.split(":")[0]] = int(line.split()[1]) / 1024
    return values.get("VmRSS", 0.0), values.get("VmHWM", 0.0)


class Server:
    def __init__(self, tool, *args, nofile=None):
        env = dict(os.environ, CANALUSB_SIM=ENV_SIM)
        env.pop("CANALUSB_SIM_BUS", None)

        def limit():
            if nofile:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

        self.process = subprocess.Popen(
            [tool, "serve", "--listen", "127.0.0.1:0", *BUSES, *args], env=env,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True,
            preexec_fn=limit)
        line = self.process.stdout.readline()
        match = re.search(r":(\d+)$", line.strip())
        if not match:
            self.process.kill()
            raise SystemExit("serve did not start: " + line + self.process.stderr.read())
        self.port = int(match.group(1))
        self.pid = self.process.pid

    def stop(self):
        self.process.terminate()
        try:
            self.process.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.communicate()


def connect(port, timeout=10):
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def read_until(sock, text, buffer=b""):
    while text not in buffer:
        data = sock.recv(65536)
        if not data:
            raise ConnectionError("closed; had %r" % buffer[-200:])
        buffer += data
    end = buffer.index(text) + len(text)
    return buffer[:end], buffer[end:]


def opened(port, bus="can0", mode=None):
    sock = connect(port)
    _, rest = read_until(sock, b"< hi >")
    sock.sendall(b"< open %s >" % bus.encode())
    _, rest = read_until(sock, b"< ok >", rest)
    if mode:
        sock.sendall(b"< %s >" % mode.encode())
        _, rest = read_until(sock, b"< ok >", rest)
    return sock


class Drain(threading.Thread):
    """Reads a socket to its end, counting the error elements."""

    def __init__(self, sock):
        super().__init__(daemon=True)
        self.sock, self.errors, self.bytes = sock, 0, 0
        self.start()

    def run(self):
        tail = b""
        try:
            while True:
                data = self.sock.recv(1 << 16)
                if not data:
                    return
                self.bytes += len(data)
                text = tail + data
                self.errors += text.count(b"< error ")
                tail = text[-8:]
        except OSError:
            return


def echo_round_trips(port, count=200):
    """Milliseconds from an echo command to its reply, for a client of its own: median, max."""
    sock = opened(port, "can1")
    times, rest = [], b""
    for _ in range(count):
        started = time.perf_counter()
        sock.sendall(b"< echo >")
        _, rest = read_until(sock, b"< echo >", rest)
        times.append((time.perf_counter() - started) * 1000)
    sock.close()
    return statistics.median(times), max(times)


def case_subscribe(tool, seconds):
    server = Server(tool)
    try:
        sock = opened(server.port)
        drain = Drain(sock)
        sent, started = 0, time.monotonic()
        while time.monotonic() - started < seconds:
            batch = b"".join(b"< subscribe 0 0 %X >" % (0x800 + n) for n in range(sent, sent + 2000))
            sock.sendall(batch)
            sent += 2000
        time.sleep(0.5)
        rss, peak = memory_mib(server.pid)
        cpu0 = cpu_seconds(server.pid)
        time.sleep(1)
        idle = (cpu_seconds(server.pid) - cpu0) * 100
        sock.close()
        return {"sent": sent, "refused": drain.errors, "rss_mib": round(rss, 1),
                "peak_rss_mib": round(peak, 1), "idle_cpu_percent": round(idle, 1)}
    finally:
        server.stop()


def case_jobs(tool, counts, per_client, seconds, extra=(), period_ms=1000000):
    period_s, period_us = divmod(period_ms * 1000, 1000000)
    rows = []
    for count in counts:
        # the most jobs take more clients than one address may have by default
        server = Server(tool, *extra)
        try:
            started = time.monotonic()
            socks = []
            refused = 0
            ident = 0
            left = count
            while left > 0:
                sock = opened(server.port)
                n = min(left, per_client)
                body = b"".join(b"< add %d %d %X 1 11 >" % (period_s, period_us, 0x800 + ident + i)
                                for i in range(n))
                ident += n
                sock.sendall(body + b"< echo >")
                reply, _ = read_until(sock, b"< echo >")
                refused += reply.count(b"< error ")
                socks.append(sock)
                left -= n
                if reply.count(b"< error ") == n:
                    break  # the server takes no more
            added = time.monotonic() - started
            time.sleep(0.5)
            cpu0 = cpu_seconds(server.pid)
            time.sleep(seconds)
            idle = (cpu_seconds(server.pid) - cpu0) / seconds * 100
            median, worst = echo_round_trips(server.port)
            rss, peak = memory_mib(server.pid)
            rows.append({"jobs": ident - refused, "asked": count, "period_ms": period_ms, "add_seconds": round(added, 2),
                         "idle_cpu_percent": round(idle, 2), "echo_ms_median": round(median, 3),
                         "echo_ms_max": round(worst, 3), "peak_rss_mib": round(peak, 1)})
            for sock in socks:
                sock.close()
        finally:
            server.stop()
    return rows


def case_idle(tool, wait):
    server = Server(tool)
    try:
        silent = []
        for _ in range(200):
            try:
                sock = connect(server.port, timeout=2)
                reply = sock.recv(100)
            except OSError:
                break
            if b"error" in reply:
                sock.close()
                break
            silent.append(sock)
        time.sleep(wait)
        sock = connect(server.port)
        reply = sock.recv(100)
        later = "greeted" if reply.startswith(b"< hi >") else reply.decode(errors="replace").strip()
        return {"silent_connections_held": len(silent), "after_seconds": wait,
                "new_client": later}
    finally:
        server.stop()


def case_descriptors(tool, seconds):
    server = Server(tool, nofile=32)
    try:
        clients = []
        for _ in range(40):
            try:
                clients.append(connect(server.port, timeout=1))
            except OSError:
                break
        time.sleep(0.5)
        cpu0 = cpu_seconds(server.pid)
        time.sleep(seconds)
        cpu = (cpu_seconds(server.pid) - cpu0) / seconds * 100
        alive = server.process.poll() is None
        return {"clients": len(clients), "cpu_percent": round(cpu, 1), "server_alive": alive}
    finally:
        server.stop()


def case_halfclose(tool, count=1000000):
    server = Server(tool)
    try:
        sock = connect(server.port, timeout=60)

        def writer():
            sock.sendall(b"< echo >" * count)
            sock.shutdown(socket.SHUT_WR)

        thread = threading.Thread(target=writer, daemon=True)
        thread.start()
        time.sleep(0.5)
        data = bytearray()
        while True:
            chunk = sock.recv(1 << 16)
            if not chunk:
                break
            data += chunk
            time.sleep(0.001)  # a slow reader
        thread.join(10)
        return {"echo_sent": count, "echo_received": data.count(b"< echo >")}
    finally:
        server.stop()


def case_remote(tool):
    server = Server(tool)
    try:
        sender = opened(server.port, "can0", "rawmode")
        other = opened(server.port, "can0", "rawmode")
        sender.sendall(b"< sendrtr 123 4 >")
        other.settimeout(3)
        try:
            element, _ = read_until(other, b">")
            got = element.decode().strip()
        except OSError:
            got = "(nothing in 3 s)"
        return {"sent": "< sendrtr 123 4 >", "other_raw_client_got": re.sub(r"\d+\.\d{6}", "T", got)}
    finally:
        server.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--tool", required=True)
    parser.add_argument("--cases", default="subscribe,jobs,idle,descriptors,halfclose,remote")
    parser.add_argument("--seconds", type=float, default=3)
    parser.add_argument("--jobs", default="0,10000,65536")
    parser.add_argument("--jobs-per-client", type=int, default=4096)
    parser.add_argument("--job-period-ms", type=int, default=1000000,
                        help="the jobs' period (default 1000 s: idle jobs)")
    parser.add_argument("--idle-wait", type=float, default=12)
    parser.add_argument("--server-args", default="",
                        help="options for serve in the jobs case, such as --max-clients-per-address 64")
    parser.add_argument("--results")
    args = parser.parse_args()
    figures = {}
    for case in args.cases.split(","):
        if case == "subscribe":
            figures[case] = case_subscribe(args.tool, args.seconds)
        elif case == "jobs":
            counts = [int(n) for n in args.jobs.split(",")]
            figures[case] = case_jobs(args.tool, counts, args.jobs_per_client, args.seconds,
                                      args.server_args.split(), args.job_period_ms)
        elif case == "idle":
            figures[case] = case_idle(args.tool, args.idle_wait)
        elif case == "descriptors":
            figures[case] = case_descriptors(args.tool, args.seconds)
        elif case == "halfclose":
            figures[case] = case_halfclose(args.tool)
        elif case == "remote":
            figures[case] = case_remote(args.tool)
        else:
            raise SystemExit("unknown case " + case)
        print(case, json.dumps(figures[case], indent=1), flush=True)
    if args.results:
        os.makedirs(args.results, exist_ok=True)
        with open(os.path.join(args.results, "hostile.json"), "w", encoding="ascii") as f:
            json.dump(figures, f, indent=1)


if __name__ == "__main__":
    sys.exit(main())
