#!/usr/bin/python3
"""bench/run soak [seconds]: load over time on one tarvex-webhost.

50 browser clients, each with a workspace view and three terminal tabs open
(200 WebSocket connections); one tab of each runs an SSH session on a
loopback sshd (50 sessions) in which the client types a command about once a
second and reads its output, while the other tabs and the workspace view ping.
For the whole run (600 s unless given) the server's resident memory and open
descriptors are sampled every 10 s. Each command prints a known number of
known lines, so every byte the shells wrote is accounted for.

Prints the samples, the server's CPU time, then the last line
`soak: rss <MiB> at 1 min, <MiB> at end, growth <percent>%, fds <n> -> <n>, lost bytes <n>`.
Goal: growth within 5 %, no error frames, no lost bytes.
Sizes can be made smaller for a trial: SOAK_CLIENTS (50), SOAK_SAMPLE (10 s);
a run shorter than two minutes compares with its middle sample instead.
"""
import base64
import os
import socket
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "bench"))
sys.path.insert(0, str(ROOT / "tests" / "support"))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from cloud_standin import CloudStandin  # noqa: E402
from sshd_harness import SshdServer  # noqa: E402
from terminal import Host, build  # noqa: E402
from terminal_support import BrowserClient, credentials_for, send, session_record, type_text  # noqa: E402

LINE = b"0123456789abcdef"
LINES = 400  # per command: 400 lines of 18 bytes on the terminal (CR LF)
RED = b"\x1b[31m"
MIB = 1024.0 * 1024.0


class Totals:
    def __init__(self):
        self.lock = threading.Lock()
        self.expected = 0
        self.seen = 0
        self.commands = 0
        self.error_frames = 0
        self.failures = []

    def add(self, expected, seen, errors):
        with self.lock:
            self.expected += expected
            self.seen += seen
            self.commands += 1
            self.error_frames += errors


def typing_tab(tab, key, stop, totals):
    """Types a command, reads until its end marker, counts its lines; again
    until told to stop."""
    n = 0
    try:
        while not stop.is_set():
            n += 1
            marker = ("E%s%d" % (key, n)).encode()
            type_text(tab, key, "yes %s | head -n %d; echo %s-$((%d+0))\n" % (LINE.decode(), LINES, marker.decode(), n))
            end = b"%s-%d" % (marker, n)
            data = bytearray()
            tab.settimeout(120)
            while end not in data:
                data += base64.b64decode(tab.recv())
            seen = data.count(LINE + b"\r\n")
            totals.add(LINES * (len(LINE) + 2), seen * (len(LINE) + 2), data.count(RED))
            stop.wait(1.0)
    except Exception as e:  # a failed stream is a result, not a crash
        with totals.lock:
            totals.failures.append("%s: %r" % (key, e))


def pinging(ws, key, stop, totals):
    try:
        ws.settimeout(0.2)
        while not stop.is_set():
            send(ws, "ping", key)
            try:
                while True:
                    frame = base64.b64decode(ws.recv())
                    if RED in frame:
                        with totals.lock:
                            totals.error_frames += 1
            except Exception as e:
                if "timed out" not in str(e):
                    raise
            stop.wait(5.0)
    except Exception as e:
        with totals.lock:
            totals.failures.append("%s: %r" % (key, e))


def connected_from(source, port):
    """A TCP connection to the server from a given loopback address: the
    server allows each address 64 WebSocket connections."""
    sock = socket.socket()
    sock.bind((source, 0))
    sock.connect(("127.0.0.1", port))
    return sock


def sample(host):
    rss = 0
    for line in open("/proc/%d/status" % host.popen.pid):
        if line.startswith("VmRSS:"):
            rss = int(line.split()[1])
    return rss / 1024.0, len(os.listdir("/proc/%d/fd" % host.popen.pid))


def main():
    seconds = int(sys.argv[1]) if len(sys.argv) > 1 else 600
    clients = int(os.environ.get("SOAK_CLIENTS", "50"))
    every = float(os.environ.get("SOAK_SAMPLE", "10"))
    build()
    totals = Totals()
    stop = threading.Event()
    threads = []
    sockets = []
    with tempfile.TemporaryDirectory() as tmp, CloudStandin() as cloud:
        sshd = SshdServer()
        host = Host(cloud, Path(tmp))
        try:
            for c in range(clients):
                client = BrowserClient(host, cloud, session_record(sshd), credentials_for(sshd))
                source = "127.0.0.%d" % (2 + c // 15)
                workspace = client.socket("workspace", socket=connected_from(source, host.port))
                tabs = [client.socket("t%d_%d" % (c, i), socket=connected_from(source, host.port)) for i in range(3)]
                sockets += [workspace] + tabs
                key = "t%d_0" % c
                assert client.call("createTermConnection", {"serverKey": "s1", "uniqueKey": key}) == {}
                threads.append(threading.Thread(target=typing_tab, args=(tabs[0], key, stop, totals)))
                threads.append(threading.Thread(target=pinging, args=(workspace, "workspace", stop, totals)))
                for i in (1, 2):
                    threads.append(threading.Thread(target=pinging, args=(tabs[i], "t%d_%d" % (c, i), stop, totals)))
            print("%d WebSocket connections, %d SSH sessions" % (len(sockets), clients), flush=True)
            for t in threads:
                t.start()
            start = time.monotonic()
            samples = []
            at_minute = None
            while time.monotonic() - start < seconds:
                time.sleep(max(0.0, every - (time.monotonic() - start) % every))
                elapsed = time.monotonic() - start
                rss, fds = sample(host)
                samples.append((elapsed, rss, fds))
                if at_minute is None and elapsed >= min(60.0, seconds / 2):
                    at_minute = (rss, fds)
                print("%5.0f s: rss %.1f MiB, fds %d, commands %d" % (elapsed, rss, fds, totals.commands), flush=True)
            stop.set()
            for t in threads:
                t.join(150)
            end_rss, end_fds = samples[-1][1], samples[-1][2]
            base_rss, base_fds = at_minute or samples[0][1:]
            lost = totals.expected - totals.seen
            print("commands %d, error frames %d, failed streams %d" %
                  (totals.commands, totals.error_frames, len(totals.failures)))
            for failure in totals.failures[:10]:
                print("  " + failure)
            cpu = host.cpu_seconds()
            print("server cpu %.1f s, %.2f ms a command" % (cpu, 1000.0 * cpu / max(totals.commands, 1)))
            print("load average: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))
            print("soak: rss %.1f MiB at 1 min, %.1f MiB at end, growth %.1f%%, fds %d -> %d, lost bytes %d" %
                  (base_rss, end_rss, 100.0 * (end_rss - base_rss) / base_rss, base_fds, end_fds, lost))
        finally:
            stop.set()
            for s in sockets:
                try:
                    s.close()
                except Exception:
                    pass
            host.stop()
            sshd.close()


if __name__ == "__main__":
    main()
