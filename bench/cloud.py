#!/usr/bin/python3
"""Latency of tarvex-cloud under load, on SQLite and on PostgreSQL.

50 clients (one keep-alive connection each, driven by bench_cloud_load)
send, together, a fixed offered rate of 1,000 requests per second for 30 s:
alternately POST /txapi/user/test (load the session) and POST
/txapi/user/servers (a team data write). Each latency counts from the request's scheduled time, so a stall is not hidden
by the sender waiting for it. The PostgreSQL run starts its own server from
Debian's postgresql package in a temporary folder. Last line:

    cloud: sqlite p99 <ms> ms at <req/s> req/s; postgres p99 <ms> ms at <req/s> req/s

Options: --build DIR (default build), --seconds N (30), --clients N (50),
--rate N (1000), --store sqlite|postgres (default: both).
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


def load(build, port, token, seconds, clients, rate):
    # The load itself comes from a small C++ program on one thread: a Python
    # client's interpreter lock and thread switches would show as latency.
    out = subprocess.run([os.path.join(build, "bin", "bench_cloud_load"), str(port), token, str(seconds),
                          str(clients), str(rate)], check=True, capture_output=True, text=True).stdout.split()
    figures = dict(zip(out[0::2], out[1::2]))
    return (float(figures["p50"]), float(figures["p99"]), float(figures["rate"]), int(figures["errors"]),
            float(figures["read_p99"]), float(figures["write_p99"]))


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
        return load(build, port, token, seconds, clients, rate)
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
    parser.add_argument("--store", choices=("sqlite", "postgres"), help="measure only this store")
    args = parser.parse_args()
    for target in ("tarvex-cloud", "bench_cloud_load"):
        if not os.path.exists(os.path.join(args.build, "bin", target)):
            subprocess.run(["cmake", "--build", args.build, "--target", target], check=True, cwd=ROOT)
    # The machine is shared: say how busy it was.
    print("load average before: %.2f %.2f %.2f" % os.getloadavg(), flush=True)

    results = {}
    if args.store != "postgres":
        results["sqlite"] = run(args.build, "", args.seconds, args.clients, args.rate)
        print(("sqlite: p50 %.2f ms, p99 %.2f ms at %.0f req/s, %d errors"
               " (p99 of session loads %.2f ms, of writes %.2f ms)") % results["sqlite"], flush=True)
    if args.store == "sqlite":
        pass  # asked for SQLite alone
    elif os.path.exists(PG_BIN + "/initdb"):
        pg = Postgres()
        try:
            results["postgres"] = run(args.build, pg.url, args.seconds, args.clients, args.rate)
        finally:
            pg.close()
        print(("postgres: p50 %.2f ms, p99 %.2f ms at %.0f req/s, %d errors"
               " (p99 of session loads %.2f ms, of writes %.2f ms)") % results["postgres"], flush=True)
    else:
        print("postgres: skipped, PostgreSQL 15 is not installed (scripts/install-test-deps)")
    print("load average after: %.2f %.2f %.2f" % os.getloadavg(), flush=True)
    parts = ["%s p99 %.2f ms at %.0f req/s" % (name, r[1], r[2]) for name, r in results.items()]
    print("cloud: " + "; ".join(parts))


if __name__ == "__main__":
    sys.exit(main())
