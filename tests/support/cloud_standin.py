#!/usr/bin/python3
"""A stand-in for the cloud account service, for tests.

It serves the service's endpoints under /txapi from in-memory state and can be
told, per endpoint, to answer something else: a canned reply, a refusal (200
with {"errinfo": text}), an HTTP error status, a hang or a dropped connection.
It records every request it gets so that a test can check what was sent.

Two ways to use it:

* In process (pytest): ``CloudStandin()`` is both the state and the server;
  ``start()`` serves on 127.0.0.1 on a free port from a background thread,
  ``stop()`` ends it.  Every method below can be called from any thread.

* Out of process (GoogleTest, anything that speaks HTTP)::

      /usr/bin/python3 cloud_standin.py --port 0 --port-file F

  writes the chosen port to F once it listens and is driven over the control
  API on the same port (all bodies and answers are JSON):

      POST   /__standin/reset                  forget everything
      POST   /__standin/session                {token, session, current?}
      POST   /__standin/rule                   {endpoint, mode, method?, times?,
                                                 body?, text?, status?, seconds?,
                                                 delay?}
      POST   /__standin/clear_rules            {endpoint?}
      POST   /__standin/signin_code            {code, token}
      POST   /__standin/host_key               {tbh, key}
      POST   /__standin/signin_as              {token}
      GET    /__standin/requests?endpoint=&method=&min=&timeout=
                                               -> {requests, timed_out}
      DELETE /__standin/requests               forget the recorded requests
      GET    /__standin/session?token=T        -> {session}
      POST   /__standin/shutdown               stop the process (exit 0)

  SIGTERM and SIGINT stop it cleanly too (exit status 0).

The sign-in pages "/email-oauth?state=S" and "/signin-apple?state=S" stand for
the service's own pages where a person signs in: for a state that
/signin/getready issued, once a test has said who signs in (`signin_as`), they
answer 302 to the backend host's "/callback/oauth" with a fresh one-time `code`,
the `state` and the `cid`, as the real service does at the end of a sign-in.
Without a signed-in account they show a page that asks for one; an unknown
state gets 400.

Only the standard library is used, and it only ever listens on loopback.
"""

import argparse
import copy
import hashlib
import hmac
import ipaddress
import json
import os
import secrets
import signal
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, urlencode, urlsplit

API_ROOT = "/txapi"
CONTROL_ROOT = "/__standin"

# A hang must end by itself even when nobody stops the stand-in, so that a
# forgotten rule cannot keep a test run alive for ever.
MAX_HANG_SECONDS = 600.0

# The service's own pages where a person signs in (outside /txapi).
SIGNIN_PAGES = ("/email-oauth", "/signin-apple")

MODES = ("reply", "refuse", "fail", "hang", "drop")

# Team data lists that the service merges item by item (an item replaces the
# one with the same value in this field) and deletes by `key`.
KEYED_LISTS = {"servers": "key", "tasks": "name", "pipelines": "name"}
# Team data lists that the callers always send whole, so they replace the list.
WHOLE_LISTS = ("folders", "excludes")
PROJECT_LISTS = {"/user/local/items": "local_projects", "/user/sftp/items": "remote_projects"}


def _copy(value):
    return copy.deepcopy(value)


def _errinfo(text):
    return 200, {"errinfo": text}


def _normalise_endpoint(endpoint):
    if endpoint is None:
        return None
    if endpoint.startswith(API_ROOT + "/"):
        endpoint = endpoint[len(API_ROOT):]
    if not endpoint.startswith("/"):
        raise ValueError("endpoint must begin with '/': %r" % endpoint)
    return endpoint


def canonical_signature(record, key):
    """The signature that /signin/getready checks: HMAC-SHA256 (hex) over the
    record's JSON with sorted keys, no blanks and non-ASCII as \\u escapes."""
    text = json.dumps(record, sort_keys=True, separators=(",", ":"), ensure_ascii=True)
    return hmac.new(key.encode("utf-8"), text.encode("utf-8"), hashlib.sha256).hexdigest()


