"""Who may hold a browser client's API object on tarvex-webhost, against our
own account service tarvex-cloud with several accounts and teams and a real
sshd: objects exist only for tokens the service confirmed, sign-ins cannot be
bound to another person's client id, a refused token ends its object while
its workspace stream is open, idle objects go, and another site cannot sign a
user out."""
import concurrent.futures
import hashlib
import hmac
import json
import os
import re
import secrets
import string
import subprocess
import threading
import time
import urllib.parse

import pytest
import requests

from terminal_support import is_closed_by_server, send

import websocket

KEY = "".join(secrets.choice(string.ascii_letters + string.digits) for _ in range(60))
# The service's own sign-up path, for making accounts before the web host runs.
SETUP_ORIGIN = "http://127.0.0.1:9"
SETUP_KEY = "S" * 60
AGENT = "Mozilla/5.0 (X11; Linux x86_64) Firefox/128.0"
REFUSALS = ({"errinfo": "Session expired. Please reload or re-open the app."},
            {"errinfo": "Too many requests."}, {"errinfo": "Unauthorized."})


def write_private(path, text):
    path.write_text(text)
    path.chmod(0o600)


class Service:
    """tarvex-cloud with sign-up open; holds the keys of the web host's origin."""

    def __init__(self, launch, free_port, tmp_path, origin):
        data = tmp_path / "cloud-data"
        data.mkdir()
        write_private(data / "tbhs.json", json.dumps({origin: KEY, SETUP_ORIGIN: SETUP_KEY}))
        port = free_port()
        launch("tarvex-cloud", ["--listen", "127.0.0.1:%d" % port, "--data", data, "--allow-signup"], port=port)
        self.url = "http://127.0.0.1:%d" % port
        self.data = data

    def api(self, path, token, body=None):
        return requests.post(self.url + "/txapi" + path, json=body or {}, timeout=30,
                             headers={"Authorization": "Bearer " + token}).json()

    def sign_up(self, email):
        """A new account with its own team; (token, team id)."""
        record = {"cid": "setup", "ua": "pytest", "tbh": SETUP_ORIGIN, "nonce": "abcdefgh"}
        text = json.dumps(record, sort_keys=True, separators=(",", ":"), ensure_ascii=True)
        record["sig"] = hmac.new(SETUP_KEY.encode(), text.encode(), hashlib.sha256).hexdigest()
        state = requests.post(self.url + "/txapi/signin/getready", json=record, timeout=30).json()["state"]
        # Made by the operator, so the address counts as proven and the
        # account may join the teams it is invited to.
        subprocess.run([os.path.join(os.environ["TARVEX_BIN_DIR"], "tarvex-cloud"), "--data", str(self.data),
                        "add-user", email], input=(password_of(email) + "\n").encode(), check=True,
                       stdout=subprocess.DEVNULL, timeout=60)
        page = self.submit(state, email, "signin")
        query = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(page.headers["Location"]).query))
        token = requests.post(self.url + "/txapi/signin/finish", json=query, timeout=30).json()["data"]["token"]
        return token, self.api("/user/test", token)["team0"]

    def submit(self, state, email, mode):
        page = requests.post(self.url + "/email-oauth", allow_redirects=False, timeout=30,
                             data={"state": state, "email": email, "password": password_of(email), "mode": mode})
        assert page.status_code == 303, page.text
        return page

    def dashboard(self, token, form=None):
        """The account page of the account of `token`, after posting `form`
        on it when one is given."""
        otp = self.api("/user/landing", token)["otp"]
        landing = requests.get(self.url + "/txapi/user/landing", params={"s": otp}, allow_redirects=False,
                               timeout=30)
        cookie = landing.headers["Set-Cookie"].split(";")[0]
        page = requests.get(self.url + "/mob/home", headers={"Cookie": cookie}, timeout=30).text
        if form is None:
            return page
        form = dict(form, guard=hashlib.sha256(("form guard " + cookie.split("=", 1)[1]).encode())
                    .hexdigest()[:32])
        answer = requests.post(self.url + "/mob/home", data=form, headers={"Cookie": cookie},
                               allow_redirects=False, timeout=30)
        assert answer.status_code == 303, answer.text
        return page


    def uid_in(self, owner_token, email):
        """The account id of member `email`, read off the owner's account page."""
        page = self.dashboard(owner_token)
        return re.search(re.escape(email) + r".*?name=\"uid\" value=\"([0-9a-f]+)\"", page, re.S).group(1)


def password_of(email):
    return "long password of " + email


class Team:
    def __init__(self, service, email):
        self.email = email
        self.token, self.tid = service.sign_up(email)


