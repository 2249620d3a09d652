"""Terminal tabs and the WebSocket stream channel of tarvex-webhost, driven as
the front-end drives them, against a real sshd and the cloud stand-in."""
import base64
import json
import os
import secrets
import threading
import time

import pytest
import requests
import websocket

from terminal_support import (BrowserClient, credentials_for, is_closed_by_server, read_event,
                              read_terminal_until, send, session_record, ssh_connections, type_text,
                              wait_for)

EXPIRED = {"errinfo": "Session expired. Please reload or re-open the app."}


@pytest.fixture
def client(webhost, cloud, sshd):
    return BrowserClient(webhost, cloud, session_record(sshd), credentials_for(sshd))


def open_tab(client, key="tab1"):
    tab = client.socket(key)
    assert client.call("createTermConnection", {"serverKey": "s1", "uniqueKey": key}) == {}
    return tab


def test_plain_get_of_the_stream_route_is_refused(webhost):
    r = requests.get(webhost.base_url + "/websocket", timeout=10)
    assert (r.status_code, r.text) == (400, "Expected WebSocket request.")


def test_typing_output_resize_and_exit_of_a_tab(client, sshd):
    workspace = client.socket("workspace")
    tab = open_tab(client)
    marker = "tx" + secrets.token_hex(6)
    # The shell computes the number, so the echo of the typed line cannot match.
    type_text(tab, "tab1", "echo %s-$((40+2))\n" % marker)
    read_terminal_until(tab, ("%s-42" % marker).encode())

    send(tab, "resize", "tab1", cols=120, rows=40)
    type_text(tab, "tab1", "stty size\n")
    read_terminal_until(tab, b"40 120")

    type_text(tab, "tab1", "exit\n")
    text, record = read_event(workspace)
    assert text == '{"uniqueKey": "tab1", "action": "closeThisTab"}'
    # The tab's connection stays until the page closes the tab.
    assert ssh_connections(sshd.port) == 1
    assert client.call("closeTermConnection", {"uniqueKey": "tab1"}) == {}
    wait_for(lambda: ssh_connections(sshd.port) == 0, what="the SSH connection to close")
    tab.close()
    workspace.close()


def test_server_lost_mid_command_is_said_in_the_tab_and_the_next_command_reconnects(client, sshd):
    workspace = client.socket("workspace")
    tab = open_tab(client)
    marker = "tx" + secrets.token_hex(6)
    type_text(tab, "tab1", "echo %s-$((20+1)); sleep 600\n" % marker)
    read_terminal_until(tab, ("%s-21" % marker).encode())
    assert sshd.kill_connections() > 0
    read_terminal_until(tab, b"\x1b[31mconnection lost\x1b[0m")
    # The tab stays open: no close-tab frame.
    workspace.settimeout(1)
    with pytest.raises(websocket.WebSocketTimeoutException):
        workspace.recv()
    type_text(tab, "tab1", "echo %s-$((20+2))\n" % marker)
    read_terminal_until(tab, ("%s-22" % marker).encode())
    assert ssh_connections(sshd.port) == 1
    tab.close()
    workspace.close()


def test_newer_connection_under_a_key_replaces_the_older(client):
    older = open_tab(client)
    # The shell's first prompt goes to the older connection, which is the
    # only one registered yet.
    read_terminal_until(older, b"$ ")
    newer = client.socket("tab1")
    marker = "tx" + secrets.token_hex(6)
    # A socket's messages are handled in order, so once this answer arrives
    # the newer registration is in force.
    type_text(newer, "tab1", "echo %s-$((0+1))\n" % marker)
    read_terminal_until(newer, ("%s-1" % marker).encode())
    drain(older)
    type_text(older, "tab1", "echo %s-$((1+1))\n" % marker)  # input works on either
    read_terminal_until(newer, ("%s-2" % marker).encode())
    older.settimeout(1)
    with pytest.raises(websocket.WebSocketTimeoutException):
        older.recv()
    # Closing the older connection leaves the newer one registered.
    older.close()
    type_text(newer, "tab1", "echo %s-$((2+1))\n" % marker)
    read_terminal_until(newer, ("%s-3" % marker).encode())
    newer.close()


