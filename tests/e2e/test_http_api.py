"""The /api/<functionName> route of tarvex-webhost, driven as a browser or the
mobile app would, with the cloud stand-in as the account service."""
import socket

import pytest
import requests

SESSION = {
    "team0": "T1",
    "teams": {"T1": {"tname": "Team one"}},
    "servers": [{"key": "web", "address": "127.0.0.1"}],
    "accesses": {"writable": True, "sftp": False},
    "custom": {"kept": [1, 2]},
}


def call(host, name, cookies=None, json=None, headers=None, data=None):
    r = requests.post(host.base_url + "/api/" + name, cookies=cookies, json=json, data=data,
                      headers=headers, allow_redirects=False, timeout=30)
    return r


def signed_in(host, cloud, client_id="c-1", token="tok-1"):
    """A browser client whose session the cloud accepted: its object exists."""
    cloud.set_session(token, SESSION)
    r = call(host, "reloadUserSession", cookies={"client_id": client_id, "client_token": token})
    assert r.status_code == 200
    assert r.json()["team0"] == "T1"
    return {"client_id": client_id, "client_token": token}


@pytest.mark.parametrize("name,cookies,expected", [
    ("reloadUserSession", None, {}),
    ("testApi", None, {}),
    ("testApi", {"client_id": "c-9"}, {}),
    ("testApi", {"client_id": "nobody", "client_token": "t"},
     {"errinfo": "Session expired. Please reload or re-open the app."}),
    ("testApi", {"client_id": "nobody", "mobile_token": "t"},
     {"errinfo": "Session expired. Please reload or re-open the app."}),
])
def test_clients_without_a_session(webhost, name, cookies, expected):
    r = call(webhost, name, cookies=cookies)
    assert r.status_code == 200
    assert r.json() == expected


def test_signed_in_client_calls_operations(webhost, cloud):
    cookies = signed_in(webhost, cloud)
    session = cloud.requests("/user/test")[-1]
    assert session["token"] == "tok-1"
    assert call(webhost, "testApi", cookies=cookies).json() == {"errinfo": "test called"}
    assert call(webhost, "nosuch", cookies=cookies).json() == {"errinfo": "Function [nosuch] not found."}
    # Internal members are not operations.
    assert call(webhost, "getTaskObject", cookies=cookies).json() == {
        "errinfo": "Function [getTaskObject] not found."}
    assert call(webhost, "hasPermission", cookies=cookies, json={"perm": "writable"}).json() is True
    assert call(webhost, "hasPermission", cookies=cookies, json={"perm": "sftp"}).json() is False
    # An operation that returns nothing answers an empty record.
    assert call(webhost, "setTheme", cookies=cookies, json={"type": "light"}).json() == {}


def test_adopted_session_carries_client_id_defaults_and_unknown_keys(webhost, cloud):
    cloud.set_session("tok-1", SESSION)
    r = call(webhost, "reloadUserSession", cookies={"client_id": "c-1", "client_token": "tok-1"})
    session = r.json()
    assert session["clientId"] == "c-1"
    assert session["custom"] == {"kept": [1, 2]}
    assert session["credentials"] == {"credentialListing": [], "credentialMapping": {}}


def test_mobile_token_cookie_authenticates(webhost, cloud):
    cloud.set_session("mob-1", SESSION)
    cookies = {"client_id": "m-1", "mobile_token": "mob-1"}
    assert call(webhost, "reloadUserSession", cookies=cookies).json()["team0"] == "T1"
    assert call(webhost, "testApi", cookies=cookies).json() == {"errinfo": "test called"}


def test_rejected_reload_leaves_no_object_behind(webhost, cloud):
    cookies = {"client_id": "invented", "client_token": "not-a-token"}
    r = call(webhost, "reloadUserSession", cookies=cookies)
    assert r.json() == {"errinfo": "Invalid token"}
    assert call(webhost, "testApi", cookies=cookies).json() == {
        "errinfo": "Session expired. Please reload or re-open the app."}