@pytest.fixture
def world(launch, free_port, tmp_path, home, sshd):
    """The service with accounts: Bob owns team B, whose server s1 is the
    sshd; Ann and Cid are members of B; Mallory has only her own team. Then
    the web host, holding every team's data file, as a real one would."""
    port = free_port()
    origin = "http://127.0.0.1:%d" % port
    service = Service(launch, free_port, tmp_path, origin)
    teams = {name: Team(service, name + "@example.test") for name in ("bob", "ann", "cid", "mallory")}
    server = {"key": "s1", "address": sshd.host, "port": sshd.port, "username": sshd.user,
              "password": sshd.password}
    assert service.api("/user/servers", teams["bob"].token, {"servers": [server]}) == {"servers": [server]}
    bob = teams["bob"]
    for member in ("ann", "cid"):
        service.dashboard(bob.token, {"action": "invite", "tid": bob.tid, "email": teams[member].email})
        teams[member].uid = service.uid_in(bob.token, teams[member].email)
        service.dashboard(bob.token, {"action": "rights", "tid": bob.tid, "uid": teams[member].uid,
                                      "sftp": "on", "docker": "on", "terminal": "on"})
    data = home / ".tarvex"
    (data / "teams").mkdir(parents=True)
    data.chmod(0o700)
    write_private(data / "tbhs.json", json.dumps({origin: KEY}))
    for team in teams.values():
        servers = [server] if team is teams["bob"] else []
        (data / "teams" / (team.tid + ".json")).write_text(json.dumps(
            {"tname": team.email.split("@")[0], "servers": servers, "tasks": [], "pipelines": []}))

    def start(**env):
        return launch("tarvex-webhost", ["--host", "127.0.0.1", "--port", port], port=port,
                      env=dict({"TARVEX_HOST": service.url}, **env))

    return service, teams, start, origin


class Browser:
    """One browser's cookies on the web host."""

    def __init__(self, origin):
        self.origin = origin
        self.http = requests.Session()
        self.http.headers["User-Agent"] = AGENT

    def set_cookie(self, name, value):
        # As the server's own cookie, so that its next Set-Cookie replaces it.
        self.http.cookies.set(name, value, domain="127.0.0.1", path="/")

    def call(self, name, params=None, cookies=None):
        """One operation with the browser's cookies, or with `cookies` only."""
        post = self.http.post if cookies is None else requests.post
        return post(self.origin + "/api/" + name, json=params or {}, timeout=60, allow_redirects=False,
                    cookies=cookies, headers={"User-Agent": AGENT}).json()

    def sign_in(self, service, email):
        """The whole e-mail sign-in; the result of the sign-in start."""
        started = self.call("signInWithEmail", {"tbh": self.origin})
        assert "errinfo" not in started, started
        state = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(started["url"]).query))["state"]
        page = service.submit(state, email, "signin")
        callback = self.http.get(page.headers["Location"], allow_redirects=False, timeout=30)
        assert callback.status_code == 200, callback.text
        return started, callback

    @property
    def cookies(self):
        return {"client_id": self.http.cookies.get("client_id"), "client_token": self.http.cookies.get("client_token")}

    def socket(self):
        cookie = "; ".join("%s=%s" % item for item in self.cookies.items())
        ws = websocket.create_connection("ws://%s/websocket" % self.origin.split("//")[1], cookie=cookie, timeout=30)
        send(ws, "init", "workspace")
        return ws

    def files(self):
        return self.call("sftpGetFileTree", {"target": "s1", "path": "/"})


def reaches_server(answer):
    return isinstance(answer, list) or (isinstance(answer, dict) and "errinfo" not in answer)


def test_requests_racing_a_reload_with_invented_cookies_are_all_refused(world):
    service, teams, start, origin = world
    host = start()
    bob = Browser(origin)
    bob.sign_in(service, teams["bob"].email)
    assert bob.call("reloadUserSession")["team0"] == teams["bob"].tid

    stop = threading.Event()
    invented = {"client_id": "f" * 32, "client_token": "e" * 64}

    def reload_forever():
        while not stop.is_set():
            requests.post(origin + "/api/reloadUserSession", json={}, cookies=invented, timeout=30)

    reloaders = [threading.Thread(target=reload_forever) for _ in range(4)]
    for thread in reloaders:
        thread.start()
    try:
        with concurrent.futures.ThreadPoolExecutor(32) as pool:
            answers = list(pool.map(
                lambda _: requests.post(origin + "/api/execQueryScheduleLogs", json={}, cookies=invented,
                                        timeout=30).json(), range(800)))
    finally:
        stop.set()
        for thread in reloaders:
            thread.join()
    accepted = [a for a in answers if a not in REFUSALS]
    assert accepted == [], "%d of 800 answered: %r" % (len(accepted), accepted[:3])
    # Being refused, they were counted: the address is limited now.
    assert {"errinfo": "Too many requests."} in answers
    assert reaches_server(bob.files()), "a proven client is not affected"


def test_sign_in_on_anothers_client_id_gets_neither_the_id_nor_the_session(world):
    service, teams, start, origin = world
    start()
    victim = Browser(origin)
    victim.sign_in(service, teams["bob"].email)
    assert victim.call("reloadUserSession")["team0"] == teams["bob"].tid
    assert reaches_server(victim.files())

    # Mallory learnt the victim's client id and signs in with it as her cookie.
    mallory = Browser(origin)
    mallory.set_cookie("client_id", victim.cookies["client_id"])
    started, _ = mallory.sign_in(service, teams["mallory"].email)
    assert started["clientId"] != victim.cookies["client_id"]
    assert mallory.cookies["client_id"] == started["clientId"]
    on_victims_id = dict(mallory.cookies, client_id=victim.cookies["client_id"])
    assert mallory.call("sftpGetFileTree", {"target": "s1", "path": "/"}, cookies=on_victims_id) in REFUSALS
    assert reaches_server(victim.files()), "the victim keeps her session"
    assert mallory.call("reloadUserSession")["team0"] == teams["mallory"].tid