@pytest.mark.parametrize("case", ["wrong token", "no uniqueKey", "not JSON"])
def test_unaccepted_message_closes_the_socket_and_touches_nothing(client, sshd, case):
    tab = open_tab(client)
    secret = "s3cr3t-" + secrets.token_hex(4)
    if case == "wrong token":
        # Refused before the upgrade, with the answer /api/ gives.
        with pytest.raises(websocket.WebSocketBadStatusException) as refused:
            client.socket(token="guess")
        assert refused.value.status_code == 200
    else:
        ws = client.socket()
        if case == "no uniqueKey":
            ws.send(json.dumps({"action": "init", "input": secret}))
        else:
            ws.send("{not json " + secret)
        assert is_closed_by_server(ws)
    # Nothing of the client was touched: its object, its terminal, its stream.
    assert client.call("testApi") == {"errinfo": "test called"}
    type_text(tab, "tab1", "echo ok-$((3*3))\n")
    read_terminal_until(tab, b"ok-9")
    assert ssh_connections(sshd.port) == 1
    assert secret not in client.host.log_text()


def test_closing_the_workspace_stream_ends_a_browser_client(client, sshd):
    workspace = client.socket("workspace")
    open_tab(client, "tab1")
    open_tab(client, "tab2")
    assert ssh_connections(sshd.port) == 2
    workspace.close()
    wait_for(lambda: ssh_connections(sshd.port) == 0, what="the terminals to close")
    wait_for(lambda: client.call("testApi") == EXPIRED, what="the API object to go")


def test_a_reloaded_page_keeps_the_client_when_the_old_stream_closes_late(client, sshd):
    old = client.socket("workspace")
    open_tab(client, "tab1")
    # The reloaded page, with the same cookies, loads the session and opens
    # its own stream before the old page's is seen to close; the old page's
    # shells end with its object.
    assert client.call("reloadUserSession", {"credentials": credentials_for(sshd)})["team0"]
    wait_for(lambda: ssh_connections(sshd.port) == 0, what="the old page's terminal to close")
    new = client.socket("workspace")
    # A tab's end is announced on the stream registered last: the new one.
    tab = open_tab(client, "tab2")
    type_text(tab, "tab2", "exit\n")
    assert read_event(new)[0] == '{"uniqueKey": "tab2", "action": "closeThisTab"}'
    old.close()
    # The new page goes on working after the old stream has gone.
    tab = open_tab(client, "tab3")
    type_text(tab, "tab3", "echo still-$((6*7))\n")
    read_terminal_until(tab, b"still-42")
    assert client.call("testApi") == {"errinfo": "test called"}
    new.close()
    wait_for(lambda: client.call("testApi") == EXPIRED, what="the API object to go")
    wait_for(lambda: ssh_connections(sshd.port) == 0, what="the terminals to close")


def test_an_open_tab_says_it_is_open(client):
    open_tab(client)
    assert client.call("getTermConnectionState", {"uniqueKey": "tab1"}) == {"state": "open"}
    client.call("closeTermConnection", {"uniqueKey": "tab1"})
    assert client.call("getTermConnectionState", {"uniqueKey": "tab1"}) == {"state": "none"}


def test_cross_origin_upgrade_is_refused(client):
    with pytest.raises(websocket.WebSocketBadStatusException) as refused:
        client.socket(origin="http://evil.example")
    assert refused.value.status_code == 403
    # The page's own origin, and a client that sends none, are served (on a
    # tab's key: closing the workspace stream would end the client).
    for options in ({"origin": "http://127.0.0.1:%d" % client.host.port}, {"suppress_origin": True}):
        ws = client.socket("tab1", **options)
        send(ws, "ping", "tab1")
        ws.close()


