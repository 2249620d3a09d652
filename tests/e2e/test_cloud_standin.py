"""The cloud service stand-in itself: the other tests rely on it answering and
recording exactly what they told it to."""

import hashlib
import hmac
import signal
import subprocess
import sys
import threading
import time

import pytest
import requests

from conftest import SUPPORT_DIR

TEAM1 = {"team0": "t1", "teams": {"t1": {"tname": "One"}, "t2": {"tname": "Two"}},
         "servers": [{"key": "a b", "address": "127.0.0.1"}, {"key": "web"}],
         "tasks": [{"name": "build"}], "pipelines": [{"name": "ship", "steps": []}]}
TEAM2 = {"team0": "t2", "servers": []}


def call(cloud, method, endpoint, token="tok", timeout=5, headers=None, **kwargs):
    headers = dict(headers or {}, **({"Authorization": "Bearer " + token} if token else {}))
    return requests.request(method, cloud.api_url + endpoint, headers=headers, timeout=timeout, **kwargs)


@pytest.fixture
def signed_in(cloud):
    cloud.set_session("tok", TEAM1)
    cloud.set_session("tok", TEAM2, current=False)
    return cloud


def test_session_follows_token_team_switch_and_signout(signed_in):
    cloud = signed_in
    assert call(cloud, "POST", "/user/test", json={}).json() == TEAM1
    assert "errinfo" in call(cloud, "POST", "/user/test", token="other", json={}).json()
    assert "errinfo" in call(cloud, "POST", "/user/test", token=None, json={}).json()

    assert "errinfo" in call(cloud, "POST", "/user/team", json={"tid": "t9"}).json()
    assert call(cloud, "POST", "/user/team", json={"tid": "t2"}).json() == TEAM2
    assert call(cloud, "POST", "/user/test", json={}).json() == TEAM2

    assert call(cloud, "POST", "/signout", json={}).json() == {}
    assert "errinfo" in call(cloud, "POST", "/user/test", json={}).json()


@pytest.mark.parametrize("rule, status, expected", [
    (lambda c: c.refuse("/user/test", "Nope", times=1), 200, {"errinfo": "Nope"}),
    (lambda c: c.fail("/user/test", 401, {"errinfo": "Unauthorized"}, times=1), 401, {"errinfo": "Unauthorized"}),
    (lambda c: c.fail("/user/test", times=1), 500, None),
    (lambda c: c.reply("/user/test", {"team0": "canned"}, times=1), 200, {"team0": "canned"}),
    (lambda c: c.add_rule("/user/test", "reply", text="<html>", times=1), 200, "<html>"),
], ids=["refuse", "fail-401", "fail-default", "canned", "not-json"])
def test_rule_answers_once_then_default_resumes(signed_in, rule, status, expected):
    cloud = signed_in
    rule(cloud)
    # A rule for another method must not interfere.
    cloud.refuse("/user/test", "only for DELETE", method="DELETE")

    first = call(cloud, "POST", "/user/test", json={})
    assert first.status_code == status
    if isinstance(expected, str):
        assert first.text == expected
    elif expected is not None:
        assert first.json() == expected
    else:
        assert "errinfo" in first.json()
    assert call(cloud, "POST", "/user/test", json={}).json() == TEAM1


@pytest.mark.parametrize("mode, error", [("hang", requests.ReadTimeout), ("drop", requests.ConnectionError)])
def test_no_answer_modes(cloud, mode, error):
    cloud.add_rule("/user/test", mode, seconds=300)
    with pytest.raises(error):
        call(cloud, "POST", "/user/test", json={}, timeout=0.5)
    assert cloud.requests("/user/test")[0]["reply"] == {"mode": mode}

    # A hanging reply must not keep the stand-in from stopping.
    stopper = threading.Thread(target=cloud.stop)
    stopper.start()
    stopper.join(10)
    assert not stopper.is_alive()


def test_requests_are_recorded_with_delete_query_decoded(signed_in):
    cloud = signed_in
    anonymous = call(cloud, "DELETE", "/user/servers?key=a+b", token=None, headers={"User-Agent": "TarvexDesktop/1"})
    assert "errinfo" in anonymous.json()
    call(cloud, "DELETE", "/user/servers?key=a+b")
    call(cloud, "POST", "/user/landing", data='{"z": 1, "a": "\u00e9"}'.encode(),
         headers={"Content-Type": "application/json"})

    first, second = cloud.wait_for_requests("/user/servers", count=2, method="DELETE")
    assert first["token"] is None and first["headers"]["user-agent"] == "TarvexDesktop/1"
    assert second["target"] == "/txapi/user/servers?key=a+b"
    assert second["query"] == {"key": "a b"}
    assert second["token"] == "tok" and second["headers"]["authorization"] == "Bearer tok"
    assert second["body"] == "" and second["json"] is None
    assert second["reply"] == {"status": 200, "body": {"servers": [{"key": "web"}]}}

    landing = cloud.requests("/user/landing")[0]
    assert list(landing["json"]) == ["z", "a"] and landing["json"]["a"] == "\u00e9"
    assert landing["headers"]["content-type"] == "application/json"

    with pytest.raises(TimeoutError):
        cloud.wait_for_requests("/user/servers", count=3, timeout=0.2)


