#!/usr/bin/python3
"""bench/run schedule [interval]: 200 one-time items of one team, due within
one second, on 4 real sshd servers on loopback, run by tarvex-webhost's
scheduler. One-time runs are serial on the runner thread, one after the other;
with `interval` the 200 items are interval items (one hour apart, so each runs
once here), which the runner hands to its worker pool.

Each item runs a task in command mode whose one command prints the server's
clock; the delay of a run is that clock minus the item's due time. Four
warm-up items (one per server) open the connections first and are not
counted. Prints the delay's median and p99, the rows written per second
(200 over the time from the first due time to the last output logged) and
last `schedule: median <ms> ms, p99 <ms> ms, rows <n>/200`.
"""
import json
import os
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "support"))
sys.path.insert(0, str(ROOT / "bench"))

from cloud_standin import CloudStandin  # noqa: E402
from sshd_harness import SshdServer  # noqa: E402
from terminal import build, free_port  # noqa: E402

ITEMS = 200
SERVERS = 4
KEY = "BenchKey0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOP"


def item(title, server, due_ms, kind="one_time"):
    record = {"title": title, "type": kind, "tname": "Bench", "tid": "B1", "running": True,
              "action": ":stamp@s%d" % server, "start": due_ms, "runMode": "command"}
    if kind == "interval":
        record.update(interval=3600, end=0)
    return record


def main():
    kind = "interval" if "interval" in sys.argv[1:] else "one_time"
    build()
    servers = [SshdServer() for _ in range(SERVERS)]
    try:
        with tempfile.TemporaryDirectory() as tmp, CloudStandin() as cloud:
            home = Path(tmp)
            data = home / ".tarvex"
            (data / "teams").mkdir(parents=True)
            team = {"tname": "Bench",
                    "servers": [{"key": "s%d" % i, "address": s.host, "port": s.port}
                                for i, s in enumerate(servers, 1)],
                    "tasks": [{"name": "stamp", "cmds": ["echo START $(date +%s%N)"]}]}
            (data / "teams" / "B1.json").write_text(json.dumps(team))
            creds = {"credentialListing": [{"alias": "login", "type": "password", "username": servers[0].user,
                                            "password": servers[0].password}],
                     "credentialMapping": {"B1": {"s%d" % i: "login" for i in range(1, SERVERS + 1)}}}
            (data / "credentials.json").write_text(json.dumps(creds))
            (data / "credentials.json").chmod(0o600)
            port = free_port()
            origin = "http://127.0.0.1:%d" % port
            now_ms = int(time.time() * 1000)
            warm = [item("warm-%d" % i, i, now_ms + 2000) for i in range(1, SERVERS + 1)]
            first_due = now_ms + 15000
            due = {"run-%d" % i: first_due + i * 1000 // ITEMS for i in range(ITEMS)}
            runs = [item(title, i % SERVERS + 1, ms, kind) for i, (title, ms) in enumerate(due.items())]
            (data / "webhost.json").write_text(json.dumps({"tbh": origin, "schedules": warm + runs}))
            env = dict(os.environ, HOME=str(home), TARVEX_HOST=cloud.base_url, WEBHOST_CONFIG=KEY + "@" + origin)
            host = subprocess.Popen([str(ROOT / "build" / "bin" / "tarvex-webhost"), "--host", "127.0.0.1",
                                     "--port", str(port)], env=env, stdout=subprocess.DEVNULL)
            try:
                db_path = data / "scheduler.db"
                deadline = time.time() + 600
                rows, logged = [], 0
                done = last_change = time.time()
                # Until every run has its output, or nothing new was logged for 30 s.
                while time.time() < deadline and time.time() - last_change < 30:
                    time.sleep(0.5)
                    if not db_path.exists():
                        last_change = time.time()
                        continue
                    with sqlite3.connect(str(db_path), timeout=5) as db:
                        now_rows = db.execute("SELECT sch, out1 FROM schedule_logs WHERE sch LIKE 'run-%' "
                                              "AND out1 LIKE '%START%'").fetchall()
                        now_logged = db.execute("SELECT COUNT(id) FROM schedule_logs WHERE sch LIKE 'run-%'"
                                                ).fetchone()[0]
                    if (len(now_rows), now_logged) != (len(rows), logged) or time.time() * 1000 < first_due:
                        done = last_change = time.time()
                    rows, logged = now_rows, now_logged
                    if len(rows) >= ITEMS:
                        break
                with sqlite3.connect(str(db_path), timeout=5) as db:
                    missing = db.execute("SELECT out1, COUNT(id) FROM schedule_logs WHERE sch LIKE 'run-%' "
                                         "AND out1 NOT LIKE '%START%' GROUP BY out1").fetchall()
                for out1, count in missing:
                    print("%d runs without the output, logged: %r" % (count, out1[:200]))
            finally:
                host.terminate()
                host.wait(30)
    finally:
        for s in servers:
            s.close()
    delays = []
    for sch, out1 in rows:
        stamp = int(out1.split("START")[1].split()[0])
        delays.append(stamp / 1e6 - due[sch])
    delays.sort()
    median = statistics.median(delays) if delays else float("nan")
    p99 = delays[min(len(delays) - 1, int(len(delays) * 0.99))] if delays else float("nan")
    print("rows logged: %d/%d, with the command's output: %d/%d" % (logged, ITEMS, len(rows), ITEMS))
    print("rows per second: %.1f" % (len(rows) / max(0.001, done - first_due / 1000)))
    print("items: %s" % kind)
    print("schedule: median %.0f ms, p99 %.0f ms, rows %d/%d" % (median, p99, len(rows), ITEMS))


if __name__ == "__main__":
    main()
