"""Helpers for driving terminal tabs of tarvex-webhost as the front-end does:
a signed-in browser client whose session names the test sshd, and its
WebSocket streams."""
import base64
import json
import secrets
import subprocess
import threading
import time

import requests
import websocket

TEAM = "T1"


def session_record(sshd, accesses=None, servers=None):
    if servers is None:
        servers = [{"key": "s1", "address": sshd.host, "port": sshd.port}]
    return {
        "team0": TEAM,
        "teams": {TEAM: {"tname": "Team one"}},
        "servers": servers,
        "tasks": [],
        "accesses": {"terminal": True} if accesses is None else accesses,
    }


def credentials_for(sshd, password=None, server_keys=("s1",)):
    """The credentials record a client sends with reloadUserSession: the
    test login for each of `server_keys`."""
    return {
        "credentialListing": [{"alias": "login", "type": "password", "username": sshd.user,
                               "password": sshd.password if password is None else password}],
        "credentialMapping": {TEAM: {key: "login" for key in server_keys}},
    }


class BrowserClient:
    """One signed-in browser client of a running tarvex-webhost."""

    def __init__(self, host, cloud, session, credentials, client_id=None, token=None):
        self.host = host
        self.client_id = client_id or "c-" + secrets.token_hex(4)
        self.token = token or "t-" + secrets.token_hex(8)
        cloud.set_session(self.token, session)
        reply = self.call("reloadUserSession", {"credentials": credentials})
        assert reply.get("team0") == TEAM, reply

    @property
    def cookies(self):
        return {"client_id": self.client_id, "client_token": self.token}

    def call(self, name, params=None, cookies=None, timeout=60):
        r = requests.post(self.host.base_url + "/api/" + name, json=params, timeout=timeout,
                          cookies=self.cookies if cookies is None else cookies)
        assert r.status_code == 200, r.text
        return r.json()

    def socket(self, key=None, token=None, **options):
        """A WebSocket to /websocket with this client's cookies; with `key`
        it has sent "init" for that key."""
        cookie = "client_id=%s; client_token=%s" % (self.client_id, token or self.token)
        ws = websocket.create_connection("ws://127.0.0.1:%d/websocket" % self.host.port, cookie=cookie,
                                         timeout=30, skip_utf8_validation=True, **options)
        if key is not None:
            send(ws, "init", key)
        return ws


def send(ws, action, key, **fields):
    message = {"uniqueKey": key, **fields}
    if action is not None:
        message["action"] = action
    ws.send(json.dumps(message))


def type_text(ws, key, text):
    send(ws, None, key, input=text)


def read_terminal_until(ws, needle, timeout=30):
    """Decodes terminal data frames until their bytes contain `needle`;
    returns everything read."""
    seen = bytearray()
    deadline = time.monotonic() + timeout
    while True:
        ws.settimeout(max(0.1, deadline - time.monotonic()))
        try:
            chunk = base64.b64decode(ws.recv(), validate=True)
        except websocket.WebSocketTimeoutException:
            raise AssertionError("%r not seen within %s s; got %r" % (needle, timeout, bytes(seen[-2000:])))
        start = max(0, len(seen) - len(needle))
        seen += chunk
        if seen.find(needle, start) >= 0:
            return bytes(seen)


def read_event(ws, timeout=30):
    """One workspace frame: Base64 of spaced JSON. Gives (text, record)."""
    ws.settimeout(timeout)
    text = base64.b64decode(ws.recv(), validate=True).decode("ascii")
    return text, json.loads(text)


def is_closed_by_server(ws, timeout=10):
    """True once the server has closed the socket (close frame or EOF)."""
    ws.settimeout(timeout)
    try:
        while True:
            opcode, _ = ws.recv_data(control_frame=True)
            if opcode == websocket.ABNF.OPCODE_CLOSE:
                return True
    except (websocket.WebSocketConnectionClosedException, ConnectionError):
        return True
    except websocket.WebSocketTimeoutException:
        return False


def ssh_connections(port):
    """Established TCP connections to the sshd on `port` (from any client)."""
    out = subprocess.run(["ss", "-Htn", "state", "established", "( dport = :%d )" % port],
                         capture_output=True, text=True, check=True).stdout
    return len([line for line in out.splitlines() if line.strip()])


def wait_for(predicate, timeout=20, what="condition"):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


def wait_idle(client, server_key, settle=0.5, timeout=120):
    """Waits until the server's workspace connection has tested free for
    `settle` seconds on end, and returns when that began: the shell is
    briefly reported free between the two status decisions of one command,
    so a single free answer may not last."""
    deadline = time.monotonic() + timeout
    free_since = None
    while True:
        now = time.monotonic()
        if client.call("testIfTaskCanRunOnServer", {"serverKey": server_key}) is True:
            free_since = free_since or now
            if now - free_since >= settle:
                return free_since
        else:
            free_since = None
        assert now < deadline, "%s did not become free" % server_key
        time.sleep(0.005)


class WorkspaceStream:
    """The "workspace" WebSocket of a client, read on a background thread:
    the bytes of its data frames in order, and its tab-title frames (the
    working channel's server key) with their place in those bytes; also
    each server's own bytes, by the server key its data frames carry."""

    def __init__(self, client):
        self.ws = client.socket("workspace")
        self._data = bytearray()
        self._titles = []  # (offset in data, serverKey)
        self._by_server = {}  # serverKey -> bytearray
        self._cond = threading.Condition()
        self._closed = False
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        self.ws.settimeout(None)
        try:
            while True:
                frame = self.ws.recv()
                if not frame:
                    break
                record = json.loads(base64.b64decode(frame, validate=True))
                with self._cond:
                    if record.get("action") == "data":
                        chunk = base64.b64decode(record["data"])
                        self._data += chunk
                        self._by_server.setdefault(record.get("serverKey"), bytearray()).extend(chunk)
                    elif record.get("action") == "updateWorkspaceTabTitle":
                        self._titles.append((len(self._data), record["serverKey"]))
                    self._cond.notify_all()
        except (websocket.WebSocketException, OSError):
            pass
        finally:
            with self._cond:
                self._closed = True
                self._cond.notify_all()

    def data(self):
        with self._cond:
            return bytes(self._data)

    def data_of(self, server_key):
        with self._cond:
            return bytes(self._by_server.get(server_key, b""))

    def titles(self):
        with self._cond:
            return [key for _, key in self._titles]

    def wait_for(self, needle, timeout=30):
        """Waits until the data holds `needle` (bytes); returns all data."""
        with self._cond:
            if not self._cond.wait_for(lambda: needle in self._data or self._closed, timeout):
                raise AssertionError("%r not seen within %s s; got %r" % (needle, timeout, bytes(self._data[-2000:])))
            if needle not in self._data:
                raise AssertionError("stream closed before %r; got %r" % (needle, bytes(self._data[-2000:])))
            return bytes(self._data)

    def wait_for_title(self, count, timeout=30):
        """Waits for at least `count` tab-title frames; returns their keys."""
        with self._cond:
            if not self._cond.wait_for(lambda: len(self._titles) >= count, timeout):
                raise AssertionError("%d tab-title frames not seen; got %r" % (count, self._titles))
            return [key for _, key in self._titles]

    def close(self):
        """Closes the stream as a page does; the reader sees the reply."""
        if self._thread is None:
            return
        try:
            self.ws.send_close()
        except (websocket.WebSocketException, OSError):
            pass  # already closed by the server
        self._thread.join(10)
        self._thread = None
        self.ws.shutdown()