def test_team_lists_merge_replace_and_delete(signed_in):
    cloud = signed_in
    servers = call(cloud, "POST", "/user/servers", json={"servers": [{"key": "web", "port": 2222}, {"key": "db"}]})
    assert servers.json() == {"servers": [TEAM1["servers"][0], {"key": "web", "port": 2222}, {"key": "db"}]}

    tasks = call(cloud, "POST", "/user/tasks", json={"tasks": [{"name": "test"}]}).json()
    assert tasks == {"tasks": [{"name": "build"}, {"name": "test"}], "pipelines": TEAM1["pipelines"]}
    assert call(cloud, "DELETE", "/user/tasks?key=build").json() == {"tasks": [{"name": "test"}]}

    call(cloud, "POST", "/user/excludes", json={"excludes": ["*.o", "build"]})
    assert call(cloud, "POST", "/user/excludes", json={"excludes": ["dist"]}).json() == {"excludes": ["dist"]}

    session = cloud.session("tok")
    assert [s["key"] for s in session["servers"]] == ["a b", "web", "db"]
    assert [t["name"] for t in session["tasks"]] == ["test"]
    assert session["excludes"] == ["dist"]


def test_signin_checks_signature_and_exchanges_code_once(cloud):
    tbh = "http://127.0.0.1:19790"
    cloud.set_host_key(tbh, "k3y")
    cloud.signin_code("code1", "tok-new")
    record = {"cid": "c1", "ua": "TarvexDesktop h\u00e9", "tbh": tbh, "nonce": "Ab3dE5gH"}
    # Sorted keys, no blanks, non-ASCII escaped with lowercase hex.
    text = '{"cid":"c1","nonce":"Ab3dE5gH","tbh":"http://127.0.0.1:19790","ua":"TarvexDesktop h\\u00e9"}'
    sig = hmac.new(b"k3y", text.encode(), hashlib.sha256).hexdigest()

    assert "errinfo" in call(cloud, "POST", "/signin/getready", None, json=dict(record, sig="0" * 64)).json()
    assert "errinfo" in call(cloud, "POST", "/signin/getready", None,
                             json=dict(record, tbh="http://127.0.0.1:1", sig=sig)).json()
    state = call(cloud, "POST", "/signin/getready", None, json=dict(record, sig=sig)).json()["state"]

    finish = {"code": "code1", "state": state, "cid": "c1"}
    assert "errinfo" in call(cloud, "POST", "/signin/finish", None, json=dict(finish, cid="c2")).json()
    assert call(cloud, "POST", "/signin/finish", None, json=finish).json() == {"data": {"token": "tok-new"}, "tbh": tbh}
    assert "errinfo" in call(cloud, "POST", "/signin/finish", None, json=finish).json()


@pytest.mark.parametrize("how", ["shutdown", "sigterm"])
def test_out_of_process_control_api(tmp_path, how):
    port_file = tmp_path / "port"
    proc = subprocess.Popen([sys.executable, str(SUPPORT_DIR / "cloud_standin.py"), "--port", "0",
                             "--port-file", str(port_file)])
    try:
        deadline = time.monotonic() + 20
        while not port_file.exists():
            assert proc.poll() is None and time.monotonic() < deadline, "stand-in did not start"
            time.sleep(0.05)
        base = "http://127.0.0.1:%d" % int(port_file.read_text())
        control = base + "/__standin/"

        assert requests.post(control + "session", json={"token": "tok", "session": TEAM1}).status_code == 200
        assert requests.post(control + "rule", json={"endpoint": "/user/team", "mode": "refuse", "text": "no"}).ok
        assert requests.post(control + "rule", json={"endpoint": "/user/team", "mode": "bogus"}).status_code == 400
        assert requests.post(control + "rule", json={"mode": "hang"}).status_code == 400

        auth = {"Authorization": "Bearer tok"}
        assert requests.post(base + "/txapi/user/test", json={}, headers=auth).json() == TEAM1
        assert requests.post(base + "/txapi/user/team", json={"tid": "t1"}, headers=auth).json() == {"errinfo": "no"}

        seen = requests.get(control + "requests", params={"endpoint": "/user/team", "min": 1, "timeout": 5}).json()
        assert not seen["timed_out"] and seen["requests"][0]["json"] == {"tid": "t1"}
        waited = requests.get(control + "requests", params={"min": 3, "timeout": 0.2}).json()
        assert waited["timed_out"] and len(waited["requests"]) == 2
        assert requests.get(control + "session", params={"token": "tok"}).json() == {"session": TEAM1}

        if how == "shutdown":
            assert requests.post(control + "shutdown", json={}).ok
        else:
            proc.send_signal(signal.SIGTERM)
        assert proc.wait(10) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