class CloudStandin:
    """In-memory cloud account service plus the HTTP server that serves it."""

    def __init__(self, host="127.0.0.1", port=0, verbose=False):
        if not ipaddress.ip_address(host).is_loopback:
            raise ValueError("the stand-in listens on loopback only, not %s" % host)
        self._host = host
        self._port = port
        self.verbose = verbose
        # One condition guards all state below; waiting for requests uses it.
        self._cond = threading.Condition()
        # Set when the stand-in stops: hanging and delayed replies end early.
        self.stopping = threading.Event()
        self._server = None
        self._thread = None
        self.reset()

    # ----- lifecycle -------------------------------------------------------

    def start(self):
        self._server = _Server((self._host, self._port), self)
        self._thread = threading.Thread(
            target=self._server.serve_forever, kwargs={"poll_interval": 0.1}, name="cloud-standin", daemon=True
        )
        self._thread.start()
        return self

    def stop(self):
        self.stopping.set()
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._thread.join()
            self._server = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def port(self):
        return self._server.server_address[1]

    @property
    def base_url(self):
        """What the program under test takes as TARVEX_HOST."""
        return "http://%s:%d" % (self._host, self.port)

    @property
    def api_url(self):
        return self.base_url + API_ROOT

    # ----- state that a test sets ------------------------------------------

    def reset(self):
        with self._cond:
            # token -> {"current": team id, "teams": {team id: session record}}
            self._accounts = {}
            self._rules = []  # newest first
            self._requests = []
            self._codes = {}  # sign-in code -> token
            self._states = {}  # sign-in state -> the /signin/getready record
            self._host_keys = {}  # backend host -> key; empty: signatures unchecked
            self._signin_token = None  # who signs in on the sign-in pages

    def set_session(self, token, session, current=True):
        """Make `session` the record of team session["team0"] for `token`;
        with `current` it is also what /user/test answers from now on."""
        if not isinstance(session, dict):
            raise ValueError("a session record must be a JSON object")
        tid = session.get("team0", "")
        with self._cond:
            account = self._accounts.setdefault(token, {"current": tid, "teams": {}})
            account["teams"][tid] = _copy(session)
            if current:
                account["current"] = tid

    def session(self, token):
        """The record that /user/test would answer for `token`, or None."""
        with self._cond:
            record = self._current_record(token)
            return None if record is None else _copy(record)

    def signin_code(self, code, token):
        """/signin/finish exchanges `code` (once) for `token`."""
        with self._cond:
            self._codes[code] = token

    def signin_as(self, token):
        """From now on the sign-in pages sign in the account of `token` and send
        the browser on to the backend host's /callback/oauth."""
        with self._cond:
            self._signin_token = token

    def signin_page(self, path, query):
        """(status, headers, text) of a sign-in page request; recorded like an
        API request with `endpoint` = the page's path."""
        with self._cond:
            self._requests.append({"method": "GET", "target": path, "path": path, "endpoint": path,
                                   "query": dict(query), "headers": {}, "token": None, "body": "",
                                   "json": None, "reply": None})
            issued = self._states.get(query.get("state"))
            if issued is None:
                result = 400, {}, "Unknown or used sign-in state"
            elif self._signin_token is None:
                result = 200, {}, "<!DOCTYPE html><title>Sign in</title><form>E-mail and password</form>"
            else:
                code = secrets.token_hex(8)
                self._codes[code] = self._signin_token
                target = "%s/callback/oauth?%s" % (
                    issued["tbh"] or "", urlencode({"code": code, "state": query["state"], "cid": issued["cid"]}))
                result = 302, {"Location": target}, ""
            self._cond.notify_all()
            return result

    def set_host_key(self, tbh, key):
        """Once any key is set, /signin/getready checks `sig` with the key of the
        record's `tbh` and refuses unknown hosts."""
        with self._cond:
            self._host_keys[tbh] = key

    def add_rule(self, endpoint, mode, method=None, times=None, body=None, text=None, status=None,
                 seconds=None, delay=0.0):
        """Answer `endpoint` (path under /txapi) differently from the default.

        reply:  `status` (200) with the JSON `body`, or with `text` as it is
                (for replies that are not JSON);
        refuse: 200 with {"errinfo": `text`};
        fail:   `status` (500) with the JSON `body` (an errinfo record if none);
        hang:   never answer; the connection closes after `seconds` (60, at
                most MAX_HANG_SECONDS) or when the stand-in stops;
        drop:   close the connection without an answer.
        `method` limits the rule to one method, `times` to that many requests,
        `delay` waits that long before answering. The newest matching rule wins.
        """
        if mode not in MODES:
            raise ValueError("unknown mode %r (one of %s)" % (mode, ", ".join(MODES)))
        rule = {
            "endpoint": _normalise_endpoint(endpoint),
            "method": method.upper() if method else None,
            "mode": mode,
            "times": times,
            "body": _copy(body),
            "text": text,
            "status": status,
            "seconds": min(float(60 if seconds is None else seconds), MAX_HANG_SECONDS),
            "delay": min(float(delay or 0), MAX_HANG_SECONDS),
        }
        with self._cond:
            self._rules.insert(0, rule)

    def reply(self, endpoint, body, **options):
        self.add_rule(endpoint, "reply", body=body, **options)

    def refuse(self, endpoint, text="Refused by the stand-in", **options):
        self.add_rule(endpoint, "refuse", text=text, **options)

    def fail(self, endpoint, status=500, body=None, **options):
        self.add_rule(endpoint, "fail", status=status, body=body, **options)

    def hang(self, endpoint, seconds=60, **options):
        self.add_rule(endpoint, "hang", seconds=seconds, **options)

    def drop(self, endpoint, **options):
        self.add_rule(endpoint, "drop", **options)

    def clear_rules(self, endpoint=None):
        endpoint = _normalise_endpoint(endpoint)
        with self._cond:
            self._rules = [r for r in self._rules if endpoint is not None and r["endpoint"] != endpoint]

    # ----- what a test reads back --------------------------------------------

    def requests(self, endpoint=None, method=None):
        """Copies of the recorded requests, oldest first. Each has `method`,
        `target` (as on the request line), `path`, `endpoint` (path under
        /txapi), `query` (decoded), `headers` (names in lower case), `token`
        (the bearer token or None), `body` (text), `json` (parsed body or None)
        and `reply` (what was answered: status and body, or the mode)."""
        with self._cond:
            return _copy(self._matching(endpoint, method))

    def wait_for_requests(self, endpoint=None, count=1, timeout=10.0, method=None):
        """Wait until at least `count` matching requests have arrived; returns
        them, or raises TimeoutError."""
        with self._cond:
            done = self._cond.wait_for(lambda: len(self._matching(endpoint, method)) >= count, timeout)
            found = _copy(self._matching(endpoint, method))
        if not done:
            raise TimeoutError("%d of %d requests to %s after %.1f s" % (len(found), count, endpoint, timeout))
        return found

    def clear_requests(self):
        with self._cond:
            self._requests = []

    def _matching(self, endpoint, method):
        endpoint = _normalise_endpoint(endpoint)
        return [
            r for r in self._requests
            if (endpoint is None or r["endpoint"] == endpoint) and (method is None or r["method"] == method.upper())
        ]

    # ----- serving -------------------------------------------------------------

    def _handle_api(self, record):
        """Records the request and decides the answer, in one step so that a
        test that sees the request also sees its reply. Returns the action for
        the handler to carry out outside the lock."""
        with self._cond:
            self._requests.append(record)
            rule = self._take_rule(record["endpoint"], record["method"])
            if rule is None:
                status, body = self._default_reply(record)
                action = {"mode": "reply", "status": status, "body": body, "delay": 0.0}
            else:
                action = self._rule_action(rule)
            if action["mode"] == "reply":
                shown = action.get("text") if action.get("body") is None else action["body"]
                record["reply"] = {"status": action["status"], "body": _copy(shown)}
            else:
                record["reply"] = {"mode": action["mode"]}
            self._cond.notify_all()
        return action

    def _take_rule(self, endpoint, method):
        for rule in self._rules:
            if rule["endpoint"] == endpoint and rule["method"] in (None, method):
                if rule["times"] is not None:
                    rule["times"] -= 1
                    if rule["times"] <= 0:
                        self._rules.remove(rule)
                return rule
        return None

    @staticmethod
    def _rule_action(rule):
        mode = rule["mode"]
        action = {"mode": mode, "delay": rule["delay"], "seconds": rule["seconds"]}
        if mode == "reply":
            action.update(status=rule["status"] or 200, body=_copy(rule["body"]))
            if rule["text"] is not None and rule["body"] is None:
                action.update(text=rule["text"])
        elif mode == "refuse":
            action.update(mode="reply", status=200, body={"errinfo": rule["text"] or "Refused by the stand-in"})
        elif mode == "fail":
            body = rule["body"] if rule["body"] is not None else {"errinfo": "Failed by the stand-in"}
            action.update(mode="reply", status=rule["status"] or 500, body=_copy(body))
        return action

    # ----- default behaviour of each endpoint -----------------------------------

    def _current_record(self, token):
        account = self._accounts.get(token)
        if account is None:
            return None
        return account["teams"].get(account["current"])

    def _default_reply(self, record):
        endpoint, method = record["endpoint"], record["method"]
        if record["json_error"]:
            return 400, {"errinfo": record["json_error"]}
        params = record["json"] if method == "POST" else record["query"]
        if params is None:
            params = {}

        if endpoint == "/notification":
            return self._only(method, "POST") or (200, {})
        if endpoint.startswith("/signin/"):
            handler = {"/signin/getready": self._signin_getready, "/signin/finish": self._signin_finish}.get(endpoint)
            if handler is None:
                return 404, {"errinfo": "Unknown endpoint " + endpoint}
            return self._only(method, "POST") or handler(params)

        known = (
            endpoint in ("/signout", "/user/test", "/user/team", "/user/landing", "/user/webhosts")
            or endpoint in PROJECT_LISTS
            or endpoint.startswith("/user/webhost/")
            or (endpoint.startswith("/user/") and endpoint[len("/user/"):] in list(KEYED_LISTS) + list(WHOLE_LISTS))
        )
        if not known:
            return 404, {"errinfo": "Unknown endpoint " + endpoint}
        account = self._accounts.get(record["token"])
        if account is None:
            return _errinfo("Invalid token")
        session = account["teams"].get(account["current"])
        if session is None:
            return _errinfo("No team")

        if endpoint == "/signout":
            refused = self._only(method, "POST")
            if refused:
                return refused
            # Forgetting the token lets a test see it refused afterwards.
            del self._accounts[record["token"]]
            return 200, {}
        if endpoint == "/user/test":
            return self._only(method, "POST") or (200, _copy(session))
        if endpoint == "/user/team":
            return self._only(method, "POST") or self._switch_team(account, params)
        if endpoint == "/user/landing":
            return self._only(method, "POST") or (200, {"otp": secrets.token_hex(8)})
        if endpoint in PROJECT_LISTS:
            return self._project_item(account, session, PROJECT_LISTS[endpoint], method, params)
        if endpoint == "/user/webhosts" or endpoint.startswith("/user/webhost/"):
            return self._webhost(session, endpoint, method, params)
        return self._team_list(session, endpoint[len("/user/"):], method, params)

    @staticmethod
    def _only(method, *allowed):
        if method not in allowed:
            return 405, {"errinfo": "Method not allowed"}
        return None

    def _signin_getready(self, params):
        if not params.get("cid"):
            return _errinfo("Missing cid")
        if self._host_keys:
            key = self._host_keys.get(params.get("tbh"))
            if key is None:
                return _errinfo("Unknown backend host: %s" % params.get("tbh"))
            signed = {k: params.get(k) for k in ("cid", "ua", "tbh", "nonce")}
            if not hmac.compare_digest(canonical_signature(signed, key), str(params.get("sig", ""))):
                return _errinfo("Invalid signature")
        state = secrets.token_hex(12)
        self._states[state] = {k: params.get(k) for k in ("cid", "ua", "tbh", "nonce")}
        return 200, {"state": state}

    def _signin_finish(self, params):
        issued = self._states.get(params.get("state"))
        if issued is None or issued["cid"] != params.get("cid"):
            return _errinfo("Invalid state")
        token = self._codes.pop(params.get("code"), None)
        if token is None:
            return _errinfo("Invalid code")
        del self._states[params["state"]]
        return 200, {"data": {"token": token}, "tbh": issued["tbh"] or ""}

    @staticmethod
    def _switch_team(account, params):
        tid = params.get("tid")
        if not tid:
            return _errinfo("No team")
        if tid not in account["teams"]:
            return _errinfo("No such team: %s" % tid)
        account["current"] = tid
        return 200, _copy(account["teams"][tid])

    @staticmethod
    def _team_list(session, kind, method, params):
        if method == "POST":
            items = params.get(kind)
            if not isinstance(items, list):
                return _errinfo("Invalid %s" % kind)
            if kind in WHOLE_LISTS:
                session[kind] = _copy(items)
            else:
                field = KEYED_LISTS[kind]
                current = session.setdefault(kind, [])
                for item in items:
                    at = next(
                        (i for i, old in enumerate(current)
                         if isinstance(item, dict) and isinstance(old, dict) and old.get(field) == item.get(field)),
                        None,
                    )
                    if at is None:
                        current.append(_copy(item))
                    else:
                        current[at] = _copy(item)
            reply = {kind: _copy(session[kind])}
            if kind == "tasks":
                reply["pipelines"] = _copy(session.get("pipelines", []))
            return 200, reply
        if method == "DELETE" and kind in KEYED_LISTS:
            key = params.get("key")
            if not key:
                return _errinfo("Missing key")
            field = KEYED_LISTS[kind]
            session[kind] = [i for i in session.get(kind, []) if not (isinstance(i, dict) and i.get(field) == key)]
            return 200, {kind: _copy(session[kind])}
        return 405, {"errinfo": "Method not allowed"}

    @staticmethod
    def _project_item(account, session, list_key, method, params):
        if method not in ("POST", "DELETE"):
            return 405, {"errinfo": "Method not allowed"}
        label = params.get("label")
        if not label:
            return _errinfo("Missing label")
        # The item names its team; a team the token does not have falls back
        # to the current one, as the callers always send the current team.
        team = account["teams"].get(params.get("tid"), session)
        projects = team.setdefault(list_key, [])
        project = next((p for p in projects if p.get("label") == label), None)
        target, folder = params.get("target") or "", params.get("folder") or ""
        if method == "POST":
            if project is None:
                project = {"label": label, "folders": {}}
                projects.append(project)
            if target and folder:
                folders = project["folders"].setdefault(target, [])
                if folder not in folders:
                    folders.append(folder)
        elif project is not None:
            if folder:
                project["folders"][target] = [f for f in project["folders"].get(target, []) if f != folder]
            else:
                projects.remove(project)
        return 200, {list_key: _copy(projects)}

    @staticmethod
    def _webhost(session, endpoint, method, params):
        tbh = params.get("tbh")
        if not tbh:
            return _errinfo("Missing tbh")
        sites = session.setdefault("sites", [])
        site = next((s for s in sites if s.get("tbh") == tbh), None)
        if endpoint == "/user/webhosts":
            if method == "POST":
                if site is None:
                    site = {"tbh": tbh, "target": "", "verified": False}
                    sites.append(site)
                for key, value in params.items():
                    site["secret_key" if key == "secret" else key] = _copy(value)
            elif method == "DELETE":
                if site is not None:
                    sites.remove(site)
            else:
                return 405, {"errinfo": "Method not allowed"}
            return 200, {"sites": _copy(sites)}
        if site is None:
            return _errinfo("Unknown web host: %s" % tbh)
        if endpoint == "/user/webhost/verify" and method == "POST":
            site["verified"] = True
        elif endpoint == "/user/webhost/verify" and method == "DELETE":
            site.update(target="", verified=False)
        elif endpoint == "/user/webhost/apply" and method == "POST":
            site["teams"] = _copy(params.get("teams"))
            # The real service sends the servers along; callers must drop them.
            return 200, {"sites": _copy(sites), "servers": _copy(session.get("servers", []))}
        elif endpoint == "/user/webhost/schedule" and method in ("POST", "DELETE"):
            schedules = site.setdefault("schedules", [])
            title = (params.get("schedule") or {}).get("title") if method == "POST" else params.get("title")
            schedules[:] = [s for s in schedules if not (isinstance(s, dict) and s.get("title") == title)]
            if method == "POST":
                schedules.append(_copy(params.get("schedule")))
        elif endpoint in ("/user/webhost/verify", "/user/webhost/apply", "/user/webhost/schedule"):
            return 405, {"errinfo": "Method not allowed"}
        else:
            return 404, {"errinfo": "Unknown endpoint " + endpoint}
        return 200, {"sites": _copy(sites)}

    # ----- control API over HTTP ----------------------------------------------------

    def _handle_control(self, method, command, query, body):
        """Returns (status, reply) for a control request."""
        posts = {
            "reset": self.reset,
            "session": self.set_session,
            "rule": self.add_rule,
            "clear_rules": self.clear_rules,
            "signin_code": self.signin_code,
            "host_key": self.set_host_key,
            "signin_as": self.signin_as,
        }
        try:
            if method == "POST" and command in posts:
                posts[command](**(body or {}))
                return 200, {}
            if method == "POST" and command == "shutdown":
                return 200, {}
            if method == "GET" and command == "requests":
                endpoint, verb = query.get("endpoint"), query.get("method")
                if "min" not in query:
                    return 200, {"requests": self.requests(endpoint, verb), "timed_out": False}
                try:
                    found = self.wait_for_requests(endpoint, int(query["min"]), float(query.get("timeout", 10)), verb)
                    return 200, {"requests": found, "timed_out": False}
                except TimeoutError:
                    return 200, {"requests": self.requests(endpoint, verb), "timed_out": True}
            if method == "DELETE" and command == "requests":
                self.clear_requests()
                return 200, {}
            if method == "GET" and command == "session":
                return 200, {"session": self.session(query.get("token"))}
        except (TypeError, ValueError) as e:
            return 400, {"errinfo": str(e)}
        return 404, {"errinfo": "Unknown control command %s %s" % (method, command)}


