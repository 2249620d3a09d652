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