def test_wrong_password_shows_red_failure_text_in_the_tab(webhost, cloud, sshd):
    client = BrowserClient(webhost, cloud, session_record(sshd), credentials_for(sshd, password="wrong"))
    tab = open_tab(client)
    seen = read_terminal_until(tab, b"\x1b[0m")
    assert seen.startswith(b"\x1b[31m") and len(seen) > len(b"\x1b[31m\x1b[0m")
    # The failed tab stays registered; a second open changes nothing.
    assert client.call("createTermConnection", {"serverKey": "s1", "uniqueKey": "tab1"}) == {}
    tab.settimeout(1)
    with pytest.raises(websocket.WebSocketTimeoutException):
        tab.recv()
    # The page asks how the tab stands, to show a failed tab as failed.
    state = client.call("getTermConnectionState", {"uniqueKey": "tab1"})
    assert state["state"] == "failed" and state["error"], state
    assert client.call("getTermConnectionState", {"uniqueKey": "nosuch"}) == {"state": "none"}


@pytest.mark.parametrize("accesses,servers,params,expected", [
    ({}, None, {"serverKey": "s1"}, "Terminal access denied"),
    ({"terminal": False}, None, {"serverKey": "s1"}, "Terminal access denied"),
    (None, [], {"serverKey": "s1"}, "Session expired, please reload or re-open the app."),
    (None, None, {"serverKey": "nosuch"}, "Server not found"),
])
def test_refused_terminal_opens(webhost, cloud, sshd, accesses, servers, params, expected):
    client = BrowserClient(webhost, cloud, session_record(sshd, accesses, servers), credentials_for(sshd))
    assert client.call("createTermConnection", dict(params, uniqueKey="tab1")) == {"errinfo": expected}
    assert ssh_connections(sshd.port) == 0


def test_concurrent_opens_of_one_tab_make_one_connection(client, sshd):
    answers = []
    threads = [threading.Thread(target=lambda: answers.append(
        client.call("createTermConnection", {"serverKey": "s1", "uniqueKey": "tab1"}))) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert answers == [{}, {}, {}]
    assert ssh_connections(sshd.port) == 1


def test_slow_reader_holds_the_remote_program_back(client, sshd, tmp_path):
    tab = open_tab(client)
    done = "/tmp/tarvex-flow-" + secrets.token_hex(6)
    size = 24_000_000
    try:
        type_text(tab, "tab1", "head -c %d /dev/zero | base64 -w 0; touch %s; echo; echo END-$((5*5))\n"
                  % (size, done))
        # The page reads nothing for a while: far less than the output fits
        # in every buffer on the way, so the remote program must be waiting.
        time.sleep(4)
        assert not os.path.exists(done)
        rss_kib = int(next(line.split()[1] for line in open("/proc/%d/status" % client.host.popen.pid)
                           if line.startswith("VmRSS:")))
        assert rss_kib < 200 * 1024
        seen = read_terminal_until(tab, b"END-25", timeout=900)
        assert seen.count(b"A") >= size * 4 // 3 - 8
        assert os.path.exists(done)
    finally:
        if os.path.exists(done):
            os.unlink(done)


def test_closing_a_tab_whose_page_stopped_reading_does_not_wait_for_the_stall_limit(client, sshd):
    tab = open_tab(client)
    read_terminal_until(tab, b"$ ")
    type_text(tab, "tab1", "head -c 50000000 /dev/zero | base64\n")
    # The page reads nothing more: the tab's queue fills and its read loop
    # blocks handing the next output over.
    time.sleep(4)
    # Well under the 30 s after which a stalled stream is dropped anyway.
    assert client.call("closeTermConnection", {"uniqueKey": "tab1"}, timeout=10) == {}
    wait_for(lambda: ssh_connections(sshd.port) == 0, what="the SSH connection to close")
    tab.close()


def drain(ws, quiet=1.0):
    """Reads frames until none arrives for `quiet` seconds."""
    ws.settimeout(quiet)
    try:
        while True:
            ws.recv()
    except websocket.WebSocketTimeoutException:
        pass
