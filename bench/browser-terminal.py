#!/usr/bin/python3
"""bench/run browser-terminal: 64 MiB of shell output through a terminal tab
of the page in headless Chromium (tarvex-webhost, WebSocket, xterm.js) until
xterm has parsed the last byte, against OpenSSH's `ssh -tt` running the same
command to /dev/null, in the same run. Also samples the server's resident
memory while the page reads, which stays bounded only if the server stops
reading the shell when the page falls behind.

Also prints the page's load to interactive on loopback (the median of five
loads). BENCH_ROUNDS (default 3) and BENCH_VIEWPORT (default 1280x800) change
the run; TARVEX_BIN_DIR names built programs to use instead of building them. Last line: `browser-terminal: ours <MiB/s>, ssh <MiB/s>, ratio <r>`.
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
WEB = ROOT / "web"
MIB = 1024.0 * 1024.0
# 48 MiB of zeros is 64 MiB of Base64 text (plus its line ends).
PAYLOAD = 48 * 1024 * 1024
COMMAND = "head -c %d /dev/zero | base64" % PAYLOAD
OUTPUT_BYTES = PAYLOAD * 4 // 3 * 77 // 76
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "3"))


def build():
    subprocess.run(["cmake", "--preset", "default"], cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", "--preset", "default", "--target", "tarvex-webhost", "gui_files"],
                   cwd=ROOT, check=True, stdout=subprocess.DEVNULL)


def rss_kib(pid):
    try:
        for line in open("/proc/%d/status" % pid):
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def main():
    bin_dir = os.environ.get("TARVEX_BIN_DIR")
    if not bin_dir:
        build()
        bin_dir = str(ROOT / "build" / "bin")
    out = Path(tempfile.mkdtemp(prefix="tx-bench-")) / "stack.json"
    stack = subprocess.Popen(["/usr/bin/python3", str(WEB / "e2e" / "stack.py"), "--bin-dir", bin_dir, "--support-dir", str(ROOT / "tests" / "support"),
                              "--out", str(out)], stdin=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 90
        while not out.exists():
            if stack.poll() is not None or time.monotonic() > deadline:
                raise SystemExit("the stack did not start")
            time.sleep(0.1)
        info = json.loads(out.read_text())
        pid = info["webhostPid"]
        base_rss = rss_kib(pid)
        peak = [base_rss]
        done = threading.Event()

        def sample():
            while not done.wait(0.1):
                peak[0] = max(peak[0], rss_kib(pid))

        sampler = threading.Thread(target=sample)
        sampler.start()
        try:
            result = subprocess.run(["node", str(WEB / "tools" / "bench-terminal.mjs"), info["baseUrl"], COMMAND,
                                     str(ROUNDS)], cwd=WEB, check=True, capture_output=True, text=True)
        finally:
            done.set()
            sampler.join()
        print(result.stdout.strip(), flush=True)
        ours_s = min(float(x) for x in re.findall(r"round \d+: ([0-9.]+) s", result.stdout))

        port = info["ports"]["web1"]
        ssh = ["ssh", "-tt", "-q", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
               "-o", "BatchMode=yes", "-i", info["key"], "-p", str(port), "%s@127.0.0.1" % info["user"]]
        ssh_best = None
        for round_no in range(1, ROUNDS + 1):
            t0 = time.monotonic()
            subprocess.run(ssh + ["true"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True)
            setup = time.monotonic() - t0
            t0 = time.monotonic()
            subprocess.run(ssh + [COMMAND], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True)
            took = max(time.monotonic() - t0 - setup, 1e-6)
            print("ssh round %d: %.3f s (setup %.2f s subtracted)" % (round_no, took, setup), flush=True)
            ssh_best = took if ssh_best is None else min(ssh_best, took)

        ours = OUTPUT_BYTES / ours_s / MIB
        theirs = OUTPUT_BYTES / ssh_best / MIB
        print("load average: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))
        print("server resident memory: %.1f MiB before, %.1f MiB at most while the page read"
              % (base_rss / 1024.0, peak[0] / 1024.0))
        print("browser-terminal: ours %.1f, ssh %.1f, ratio %.2f" % (ours, theirs, ours / theirs))
    finally:
        stack.stdin.close()
        stack.terminate()
        stack.wait(60)


if __name__ == "__main__":
    main()
