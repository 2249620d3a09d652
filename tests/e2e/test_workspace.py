"""The workspace of tarvex-webhost: tasks on servers and pipelines, driven as
the front-end drives them, against two real sshd servers (web1, db1) and the
cloud stand-in. Both servers run on this machine as the same user, so the
tasks write into one shared log file, each line naming the port of the sshd
that ran it ($SSH_CONNECTION)."""
import os
import shutil
import tempfile
import threading

import pytest

from terminal_support import (BrowserClient, WorkspaceStream, credentials_for, session_record, ssh_connections,
                              type_text, wait_for, wait_idle)

BUSY = b"\n\x1b[31mOther tasks are currently running.\x1b[0m"
WARNING = ("\r\n\r\n\x1b[33mThis task is designated as interactive; however, you lack the permission to interact "
           "with terminals. It will still execute, but you will be unable to interact with it.\x1b[0m\r\n\r\n")


def header(task, server):
    return "\r\n\r\n\x1b[40m\x1b[36mTask: %s @%s\x1b[0m\x1b[0m\r\n" % (task, server)


class Shared:
    """A folder that the test login can write: the tasks' log and flags."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="tx-ws-", dir="/tmp")
        os.chmod(self.path, 0o1777)
        self.log = os.path.join(self.path, "log")
        self.started = os.path.join(self.path, "started")
        self.release = os.path.join(self.path, "release")

    def lines(self):
        if not os.path.exists(self.log):
            return []
        return [tuple(line.split()) for line in open(self.log).read().splitlines()]

    def close(self):
        # Lets a held task end, whatever the test did.
        open(self.release, "w").close()
        shutil.rmtree(self.path, ignore_errors=True)


def logged(shared, step):
    # The step's name and the port of the sshd that ran it.
    return 'echo "%s ${SSH_CONNECTION##* }" >> %s' % (step, shared.log)


def tasks(shared):
    return [
        {"name": "build", "cmds": [logged(shared, "build"), "echo built"]},
        {"name": "migrate", "cmds": [logged(shared, "migrate"), "echo migrated"]},
        {"name": "restart", "cmds": ["# comment lines are skipped", logged(shared, "restart"), "echo restarted"]},
        # Holds its shell until the test releases it. The wait runs in one
        # child process, so every process listing sees the shell busy (a loop
        # in the shell itself shows only its short-lived sleeps, which a
        # listing can miss).
        {"name": "hold", "cmds": ["bash -c 'touch %s; while [ ! -e %s ]; do sleep 0.1; done'; echo released"
                                  % (shared.started, shared.release)]},
        {"name": "inter", "interaction": "interactive", "cmds": ["echo ready-$((2*3))"]},
        {"name": "mark", "cmds": ["echo mark-$((8*8))"]},
    ]


PIPELINES = [
    {"name": "deploy", "steps": [{"target": "web1", "tasks": ["build"]}, {"target": "db1", "tasks": ["migrate"]},
                                 {"target": "web1", "tasks": ["restart"]}]},
    {"name": "fragile", "steps": [{"target": "web1", "tasks": ["hold"]}, {"target": "db1", "tasks": ["migrate"]}]},
    {"name": "lost", "steps": [{"target": "web1", "tasks": ["build"]}, {"target": "nosuch", "tasks": ["migrate"]}]},
]


@pytest.fixture
def shared():
    folder = Shared()
    yield folder
    folder.close()


@pytest.fixture
def servers(sshd_factory):
    return {"web1": sshd_factory(), "db1": sshd_factory()}


@pytest.fixture
def make_client(webhost, cloud, servers, shared):
    def make(accesses=None):
        any_sshd = servers["web1"]
        session = session_record(any_sshd, accesses, [{"key": key, "address": s.host, "port": s.port}
                                                      for key, s in servers.items()])
        session["tasks"] = tasks(shared)
        session["pipelines"] = PIPELINES
        return BrowserClient(webhost, cloud, session, credentials_for(any_sshd, server_keys=servers))
    return make


@pytest.fixture
def client(make_client):
    return make_client()


@pytest.fixture
def stream(client):
    ws = WorkspaceStream(client)
    yield ws
    ws.close()


def in_background(call, *args):
    """Runs call(*args) on a thread; gives a function that joins it and
    returns its result."""
    result = []
    thread = threading.Thread(target=lambda: result.append(call(*args)), daemon=True)
    thread.start()

    def join(timeout=60):
        thread.join(timeout)
        assert not thread.is_alive(), "the call did not return"
        return result[0]
    return join


@pytest.mark.parametrize("run_mode", ["", "command"])
def test_pipeline_runs_merged_steps_server_by_server(client, stream, servers, shared, run_mode):
    result = client.call("callPipeline", {"pipelineName": "deploy", "runMode": run_mode})
    web1, db1 = str(servers["web1"].port), str(servers["db1"].port)
    # Each task finished before the next one started.
    assert shared.lines() == [("build", web1), ("restart", web1), ("migrate", db1)]
    if run_mode == "command":
        assert result == "built\nrestarted\nmigrated\n"
    else:
        headers = [header("build", "web1"), header("restart", "web1"), header("migrate", "db1")]
        assert result == "".join(headers)
        data = stream.wait_for(b"migrated").decode(errors="replace")
        assert [data.find(h) for h in headers] == sorted(data.find(h) for h in headers)
        assert -1 not in [data.find(h) for h in headers]
        # Every data frame names the server whose output it carries.
        web1_data, db1_data = stream.data_of("web1"), stream.data_of("db1")
        assert b"built" in web1_data and b"restarted" in web1_data and b"migrated" not in web1_data
        assert b"migrated" in db1_data and b"built" not in db1_data
        assert len(web1_data) + len(db1_data) == len(stream.data())


def test_busy_server_stops_pipeline_before_any_task(client, stream, servers, shared):
    assert client.call("callTask", {"taskKey": "hold", "serverKey": "db1"}) == header("hold", "db1")
    wait_for(lambda: os.path.exists(shared.started), what="the held task to start")
    assert client.call("testIfTaskCanRunOnServer", {"serverKey": "db1"}) is False
    assert client.call("testIfPipelineCanRun", {"pipelineName": "deploy"}) is False
    assert client.call("testIfPipelineCanRun", {"pipelineName": "lost"}) is True  # web1 is free

    assert client.call("callPipeline", {"pipelineName": "deploy"}) == {}
    assert client.call("callTask", {"taskKey": "migrate", "serverKey": "db1"}) == {}
    wait_for(lambda: stream.data().count(BUSY) == 2, what="one busy text per refusal")
    assert b"Task: build" not in stream.data() and shared.lines() == []
    assert ssh_connections(servers["web1"].port) == 0

    open(shared.release, "w").close()
    wait_for(lambda: client.call("testIfPipelineCanRun", {"pipelineName": "deploy"}) is True,
             what="db1 to be free again")


@pytest.mark.parametrize("accesses,reaches_shell", [({"terminal": True}, True), ({}, False)])
def test_interactive_task_takes_typed_input_until_a_plain_task(make_client, servers, accesses, reaches_shell):
    client = make_client(accesses)
    stream = WorkspaceStream(client)
    try:
        client.call("callTask", {"taskKey": "inter", "serverKey": "web1"})
        data = stream.wait_for(b"ready-6")
        assert (WARNING.encode() in data) is not reaches_shell
        assert stream.wait_for_title(1) == ["web1" if reaches_shell else ""]
        wait_for(lambda: client.call("testIfTaskCanRunOnServer", {"serverKey": "web1"}) is True)

        type_text(stream.ws, "workspace", "echo typed-$((6*7))\n")
        if reaches_shell:
            stream.wait_for(b"typed-42")
        # A plain task on any server clears the working channel.
        client.call("callTask", {"taskKey": "build", "serverKey": "db1"})
        assert stream.wait_for_title(2)[1] == ""
        type_text(stream.ws, "workspace", "echo typed-$((7*7))\n")
        wait_idle(client, "web1")
        client.call("callTask", {"taskKey": "mark", "serverKey": "web1"})
        data = stream.wait_for(b"mark-64")
        assert (b"typed-42" in data) is reaches_shell
        assert b"typed-49" not in data
    finally:
        stream.close()


def test_server_lost_mid_task_does_not_hold_the_pipeline(client, stream, servers, shared):
    join = in_background(client.call, "callPipeline", {"pipelineName": "fragile"})
    wait_for(lambda: os.path.exists(shared.started), what="the held task to start")
    servers["web1"].stop()
    result = join()
    assert result == header("hold", "web1") + header("migrate", "db1")
    assert shared.lines() == [("migrate", str(servers["db1"].port))]


def test_server_lost_mid_command_is_said_and_the_next_task_reconnects(client, stream, servers, shared):
    assert client.call("callTask", {"taskKey": "hold", "serverKey": "web1"}) == header("hold", "web1")
    wait_for(lambda: os.path.exists(shared.started), what="the held task to start")
    assert servers["web1"].kill_connections() > 0
    stream.wait_for(b"\x1b[40mweb1\x1b[0m \x1b[31mconnection lost\x1b[0m")
    client.call("callTask", {"taskKey": "build", "serverKey": "web1"})
    wait_for(lambda: shared.lines() == [("build", str(servers["web1"].port))], what="build on a new connection")


@pytest.mark.parametrize("pipeline,expected,ran", [
    ("lost", {"errinfo": "Server not found"}, [("build", "web1")]),
    ("no such pipeline", "", []),
])
def test_pipeline_end_cases(client, stream, servers, shared, pipeline, expected, ran):
    assert client.call("testIfPipelineCanRun", {"pipelineName": pipeline}) is True
    assert client.call("callPipeline", {"pipelineName": pipeline}) == expected
    assert shared.lines() == [(step, str(servers[key].port)) for step, key in ran]


def test_closing_the_workspace_stops_a_running_pipeline(client, stream, servers, shared):
    join = in_background(client.call, "callPipeline", {"pipelineName": "fragile"})
    wait_for(lambda: os.path.exists(shared.started), what="the held task to start")
    stream.close()
    result = join()
    assert "pipeline stopped" in result["errinfo"]
    wait_for(lambda: ssh_connections(servers["web1"].port) == 0, what="web1's connection to close")
    assert ssh_connections(servers["db1"].port) == 0
    assert shared.lines() == []


def test_concurrent_first_tasks_share_one_connection(client, stream, servers, shared):
    joins = [in_background(client.call, "callTask", {"taskKey": "build", "serverKey": "web1"}) for _ in range(3)]
    answers = [join() for join in joins]
    assert answers.count(header("build", "web1")) >= 1
    assert ssh_connections(servers["web1"].port) == 1
    assert client.call("closeCombConnections") == {}
    wait_for(lambda: ssh_connections(servers["web1"].port) == 0, what="the connection to close")


def test_unreachable_server_shows_its_key_and_failure_then_counts_busy(client, stream, servers):
    servers["db1"].stop()
    assert client.call("callTask", {"taskKey": "build", "serverKey": "db1"}) == {}
    failure = stream.wait_for(b"\x1b[40mdb1\x1b[0m \x1b[31m")
    assert b"Task: build" not in failure
    # The failed connection stays registered until the workspace closes.
    assert client.call("testIfTaskCanRunOnServer", {"serverKey": "db1"}) is False
    assert client.call("callTask", {"taskKey": "build", "serverKey": "db1"}) == {}
    stream.wait_for(BUSY)
    assert client.call("closeCombConnections") == {}
    assert client.call("testIfTaskCanRunOnServer", {"serverKey": "db1"}) is True
