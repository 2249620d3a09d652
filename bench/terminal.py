#!/usr/bin/python3
"""bench/run terminal: shell output through a terminal tab of tarvex-webhost
to a WebSocket client on loopback (every frame decoded), against OpenSSH's
`ssh -tt` running the same command, in the same run.

Prints per round the bytes, times, frames and CPU seconds of each side, then
the load average and the server's peak
resident memory, and last `terminal: ours <MiB/s>, ssh <MiB/s>, ratio <r>`.
"""
import base64
import os
import resource
import secrets
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "support"))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from cloud_standin import CloudStandin  # noqa: E402
from sshd_harness import SshdServer  # noqa: E402
from terminal_support import BrowserClient, credentials_for, session_record, type_text  # noqa: E402

COMMAND = os.environ.get("BENCH_COMMAND", "head -c 50000000 /dev/zero | base64")
ROUNDS = 3
MIB = 1024.0 * 1024.0


def build():
    subprocess.run(["cmake", "--preset", "default"], cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", "--preset", "default", "--target", "tarvex-webhost"], cwd=ROOT,
                   check=True, stdout=subprocess.DEVNULL)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Host:
    def __init__(self, cloud, home):
        self.port = free_port()
        self.base_url = "http://127.0.0.1:%d" % self.port
        env = dict(os.environ, HOME=str(home), TARVEX_HOST=cloud.base_url)
        for name in ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"):
            env.pop(name, None)
        self.popen = subprocess.Popen([str(ROOT / "build" / "bin" / "tarvex-webhost"), "--host", "127.0.0.1",
                                       "--port", str(self.port)], env=env, stdout=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.5).close()
                return
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)

    def peak_rss_kib(self):
        for line in open("/proc/%d/status" % self.popen.pid):
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
        return 0

    def cpu_seconds(self):
        """User and system time the server has used so far."""
        fields = open("/proc/%d/stat" % self.popen.pid).read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self):
        self.popen.send_signal(signal.SIGTERM)
        self.popen.wait(30)


def run_ours(tab, marker):
    """Seconds, payload bytes and frames from typing the command to the
    marker's arrival, and the CPU seconds this client spent on them."""
    end = ("%s-0-END" % marker).encode()
    tail = b""
    count = 0
    frames = 0
    tab.settimeout(120)
    cpu0 = time.process_time()
    t0 = time.monotonic()
    type_text(tab, "tab1", "%s; echo %s-$((0))-END\n" % (COMMAND, marker))
    while True:
        chunk = base64.b64decode(tab.recv())
        frames += 1
        count += len(chunk)
        window = tail + chunk
        if end in window:
            return time.monotonic() - t0, count, frames, time.process_time() - cpu0
        tail = window[-64:]


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def run_ssh(sshd, command):
    """Seconds, and the CPU seconds of the ssh client."""
    line = ["ssh", "-tt", "-q", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
            "-o", "BatchMode=yes", "-i", str(sshd.key_path("ed25519")), "-p", str(sshd.port),
            "%s@%s" % (sshd.user, sshd.host), command]
    cpu0 = children_cpu()
    t0 = time.monotonic()
    subprocess.run(line, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   check=True)
    return time.monotonic() - t0, children_cpu() - cpu0


def main():
    import faulthandler
    faulthandler.dump_traceback_later(int(os.environ.get("BENCH_WATCHDOG", "0")) or 10**6, exit=True)
    build()
    with tempfile.TemporaryDirectory() as tmp, CloudStandin() as cloud:
        home = Path(tmp)
        sshd = SshdServer()
        host = Host(cloud, home)
        try:
            client = BrowserClient(host, cloud, session_record(sshd), credentials_for(sshd))
            tab = client.socket("tab1")
            assert client.call("createTermConnection", {"serverKey": "s1", "uniqueKey": "tab1"}) == {}
            time.sleep(1)
            tab.settimeout(0.5)
            try:
                while True:
                    tab.recv()
            except Exception:
                pass
            ours_best = ssh_best = 0.0
            for round_no in range(1, ROUNDS + 1):
                marker = "B" + secrets.token_hex(4)
                cpu0 = host.cpu_seconds()
                ours_s, count, frames, client_cpu = run_ours(tab, marker)
                server_cpu = host.cpu_seconds() - cpu0
                setup_s = run_ssh(sshd, "true")[0]
                ssh_s, ssh_cpu = run_ssh(sshd, COMMAND)
                ssh_s = max(ssh_s - setup_s, 1e-6)
                ours = count / ours_s / MIB
                ssh = count / ssh_s / MIB
                print("round %d: %d bytes in %d frames; ours %.2f s (%.0f frames/s; CPU: server %.2f s, "
                      "client %.2f s), ssh %.2f s (setup %.2f s subtracted; CPU %.2f s)" %
                      (round_no, count, frames, ours_s, frames / ours_s, server_cpu, client_cpu, ssh_s, setup_s,
                       ssh_cpu), flush=True)
                ours_best = max(ours_best, ours)
                ssh_best = max(ssh_best, ssh)
            print("load average: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))
            print("server peak resident memory: %.1f MiB" % (host.peak_rss_kib() / 1024.0))
            tab.close()
            print("terminal: ours %.1f, ssh %.1f, ratio %.2f" % (ours_best, ssh_best, ours_best / ssh_best))
        finally:
            host.stop()
            sshd.close()


if __name__ == "__main__":
    main()
