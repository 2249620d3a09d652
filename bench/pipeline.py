#!/usr/bin/python3
"""bench/run pipeline: commands queued in workspace shells of tarvex-webhost
against the round trip of one execute_command of the same command, in the
same run, on real sshd servers on loopback.

- task:     one task of 100 `true` commands in line mode on one server,
            from callTask until the server tests idle again (polled every
            5 ms through testIfTaskCanRunOnServer);
- pipeline: a pipeline of 10 such tasks over 2 servers, the whole blocking
            callPipeline (its 0.5 s pauses and 0.5 s idle tests included);
- exec:     the same 100-command task in command mode, where every command
            is one execute_command round trip;
- queued:   the shell's own cost per command without the task's pacing:
            100 `true` queued at once on one shell, against 100
            execute_command round trips (bench_queued_commands);
- listing:  one status decision on a workspace-like shell: the median
            answer of the connection's status probe (bench_status_probe),
            beside the exec listing it replaced. A queued command takes one
            listing on the shell's answer (more when the answer comes in
            pieces before the prompt); sending it lists nothing.

A line-mode task queues its commands 10 ms apart, and a pipeline pauses
0.5 s before each task: the "prescribed" line gives those pauses per command
and what each figure takes beyond them.

Prints per round the three figures in ms per command, and last
`pipeline: ours <ms/command>, exec <ms/command>, ratio <r>` (best rounds).
"""
import os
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
from terminal import Host, build  # noqa: E402
from terminal_support import (BrowserClient, WorkspaceStream, credentials_for, session_record,  # noqa: E402
                              wait_idle)

COMMANDS = 100
TASKS = 10
QUEUE_PAUSE = 0.010  # between the queued commands of a line-mode task
PIPELINE_PAUSE = 0.5  # before each task of a pipeline
# One round takes minutes on a loaded machine (1100 queued commands).
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "1"))


def session(servers):
    record = session_record(servers[0], servers=[{"key": "s%d" % i, "address": s.host, "port": s.port}
                                                 for i, s in enumerate(servers, 1)])
    record["tasks"] = [{"name": "t100", "cmds": ["true"] * COMMANDS}, {"name": "warm", "cmds": ["true"]}]
    record["pipelines"] = [{"name": "p10", "steps": [{"target": "s%d" % (i % 2 + 1), "tasks": ["t100"]}
                                                     for i in range(TASKS)]}]
    return record


def timed_exec(client):
    wait_idle(client, "s1")
    t0 = time.monotonic()
    result = client.call("callTask", {"taskKey": "t100", "serverKey": "s1", "runMode": "command"}, timeout=600)
    assert isinstance(result, str), "s1 was busy: %r" % (result,)
    return time.monotonic() - t0


def timed_pipeline(client):
    for key in ("s1", "s2"):
        wait_idle(client, key)
    t0 = time.monotonic()
    assert client.call("callPipeline", {"pipelineName": "p10"}, timeout=3600) != {}, "a server was busy"
    return time.monotonic() - t0


def timed_task(client):
    wait_idle(client, "s1")
    t0 = time.monotonic()
    assert client.call("callTask", {"taskKey": "t100", "serverKey": "s1"}) != {}, "s1 was busy"
    return wait_idle(client, "s1") - t0


def last_line(program, server):
    """The last line that a C++ benchmark prints against `server`."""
    out = subprocess.run([str(ROOT / "build" / "bin" / program), server.host, str(server.port), server.user,
                          server.password], check=True, capture_output=True, text=True).stdout
    return out.strip().splitlines()[-1]


def main():
    build()
    subprocess.run(["cmake", "--build", "--preset", "default", "--target", "bench_status_probe",
                    "bench_queued_commands"], cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
    with tempfile.TemporaryDirectory() as tmp, CloudStandin() as cloud:
        servers = [SshdServer(), SshdServer()]
        host = Host(cloud, Path(tmp))
        try:
            client = BrowserClient(host, cloud, session(servers),
                                   credentials_for(servers[0], server_keys=("s1", "s2")))
            stream = WorkspaceStream(client)  # the page reads the stream, as it would
            for key in ("s1", "s2"):
                client.call("callTask", {"taskKey": "warm", "serverKey": key})
            best = {"task": float("inf"), "pipeline": float("inf"), "exec": float("inf")}
            for round_no in range(1, ROUNDS + 1):
                figures = {
                    "task": timed_task(client) / COMMANDS,
                    "pipeline": timed_pipeline(client) / (COMMANDS * TASKS),
                    "exec": timed_exec(client) / COMMANDS,
                }
                print("round %d: task %.2f ms/command, pipeline %.2f ms/command, exec %.2f ms/command"
                      % (round_no, *(figures[k] * 1000 for k in ("task", "pipeline", "exec"))), flush=True)
                for key, value in figures.items():
                    best[key] = min(best[key], value)
            stream.close()
            print(last_line("bench_queued_commands", servers[0]))
            print("listing: " + last_line("bench_status_probe", servers[0]))
            task_floor = QUEUE_PAUSE
            pipeline_floor = QUEUE_PAUSE + PIPELINE_PAUSE / COMMANDS
            print("prescribed pauses: task %.2f, pipeline %.2f ms/command; beyond them: task %.2f, pipeline %.2f"
                  % (task_floor * 1000, pipeline_floor * 1000, (best["task"] - task_floor) * 1000,
                     (best["pipeline"] - pipeline_floor) * 1000))
            print("task: ours %.2f, exec %.2f, ratio %.2f" % (best["task"] * 1000, best["exec"] * 1000,
                                                             best["task"] / best["exec"]))
            print("pipeline: ours %.2f, exec %.2f, ratio %.2f" % (best["pipeline"] * 1000, best["exec"] * 1000,
                                                                 best["pipeline"] / best["exec"]))
        finally:
            host.stop()
            for server in servers:
                server.close()


if __name__ == "__main__":
    main()