def test_unreachable_cloud_leaves_no_object_behind(webhost, cloud):
    cloud.drop("/user/test")
    cookies = {"client_id": "c-2", "client_token": "tok-2"}
    assert call(webhost, "reloadUserSession", cookies=cookies).json() == {}
    assert call(webhost, "testApi", cookies=cookies).json() == {
        "errinfo": "Session expired. Please reload or re-open the app."}


def test_wrong_token_is_unauthorized_then_rate_limited(webhost, cloud):
    cookies = signed_in(webhost, cloud)
    wrong = dict(cookies, client_token="guess")
    answers = [call(webhost, "testApi", cookies=wrong).json() for _ in range(3)]
    assert answers == [{"errinfo": "Unauthorized."}] * 2 + [{"errinfo": "Too many requests."}]
    # The right token is never counted.
    for _ in range(4):
        assert call(webhost, "testApi", cookies=cookies).json() == {"errinfo": "test called"}


def test_token_without_client_id_is_rate_limited(webhost):
    answers = [call(webhost, "testApi", cookies={"client_token": "t"}).json() for _ in range(3)]
    assert answers == [{}, {}, {"errinfo": "Too many requests."}]


def test_unknown_client_id_is_rate_limited(webhost):
    cookies = {"client_id": "nobody", "client_token": "t"}
    answers = [call(webhost, "testApi", cookies=cookies).json() for _ in range(3)]
    assert answers[2] == {"errinfo": "Too many requests."}


def test_third_sign_in_call_within_a_second_is_refused(webhost):
    answers = [call(webhost, "signInWithEmail", json={}).json() for _ in range(3)]
    assert answers[2] == {"errinfo": "Too many requests."}
    assert answers[0] != answers[2]


def test_desktop_user_agent_without_the_desktop_token_is_not_signed_in(webhost, cloud):
    signed_in(webhost, cloud)
    desktop = {"User-Agent": "Mozilla/5.0 (X11) TarvexDesktop/3.9.23"}
    assert call(webhost, "testApi", headers=desktop).json() == {}
    # The desktop marker does not lend a browser's cookies to anyone.
    r = call(webhost, "testApi", headers=desktop, cookies={"client_id": "c-1", "client_token": "tok-1"})
    assert r.json() == {}


def test_body_declared_as_json_that_does_not_parse_calls_nothing(webhost, cloud):
    cloud.set_session("tok-1", SESSION)
    r = call(webhost, "reloadUserSession", data=b"{not json",
             headers={"Content-Type": "application/json"},
             cookies={"client_id": "c-1", "client_token": "tok-1"})
    assert r.status_code == 400
    assert cloud.requests("/user/test") == []
    # A body not declared as JSON is no params record at all.
    r = call(webhost, "reloadUserSession", data=b"{not json", headers={"Content-Type": "text/plain"},
             cookies={"client_id": "c-1", "client_token": "tok-1"})
    assert r.json()["team0"] == "T1"


def raw_exchange(port, data):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(data)
        chunks = []
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            chunks.append(chunk)
        return b"".join(chunks)


