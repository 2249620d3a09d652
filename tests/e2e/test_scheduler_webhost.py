"""The scheduler of a running tarvex-webhost: schedule items from
webhost.json run on a real sshd, every run is logged in SQLite, results are
notified through the account service (the stand-in, which records the
signed request), and the log is read through signed routes whose signatures
are built here with Python's hmac."""
import hashlib
import hmac
import json
import secrets
import time

import pytest
import requests

from terminal_support import wait_for

KEY = "SchedKey0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOP"
TEAM = "T1"


def sign(key, nonce, ts):
    return hmac.new(key.encode(), (nonce + ts).encode(), hashlib.sha256).hexdigest()


def signed_get(host, path, **params):
    nonce = secrets.token_hex(4)
    ts = str(int(time.time()))
    query = dict(params, nonce=nonce, ts=ts, sig=sign(KEY, nonce, ts))
    return requests.get(host.base_url + path, params=query, timeout=30).json()


def write_setup(home, sshd, origin, items):
    data = home / ".tarvex"
    (data / "teams").mkdir(parents=True, exist_ok=True)
    team = {
        "tname": "Team one",
        "servers": [{"key": "web1", "address": sshd.host, "port": sshd.port}],
        "tasks": [{"name": "hello", "cmds": ["echo hello-$((6*7)) done"]}],
        "pipelines": [],
    }
    (data / "teams" / (TEAM + ".json")).write_text(json.dumps(team))
    credentials = {
        "credentialListing": [{"alias": "login", "type": "password", "username": sshd.user,
                               "password": sshd.password}],
        "credentialMapping": {TEAM: {"web1": "login"}},
    }
    (data / "credentials.json").write_text(json.dumps(credentials))
    (data / "credentials.json").chmod(0o600)
    (data / "webhost.json").write_text(json.dumps({"tbh": origin, "schedules": items}))


def item(title, **fields):
    record = {"title": title, "type": "one_time", "tname": "Team one", "tid": TEAM, "running": True,
              "action": ":hello@web1", "start": int(time.time() * 1000) - 5000, "runMode": "command"}
    record.update(fields)
    return record


@pytest.fixture
def setup(launch, free_port, cloud, home, sshd):
    port = free_port()
    origin = "http://127.0.0.1:%d" % port
    items = [
        item("cmd once", recipients=["ops@example.invalid"], regex=r"hello-\d+"),
        item("no regex match", recipients=["ops@example.invalid"], regex="ERROR"),
        item("bad interval", type="interval", interval=0),
        {"title": "broken", "type": "one_time", "running": True},  # no team: skipped, the rest still run
        item("stopped", running=False),
    ]
    write_setup(home, sshd, origin, items)

    def start():
        return launch("tarvex-webhost", ["--host", "127.0.0.1", "--port", port], port=port,
                      env={"WEBHOST_CONFIG": KEY + "@" + origin})

    return start, origin


def rows(host, **params):
    return signed_get(host, "/schedule/logs", tid=TEAM, **params)


def test_one_time_items_run_once_log_and_notify(setup, cloud):
    start, origin = setup
    host = start()
    wait_for(lambda: rows(host).get("total") == 2, timeout=60, what="two runs to be logged")
    page = rows(host)
    by_title = {row["sch"]: row for row in page["list"]}
    assert set(by_title) == {"cmd once", "no regex match"}
    assert "hello-42 done" in by_title["cmd once"]["out1"]
    assert [s["title"] for s in page["schs"]][:2] == ["cmd once", "no regex match"]
    assert "Initialized 3 items in scheduler" in host.log_text()
    assert "broken" in host.log_text()

    # Only the matching run notifies, with the matched text, signed with the host's key.
    notes = cloud.wait_for_requests("/notification", count=1, timeout=30)
    time.sleep(1)
    notes = cloud.requests("/notification")
    assert len(notes) == 1
    note = notes[0]
    headers, body = note["headers"], note["json"]
    assert headers["signature"] == sign(KEY, headers["nonce"], headers["timestamp"])
    assert headers["tbh"] == origin
    assert list(body) == ["sig", "recipients", "message", "mid", "title", "tbh"]
    assert body["sig"] == headers["signature"]
    assert body["message"] == "hello-42"
    assert body["mid"] == by_title["cmd once"]["id"]

    # The link answers that run's row; anything else is not found.
    linked = requests.get(host.base_url + "/log/" + body["sig"], timeout=30).json()
    assert linked["id"] == body["mid"] and linked["sch"] == "cmd once" and linked["tsText"]
    assert requests.get(host.base_url + "/log/" + "0" * 64, timeout=30).json() == {"errinfo": "Not found"}

    # Paging and search.
    assert rows(host, pageSize="1")["total"] == 2 and len(rows(host, pageSize="1")["list"]) == 1
    assert [r["sch"] for r in rows(host, qrytxt="REGEX")["list"]] == ["no regex match"]
    assert rows(host, sch="cmd once")["total"] == 1
    assert signed_get(host, "/schedule/logs", tid="nope") == {"errinfo": "Invalid team."}
    assert requests.get(host.base_url + "/schedule/logs", params={"tid": TEAM}, timeout=30).json() == \
        {"errinfo": "Invalid request"}

    # A reload does not replay past one-time items, nor does a restart.
    assert signed_get(host, "/callback/webhost") == {"data": "ok"}
    time.sleep(2)
    assert rows(host)["total"] == 2
    assert host.stop() == 0
    host = start()
    time.sleep(3)
    assert rows(host)["total"] == 2