@pytest.mark.parametrize("tbh", [
    "javascript:fetch('/api/reloadUserSession',{method:'POST'})//",
    "http://127.0.0.1:1/path",
    "https://user@127.0.0.1",
    "data:text/html,<script>alert(1)</script>",
    None,
])
def test_a_backend_host_that_is_no_plain_origin_fails_and_is_not_kept(world, tbh):
    service, teams, start, origin = world
    start()
    browser = Browser(origin)
    started = browser.call("signInWithEmail", {"tbh": origin})
    # The same client's second start with a hostile backend host.
    browser.set_cookie("client_id", started["clientId"])
    refused = browser.call("signInWithEmail", {"tbh": tbh})
    assert refused["errinfo"].startswith("Invalid backend host"), refused
    assert "url" not in refused
    # The first sign-in still ends on the web host's own page.
    state = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(started["url"]).query))["state"]
    page = service.submit(state, teams["ann"].email, "signin")
    callback = browser.http.get(page.headers["Location"], allow_redirects=False, timeout=30)
    assert 'window.location.href = "%s/index.html"' % origin in callback.text
    assert "javascript" not in callback.text and "data:" not in callback.text


def test_a_removed_member_and_a_revoked_token_lose_access_with_the_stream_open(world):
    service, teams, start, origin = world
    start()
    clients = {}
    for name in ("ann", "cid"):
        browser = Browser(origin)
        browser.sign_in(service, teams[name].email)
        assert browser.call("reloadUserSession")["team0"] == teams[name].tid
        assert browser.call("switchToTeam", {"tid": teams["bob"].tid})["team0"] == teams["bob"].tid
        assert reaches_server(browser.files())
        clients[name] = (browser, browser.socket())

    # Bob removes Ann from team B; Cid's token is revoked at the service.
    service.dashboard(teams["bob"].token, {"action": "remove", "tid": teams["bob"].tid, "uid": teams["ann"].uid})
    assert service.api("/signout", clients["cid"][0].cookies["client_token"]) == {}
    revoked = time.monotonic()

    # The default re-check (every 60 s of use) ends both within 120 s.
    pending = dict(clients)
    while pending and time.monotonic() - revoked < 120:
        for name, (browser, ws) in list(pending.items()):
            if not reaches_server(browser.files()):
                assert browser.call("dockerGetWholeTree", {"target": "s1"}) in REFUSALS
                assert is_closed_by_server(ws, timeout=10), "%s's stream was left open" % name
                del pending[name]
        time.sleep(2)
    assert not pending, "still reaching team B's server after 120 s: %s" % sorted(pending)


def test_idle_objects_are_dropped(world):
    service, teams, start, origin = world
    start(TARVEX_CLIENT_IDLE_SECONDS="2")
    idle, streaming = Browser(origin), Browser(origin)
    for browser in (idle, streaming):
        browser.sign_in(service, teams["bob"].email)
        assert browser.call("reloadUserSession")["team0"] == teams["bob"].tid
    ws = streaming.socket()
    time.sleep(5)
    assert idle.call("testApi") == {"errinfo": "Session expired. Please reload or re-open the app."}
    assert streaming.call("testApi") == {"errinfo": "test called"}, "an open stream is use"
    ws.close()
    # The cookies bring a dropped client back.
    assert idle.call("reloadUserSession")["team0"] == teams["bob"].tid


@pytest.mark.parametrize("headers,signed_out", [
    ({"Sec-Fetch-Site": "cross-site", "Sec-Fetch-Mode": "navigate"}, False),
    ({"Sec-Fetch-Site": "same-site", "Sec-Fetch-Mode": "navigate"}, False),
    ({"Referer": "http://evil.example/page.html"}, False),
    ({"Sec-Fetch-Site": "same-origin", "Sec-Fetch-Mode": "cors"}, True),
    ({"Sec-Fetch-Site": "none", "Sec-Fetch-Mode": "navigate"}, True),
])
def test_another_site_cannot_sign_a_user_out(world, headers, signed_out):
    service, teams, start, origin = world
    start()
    browser = Browser(origin)
    browser.sign_in(service, teams["bob"].email)
    assert browser.call("reloadUserSession")["team0"] == teams["bob"].tid
    cookies = browser.cookies
    out = browser.http.get(origin + "/signout", headers=headers, allow_redirects=False, timeout=30)
    assert out.status_code == 303 and out.headers["Location"] == "/index.html"
    assert bool(out.headers.get("Set-Cookie")) == signed_out
    after = browser.call("testApi", cookies=cookies)
    assert after == ({"errinfo": "Unauthorized."} if signed_out else {"errinfo": "test called"})