class _Server(ThreadingHTTPServer):
    # Handler threads must not keep the process alive or block server_close().
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, standin):
        self.standin = standin
        super().__init__(address, _Handler)


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "CloudStandin/1"

    def log_message(self, fmt, *args):
        if self.server.standin.verbose:
            super().log_message(fmt, *args)

    def do_GET(self):
        self._dispatch()

    do_POST = do_DELETE = do_PUT = do_PATCH = do_GET

    def _read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            data = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def _send(self, status, body=None, text=None):
        payload = (text if text is not None else json.dumps(body, ensure_ascii=False)).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "text/plain; charset=utf-8" if text is not None else "application/json")
        self.send_header("Content-Length", str(len(payload)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(payload)

    def _dispatch(self):
        # One request per connection keeps a hanging or dropped reply from
        # affecting anything else the client sends.
        self.close_connection = True
        standin = self.server.standin
        split = urlsplit(self.path)
        raw = self._read_body()
        query = dict(parse_qsl(split.query, keep_blank_values=True, errors="replace"))
        text = raw.decode("utf-8", errors="replace")
        parsed, json_error = None, None
        if raw.strip():
            try:
                parsed = json.loads(text)
                if not isinstance(parsed, dict):
                    parsed, json_error = None, "Body is not a JSON object"
            except ValueError:
                json_error = "Body is not JSON"

        if split.path.startswith(CONTROL_ROOT + "/"):
            if json_error:
                self._send(400, {"errinfo": json_error})
                return
            command = split.path[len(CONTROL_ROOT) + 1:]
            status, reply = standin._handle_control(self.command, command, query, parsed)
            self._send(status, reply)
            if command == "shutdown" and status == 200:
                standin.stopping.set()
            return
        if split.path in SIGNIN_PAGES and self.command == "GET":
            status, headers, page = standin.signin_page(split.path, query)
            payload = page.encode("utf-8")
            self.send_response(status)
            for name, value in headers.items():
                self.send_header(name, value)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(payload)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(payload)
            return
        if not split.path.startswith(API_ROOT + "/"):
            self._send(404, {"errinfo": "Not found"})
            return

        auth = self.headers.get("Authorization", "")
        record = {
            "method": self.command,
            "target": self.path,
            "path": split.path,
            "endpoint": split.path[len(API_ROOT):],
            "query": query,
            "headers": {name.lower(): value for name, value in self.headers.items()},
            "token": auth[len("Bearer "):] if auth.startswith("Bearer ") else None,
            "body": text,
            "json": parsed,
            "json_error": json_error,
        }
        action = standin._handle_api(record)
        if action["delay"] and standin.stopping.wait(action["delay"]):
            return
        if action["mode"] == "hang":
            standin.stopping.wait(action["seconds"])
            return
        if action["mode"] == "drop":
            return
        self._send(action["status"], action.get("body"), action.get("text"))


def main(argv=None):
    parser = argparse.ArgumentParser(description="Stand-in for the cloud account service")
    parser.add_argument("--host", default="127.0.0.1", help="loopback address to listen on")
    parser.add_argument("--port", type=int, default=0, help="0 picks a free port")
    parser.add_argument("--port-file", help="write the port here once listening")
    parser.add_argument("--verbose", action="store_true", help="log each request to stderr")
    args = parser.parse_args(argv)

    standin = CloudStandin(args.host, args.port, args.verbose).start()
    if args.port_file:
        # Written whole under another name first, so a reader never sees a
        # partial number.
        temp = args.port_file + ".tmp"
        with open(temp, "w") as f:
            f.write("%d\n" % standin.port)
        os.replace(temp, args.port_file)
    else:
        print(standin.port, flush=True)

    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: standin.stopping.set())
    while not standin.stopping.wait(0.2):
        pass
    standin.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