def test_shell_runs_log_bursts_and_a_reload_lets_a_run_finish(launch, free_port, cloud, home, sshd):
    port = free_port()
    origin = "http://127.0.0.1:%d" % port
    now_ms = int(time.time() * 1000)
    items = [
        item("shell long", runMode="shell", action="@web1:long", recipients=["ops@example.invalid"]),
        item("shell quiet", runMode="shell", action="@web1:quiet", recipients=["ops@example.invalid"],
             regex="ERROR", start=now_ms + 4000),
        item("slow", action=":slow@web1", start=now_ms + 8000),
    ]
    write_setup(home, sshd, origin, items)
    team_path = home / ".tarvex" / "teams" / (TEAM + ".json")
    team = json.loads(team_path.read_text())
    team["tasks"] += [{"name": "long", "cmds": ["printf 'x%.0s' $(seq 600); echo"]},
                      {"name": "quiet", "cmds": ["echo all-fine"]},
                      {"name": "slow", "cmds": ["sleep 4; echo slow-done"]},
                      {"name": "later", "cmds": ["echo later-ran"]}]
    team_path.write_text(json.dumps(team))
    host = launch("tarvex-webhost", ["--host", "127.0.0.1", "--port", port], port=port,
                  env={"WEBHOST_CONFIG": KEY + "@" + origin})

    # A shell burst longer than 512 characters: the row keeps it whole, the
    # notification carries its first 512 characters and "...".
    # Each burst that reaches a waiting shell is one notification (the
    # prompt's own bursts too); the one with the output is cut.
    def output_note():
        notes = [n["json"] for n in cloud.requests("/notification") if "x" * 100 in n["json"]["message"]]
        return notes[0] if notes else None

    wait_for(output_note, timeout=60, what="the long output's notification")
    note = output_note()
    assert note["title"] == "shell long"
    assert len(note["message"]) == 515 and note["message"].endswith("x...")
    long_row = rows(host, sch="shell long")["list"][0]
    assert "x" * 600 in long_row["out1"]

    # Output without the pattern is logged but not notified.
    wait_for(lambda: "all-fine" in "".join(r["out1"] for r in rows(host, sch="shell quiet")["list"]),
             timeout=60, what="the quiet run's output")

    # A reload while the slow run goes on: the run finishes into its row and
    # the new runner runs the new item.
    wait_for(lambda: rows(host, sch="slow")["total"] == 1, timeout=60, what="the slow run to start")
    items.append(item("later", action=":later@web1", start=int(time.time() * 1000) + 1000))
    (home / ".tarvex" / "webhost.json").write_text(json.dumps({"tbh": origin, "schedules": items}))
    assert signed_get(host, "/callback/webhost") == {"data": "ok"}
    wait_for(lambda: "slow-done" in rows(host, sch="slow")["list"][0]["out1"], timeout=60, what="the slow run")
    wait_for(lambda: rows(host, sch="later")["total"] == 1 and "later-ran" in rows(host, sch="later")["list"][0]["out1"],
             timeout=60, what="the new item to run")
    assert rows(host, sch="slow")["total"] == 1
    assert {n["json"]["title"] for n in cloud.requests("/notification")} == {"shell long"}


def test_back_to_back_runs_on_one_server_all_run(launch, free_port, cloud, home, sshd):
    # Runs due together on one server follow each other on the runner: each
    # one finds the server's shell still settling after the one before, and
    # waits for it instead of being refused.
    port = free_port()
    origin = "http://127.0.0.1:%d" % port
    start = int(time.time() * 1000) + 3000
    titles = ["burst %d" % i for i in range(6)]
    items = [item("warm", start=start - 2000)] + [item(t, start=start) for t in titles]
    write_setup(home, sshd, origin, items)
    host = launch("tarvex-webhost", ["--host", "127.0.0.1", "--port", port], port=port,
                  env={"WEBHOST_CONFIG": KEY + "@" + origin})

    def burst_rows():
        return [r for r in rows(host, pageSize="50").get("list", []) if r["sch"] in titles]

    wait_for(lambda: len(burst_rows()) == len(titles) and all(r["out1"] for r in burst_rows()),
             timeout=120, what="every run of the burst to finish")
    assert {r["sch"]: "hello-42 done" in r["out1"] for r in burst_rows()} == {t: True for t in titles}