def test_oversized_body_is_refused_without_reading_it(webhost):
    head = (b"POST /api/testApi HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            b"Content-Length: 1073741824\r\n\r\n{")
    answer = raw_exchange(webhost.port, head)
    assert answer.startswith(b"HTTP/1.1 413 ")


def test_oversized_headers_are_refused(webhost):
    head = b"GET /index.html HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 70000 + b"\r\n\r\n"
    answer = raw_exchange(webhost.port, head)
    assert answer.startswith(b"HTTP/1.1 431 ")


def test_forwarded_for_is_ignored_without_a_trusted_proxy(webhost):
    answers = [call(webhost, "signInWithGithub", headers={"X-Forwarded-For": "10.0.0.%d" % i}).json()
               for i in range(3)]
    assert answers[2] == {"errinfo": "Too many requests."}


def test_forwarded_for_from_a_trusted_proxy_names_the_client(launch, free_port):
    port = free_port()
    host = launch("tarvex-webhost", ["--host", "127.0.0.1", "--port", port], port=port,
                  env={"TARVEX_TRUSTED_PROXIES": "127.0.0.1"})
    # Each client address has its own allowance; a spoofed first entry does
    # not make a new one.
    for client in ("10.0.0.1", "10.0.0.2"):
        answers = [call(host, "signInWithGithub", headers={"X-Forwarded-For": "1.2.3.%d, %s" % (i, client)}).json()
                   for i in range(3)]
        assert answers[2] == {"errinfo": "Too many requests."}
        assert answers[1] != answers[2]


def test_debug_mode_neither_limits_nor_logs_secrets(launch, free_port, home, cloud):
    port = free_port()
    host = launch("tarvex-webhost", ["--host", "127.0.0.1", "--port", port, "--debug", "1"], port=port)
    wrong = {"client_id": "nobody", "client_token": "secret-token-123"}
    answers = [call(host, "testApi", cookies=wrong, json={"password": "typed-secret-456"}).json()
               for _ in range(4)]
    assert answers == [{"errinfo": "Session expired. Please reload or re-open the app."}] * 4
    log = (home / "tarvex.log").read_text()
    assert "Websocket server started on port" in log
    assert "secret-token-123" not in log and "typed-secret-456" not in log


@pytest.mark.parametrize("origin,allowed", [
    ("http://localhost:3000", "http://localhost:3000"),
    ("http://127.0.0.1:19790", "http://127.0.0.1:19790"),
    ("http://evil.example", "http://127.0.0.1:3000"),
])
def test_debug_mode_cors_headers(launch, free_port, origin, allowed):
    port = free_port()
    host = launch("tarvex-webhost", ["--host", "127.0.0.1", "--port", port, "--debug", "1"], port=port)
    for r in (call(host, "testApi", headers={"Origin": origin}),
              requests.get(host.base_url + "/no/such", headers={"Origin": origin}, timeout=10)):
        assert r.headers["Access-Control-Allow-Origin"] == allowed
        assert r.headers["Access-Control-Allow-Methods"] == "GET, POST, PUT, OPTIONS"
        assert r.headers["Access-Control-Allow-Credentials"] == "true"


def test_a_slow_cloud_call_holds_up_no_other_client(webhost, cloud):
    import threading
    cookies = signed_in(webhost, cloud)
    cloud.set_session("slow", SESSION)
    cloud.reply("/user/test", SESSION, delay=3.0)
    slow = threading.Thread(target=call, args=(webhost, "reloadUserSession"),
                            kwargs={"cookies": {"client_id": "c-slow", "client_token": "slow"}})
    slow.start()
    try:
        cloud.wait_for_requests("/user/test", count=2)
        assert call(webhost, "testApi", cookies=cookies).json() == {"errinfo": "test called"}
        assert slow.is_alive(), "the other client's call should still be waiting for the cloud"
    finally:
        slow.join()


def test_port_already_taken_fails_start(bin_dir, home):
    import os
    import subprocess
    program = bin_dir / "tarvex-webhost"
    if not os.access(program, os.X_OK):
        pytest.skip("tarvex-webhost has not been built")
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        r = subprocess.run([str(program), "--host", "127.0.0.1", "--port", str(port)], capture_output=True,
                           text=True, timeout=30, env=dict(os.environ, HOME=str(home)))
    assert r.returncode == 1
    assert "Failed to start the server" in r.stderr


def _proc_text(pid, name):
    with open("/proc/%d/%s" % (pid, name), "rb") as f:
        return f.read()


@pytest.mark.parametrize("tunables", [None, "glibc.malloc.arena_max=4"])
def test_webhost_runs_without_the_per_thread_malloc_cache(launch, free_port, tunables):
    """The web host restarts itself in place with glibc's per-thread cache off
    (under load it held memory that other threads freed, growing without end);
    it keeps its pid, its name and the caller's other settings."""
    port = free_port()
    env = {} if tunables is None else {"GLIBC_TUNABLES": tunables}
    running = launch("tarvex-webhost", ["--host", "127.0.0.1", "--port", port], port=port, env=env)
    # The environment it was started with; glibc cuts the variable's value
    # at each ':' while it reads it.
    environ = _proc_text(running.popen.pid, "environ")
    assert b"glibc.malloc.tcache_count=0" in environ
    assert tunables is None or tunables.encode() in environ
    assert _proc_text(running.popen.pid, "comm").strip() == b"tarvex-webhost"
