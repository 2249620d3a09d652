#!/usr/bin/python3
"""Latency of tarvex-cloud under load, on SQLite and on PostgreSQL.

50 clients (one keep-alive connection each, driven by bench_cloud_load)
send, together, a fixed offered rate of 1,000 requests per second for 30 s:
alternately POST /txapi/user/test (load the session) and POST
/txapi/user/servers (a team data write). Each latency counts from the request's scheduled time, so a stall is not hidden
by the sender waiting for it. The PostgreSQL run starts its own server from
Debian's postgresql package in a temporary folder.

Then whole e-mail sign-ins (a state, the sign-in page's form with one
argon2id check) from 8 clients for 10 s on the SQLite service: attempts per
second, per core that hashes (the service hashes on at most 4 at once), and
libsodium's own argon2id checks per second on one core with the same
settings as the peer. Last line:

    cloud: sqlite p99 <ms> ms at <req/s> req/s; postgres p99 <ms> ms at <req/s> req/s;
           sign-in <n> attempts/s per hashing core, <ratio> x libsodium alone

Options: --build DIR (default build), --seconds N (30), --clients N (50),
--rate N (1000), --store sqlite|postgres (default: both).
"""
import argparse
import ctypes
import ctypes.util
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


HASHES_AT_ONCE = 4  # tarvex-cloud's --password-hashes default


def new_state(port, key):
    record = {"cid": "bench", "ua": "bench", "tbh": DESKTOP, "nonce": "benchnon"}
    text = json.dumps(record, sort_keys=True, separators=(",", ":"), ensure_ascii=True)
    record["sig"] = hmac.new(key.encode(), text.encode(), hashlib.sha256).hexdigest()
    return json.loads(call(port, "POST", "/txapi/signin/getready", json.dumps(record))[1])["state"]


def submit(port, state, mode):
    form = urllib.parse.urlencode({"state": state, "email": "bench@example.org", "password": "bench password",
                                   "mode": mode})
    return call(port, "POST", "/email-oauth", form, {"Content-Type": "application/x-www-form-urlencoded"})


def sign_in(port, key):
    state = new_state(port, key)
    location = submit(port, state, "signup")[2]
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


def signin_rate(port, key, seconds=10.0, clients=8):
    """Whole sign-ins with the right password per second (none counts as a
    failure, so no lock slows them), and how many were told to retry."""
    done, busy = [0], [0]
    lock = threading.Lock()
    end = time.monotonic() + seconds

    def client():
        while time.monotonic() < end:
            status = submit(port, new_state(port, key), "signin")[0]
            with lock:
                if status == 303:
                    done[0] += 1
                elif status == 503:
                    busy[0] += 1
                else:
                    raise RuntimeError("sign-in answered %d" % status)

    start = time.monotonic()
    threads = [threading.Thread(target=client) for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return done[0] / (time.monotonic() - start), busy[0]


def libsodium_checks_per_second(seconds=5.0):
    """The peer: libsodium's argon2id check alone, on one core, with the
    service's settings (interactive limits)."""
    lib = ctypes.CDLL(ctypes.util.find_library("sodium"))
    if lib.sodium_init() < 0:
        raise RuntimeError("libsodium cannot start")
    lib.crypto_pwhash_opslimit_interactive.restype = ctypes.c_ulonglong
    lib.crypto_pwhash_memlimit_interactive.restype = ctypes.c_size_t
    lib.crypto_pwhash_strbytes.restype = ctypes.c_size_t
    password = b"bench password"
    out = ctypes.create_string_buffer(lib.crypto_pwhash_strbytes())
    if lib.crypto_pwhash_str_alg(out, password, ctypes.c_ulonglong(len(password)),
                                 ctypes.c_ulonglong(lib.crypto_pwhash_opslimit_interactive()),
                                 ctypes.c_size_t(lib.crypto_pwhash_memlimit_interactive()),
                                 lib.crypto_pwhash_alg_argon2id13()) != 0:
        raise RuntimeError("libsodium cannot hash")
    count, start = 0, time.monotonic()
    while time.monotonic() - start < seconds:
        if lib.crypto_pwhash_str_verify(out, password, ctypes.c_ulonglong(len(password))) != 0:
            raise RuntimeError("libsodium refused its own hash")
        count += 1
    return count / (time.monotonic() - start)


def run(build, database, seconds, clients, rate, with_signins=False):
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
        figures = load(build, port, token, seconds, clients, rate)
        return figures, signin_rate(port, key) if with_signins else None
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
        results["sqlite"], signins = run(args.build, "", args.seconds, args.clients, args.rate, True)
        print(("sqlite: p50 %.2f ms, p99 %.2f ms at %.0f req/s, %d errors"
               " (p99 of session loads %.2f ms, of writes %.2f ms)") % results["sqlite"], flush=True)
    if args.store == "sqlite":
        pass  # asked for SQLite alone
    elif os.path.exists(PG_BIN + "/initdb"):
        pg = Postgres()
        try:
            results["postgres"] = run(args.build, pg.url, args.seconds, args.clients, args.rate)[0]
        finally:
            pg.close()
        print(("postgres: p50 %.2f ms, p99 %.2f ms at %.0f req/s, %d errors"
               " (p99 of session loads %.2f ms, of writes %.2f ms)") % results["postgres"], flush=True)
    else:
        print("postgres: skipped, PostgreSQL 15 is not installed (scripts/install-test-deps)")
    parts = ["%s p99 %.2f ms at %.0f req/s" % (name, r[1], r[2]) for name, r in results.items()]
    if args.store != "postgres":
        attempts, busy = signins
        cores = min(HASHES_AT_ONCE, os.cpu_count() or 1)
        peer = libsodium_checks_per_second()
        print(("sign-in: %.1f attempts/s from 8 clients, %d told to retry; %.1f per hashing core (%d at once);"
               " libsodium alone %.1f checks/s on one core") % (attempts, busy, attempts / cores, cores, peer),
              flush=True)
        parts.append("sign-in %.1f attempts/s per hashing core, %.2f x libsodium alone"
                     % (attempts / cores, attempts / cores / peer))
    print("load average after: %.2f %.2f %.2f" % os.getloadavg(), flush=True)
    print("cloud: " + "; ".join(parts))


if __name__ == "__main__":
    sys.exit(main())
