"""What the serve tests read of a client connection and of the server process."""

import os
import socket
import threading
import time


def echo_after_half_close(sock, count, pause=0.0):
    """Sends count echo commands and a half-close from a thread of its own, reads what the
    server writes until it closes (pausing after each read, for a slow reader) and returns
    it."""
    def write():
        sock.sendall(b"< echo >" * count)
        sock.shutdown(socket.SHUT_WR)

    writer = threading.Thread(target=write, daemon=True)
    writer.start()
    data = bytearray()
    while True:
        chunk = sock.recv(1 << 16)
        if not chunk:
            break
        data += chunk
        if pause:
            time.sleep(pause)
    writer.join()
    return bytes(data)


def cpu_seconds(pid):
    """User and system time of every thread of the process."""
    with open("/proc/%d/stat" % pid, encoding="ascii") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def peak_memory_mib(pid):
    with open("/proc/%d/status" % pid, encoding="ascii") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0
