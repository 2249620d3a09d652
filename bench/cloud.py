#!/usr/bin/python3
"""Latency of tarvex-cloud under load, on SQLite and on PostgreSQL.

50 clients (one keep-alive connection each) send, together, a fixed offered
rate of 1,000 requests per second for 30 s: alternately POST /txapi/user/test
(load the session) and POST /txapi/user/servers (a team data write). Each
latency counts from the request's scheduled time, so a stall is not hidden
by the sender waiting for it. The PostgreSQL run starts its own server from
Debian's postgresql package in a temporary folder. Last line:

    cloud: sqlite p99 <ms> ms at <req/s> req/s; postgres p99 <ms> ms at <req/s> req/s

Options: --build DIR (default build), --seconds N (30), --clients N (50),
--rate N (1000).
"""
import argparse
import hashlib
import hmac
import http.client
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

from http_bench import free_port, wait_port

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PG_BIN = "/usr/lib/postgresql/15/bin"
DESKTOP = "http://127.0.0.1:19790"


class Postgres:
    """A throwaway server, run as `nobody` when we are root (initdb refuses root)."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="tarvex-bench-pg-")
        self.port = free_port()
        self.prefix = ["runuser", "-u", "nobody", "--"] if os.geteuid() == 0 else []
        if self.prefix:
            shutil.chown(self.dir, "nobody")
        data = os.path.join(self.dir, "data")
        self._run([PG_BIN + "/initdb", "-D", data, "-U", "tarvex", "-A", "trust", "--no-sync", "-E", "UTF8"])
        self._run([PG_BIN + "/pg_ctl", "-D", data, "-l", os.path.join(self.dir, "log"), "-w", "-o",
                   "-p %d -k %s -c listen_addresses=127.0.0.1" % (self.port, self.dir), "start"])
        self._run([PG_BIN + "/createdb", "-h", "127.0.0.1", "-p", str(self.port), "-U", "tarvex", "bench"])
        self.url = "postgresql://tarvex@127.0.0.1:%d/bench" % self.port

    def _run(self, command):
        subprocess.run(self.prefix + command, check=True, cwd="/tmp", stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    def close(self):
        try:
            self._run([PG_BIN + "/pg_ctl", "-D", os.path.join(self.dir, "data"), "-m", "immediate", "-w", "stop"])
        finally:
            shutil.rmtree(self.dir, ignore_errors=True)


def call(port, method, path, body, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request(method, path, body, headers or {})
    reply = conn.getresponse()
    data, location = reply.read(), reply.getheader("Location")
    conn.close()
    return reply.status, data, location


def sign_in(port, key):
    record = {"cid": "bench", "ua": "bench", "tbh": DESKTOP, "nonce": "benchnon"}
    text = json.dumps(record, sort_keys=True, separators=(",", ":"), ensure_ascii=True)
    record["sig"] = hmac.new(key.encode(), text.encode(), hashlib.sha256).hexdigest()
    state = json.loads(call(port, "POST", "/txapi/signin/getready", json.dumps(record))[1])["state"]
    form = urllib.parse.urlencode({"state": state, "email": "bench@example.org", "password": "bench password",
                                   "mode": "signup"})
    location = call(port, "POST", "/email-oauth", form, {"Content-Type": "application/x-www-form-urlencoded"})[2]
    code = urllib.parse.parse_qs(urllib.parse.urlsplit(location).query)["code"][0]
    finish = json.loads(call(port, "POST", "/txapi/signin/finish",
                             json.dumps({"code": code, "state": state, "cid": "bench"}))[1])
    return finish["data"]["token"]


def load(port, token, seconds, clients, rate):
    headers = {"Authorization": "Bearer " + token, "Content-Type": "application/json"}
    latencies, errors, lock = [], [0], threading.Lock()
    start = time.monotonic() + 0.5
    interval = clients / rate  # each client's share of the offered rate

    def client(index):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        mine, failed, n = [], 0, 0
        while True:
            scheduled = start + index * (interval / clients) + n * interval
            # A server that falls behind does not stretch the run: what was
            # not sent in time shows as a lower achieved rate.
            if scheduled - start >= seconds or time.monotonic() - start >= seconds:
                break
            delay = scheduled - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            if n % 2 == 0:
                path, body = "/txapi/user/test", "{}"
            else:
                path = "/txapi/user/servers"
                body = json.dumps({"servers": [{"key": "s%d" % (index % 10), "address": "10.0.0.%d" % index}]})
            try:
                conn.request("POST", path, body, headers)
                reply = conn.getresponse()
                data = reply.read()
                if reply.status != 200 or b"errinfo" in data:
                    failed += 1
            except (OSError, http.client.HTTPException):
                failed += 1
                conn.close()
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            mine.append(time.monotonic() - scheduled)
            n += 1
        conn.close()
        with lock:
            latencies.extend(mine)
            errors[0] += failed

    threads = [threading.Thread(target=client, args=(i,)) for i in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = max(time.monotonic() - start, 1e-9)
    latencies.sort()
    p99 = latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))] * 1000 if latencies else float("nan")
    p50 = latencies[len(latencies) // 2] * 1000 if latencies else float("nan")
    return p50, p99, len(latencies) / elapsed, errors[0]


def run(build, database, seconds, clients, rate):
    data = tempfile.mkdtemp(prefix="tarvex-bench-cloud-")
    key = "B" * 60
    with open(os.path.join(data, "tbhs.json"), "w") as f:
        json.dump({DESKTOP: key}, f)
    port = free_port()
    command = [os.path.join(build, "bin", "tarvex-cloud"), "--listen", "127.0.0.1:%d" % port, "--data", data,
               "--allow-signup"]
    if database:
        command += ["--database", database]
    proc = subprocess.Popen(command, stdout=subprocess.DEVNULL)
    try:
        wait_port(port, proc)
        token = sign_in(port, key)
        return load(port, token, seconds, clients, rate)
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=30)
        shutil.rmtree(data, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--clients", type=int, default=50)
    parser.add_argument("--rate", type=float, default=1000)
    args = parser.parse_args()
    if not os.path.exists(os.path.join(args.build, "bin", "tarvex-cloud")):
        subprocess.run(["cmake", "--build", args.build, "--target", "tarvex-cloud"], check=True, cwd=ROOT)

    results = {}
    results["sqlite"] = run(args.build, "", args.seconds, args.clients, args.rate)
    print("sqlite: p50 %.2f ms, p99 %.2f ms at %.0f req/s, %d errors" % results["sqlite"], flush=True)
    if os.path.exists(PG_BIN + "/initdb"):
        pg = Postgres()
        try:
            results["postgres"] = run(args.build, pg.url, args.seconds, args.clients, args.rate)
        finally:
            pg.close()
        print("postgres: p50 %.2f ms, p99 %.2f ms at %.0f req/s, %d errors" % results["postgres"], flush=True)
    else:
        print("postgres: skipped, PostgreSQL 15 is not installed (scripts/install-test-deps)")
    parts = ["%s p99 %.2f ms at %.0f req/s" % (name, r[1], r[2]) for name, r in results.items()]
    print("cloud: " + "; ".join(parts))


if __name__ == "__main__":
    sys.exit(main())
