"""Sign-in, sign-out and repository webhooks of a running tarvex-webhost, driven
as a browser, the mobile app, GitHub and Bitbucket would, with the cloud
stand-in as the account service. The web host's key comes from
WEBHOST_CONFIG, as its container sets it; the stand-in checks the sign-in
signature with the same key."""
import hashlib
import hmac
import json
from urllib.parse import urlsplit

import pytest
import requests

KEY = "WebhostKey0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN"
SESSION = {"team0": "T1", "teams": {"T1": {"tname": "Team one"}}, "servers": []}
BROWSER_AGENT = "Mozilla/5.0 (X11; Linux x86_64) Firefox/128.0"
MOBILE_AGENT = "Mozilla/5.0 (iPhone) TarvexMobile/2.1"


@pytest.fixture
def host(launch, free_port, cloud):
    port = free_port()
    origin = "http://127.0.0.1:%d" % port
    cloud.set_host_key(origin, KEY)
    running = launch("tarvex-webhost", ["--host", "127.0.0.1", "--port", port], port=port,
                     env={"WEBHOST_CONFIG": KEY + "@" + origin,
                          "GITHUB_WEBHOOK_SECRET": "gh secret",
                          "BITBUCKET_WEBHOOK_SECRET": "bb-secret"})
    return running


def set_cookies(response):
    """The raw Set-Cookie headers of one response."""
    return response.raw.headers.getlist("Set-Cookie")


def start_sign_in(host, client, agent):
    r = client.post(host.base_url + "/api/signInWithEmail", json={"tbh": host.base_url},
                    headers={"User-Agent": agent}, timeout=30)
    result = r.json()
    assert "errinfo" not in result, result
    return result


def follow_to_callback(client, url, agent):
    """The service's sign-in page sends the browser on to the web host's
    callback; the callback's own answer is returned unfollowed."""
    page = client.get(url, allow_redirects=False, headers={"User-Agent": agent}, timeout=30)
    assert page.status_code == 302, page.text
    callback = page.headers["Location"]
    assert urlsplit(callback).path == "/callback/oauth"
    return client.get(callback, allow_redirects=False, headers={"User-Agent": agent}, timeout=30)


def test_browser_signs_in_and_loads_its_session(host, cloud):
    cloud.set_session("tok-browser", SESSION)
    cloud.signin_as("tok-browser")
    client = requests.Session()
    result = start_sign_in(host, client, BROWSER_AGENT)
    state = cloud.requests("/signin/getready")[-1]["reply"]["body"]["state"]
    assert result["url"] == "%s/email-oauth?state=%s" % (cloud.base_url, state)
    sent = cloud.requests("/signin/getready")[-1]["json"]
    assert sent["ua"] == BROWSER_AGENT and sent["tbh"] == host.base_url and sent["cid"] == result["clientId"]

    answer = follow_to_callback(client, result["url"], BROWSER_AGENT)
    assert answer.status_code == 200
    assert "Success. You will be redirected to the app" in answer.text
    assert 'window.location.href = "%s/index.html"' % host.base_url in answer.text
    assert sorted(set_cookies(answer)) == sorted([
        "client_id=%s; Path=/; HttpOnly; SameSite=Lax" % result["clientId"],
        "client_token=tok-browser; Path=/; HttpOnly; SameSite=Lax",
    ])
    cookies = {"client_id": result["clientId"], "client_token": "tok-browser"}
    reloaded = requests.post(host.base_url + "/api/reloadUserSession", json={}, cookies=cookies,
                             headers={"User-Agent": BROWSER_AGENT}, timeout=30).json()
    assert reloaded["team0"] == "T1"


def test_mobile_app_signs_in_signs_out_and_its_old_token_is_refused(host, cloud):
    cloud.set_session("tok-mobile", SESSION)
    cloud.signin_as("tok-mobile")
    client = requests.Session()
    result = start_sign_in(host, client, MOBILE_AGENT)
    answer = follow_to_callback(client, result["url"], MOBILE_AGENT)
    assert answer.status_code == 303
    assert answer.headers["Location"] == host.base_url + "/index.html"
    cid = result["clientId"]
    assert sorted(set_cookies(answer)) == sorted([
        "client_id=%s; Path=/; HttpOnly; SameSite=Lax" % cid,
        "client_token=tok-mobile; Path=/; HttpOnly; SameSite=Lax",
        "mobile_token=tok-mobile; Path=/; HttpOnly; SameSite=Lax",
    ])
    old = {"client_id": cid, "mobile_token": "tok-mobile"}
    assert requests.post(host.base_url + "/api/reloadUserSession", cookies=old, json={},
                         headers={"User-Agent": MOBILE_AGENT}, timeout=30).json()["team0"] == "T1"

    out = requests.get(host.base_url + "/signout", cookies=old, headers={"User-Agent": MOBILE_AGENT},
                       allow_redirects=False, timeout=30)
    assert out.status_code == 200
    assert out.json() == {"url": cloud.base_url + "/mob/signout"}
    assert sorted(set_cookies(out)) == sorted(["client_token=; Path=/; HttpOnly; SameSite=Lax",
                                               "client_id=; Path=/; HttpOnly; SameSite=Lax"])
    refused = requests.post(host.base_url + "/api/testApi", cookies=old, json={},
                            headers={"User-Agent": MOBILE_AGENT}, timeout=30)
    assert refused.json() == {"errinfo": "Unauthorized."}
    # The same sign-out again no longer matches a token: it only redirects.
    again = requests.get(host.base_url + "/signout", cookies=old, headers={"User-Agent": MOBILE_AGENT},
                         allow_redirects=False, timeout=30)
    assert again.status_code == 303 and again.headers["Location"] == "/index.html"


@pytest.mark.parametrize("agent,hint", [
    (BROWSER_AGENT, " Please reopen the App and sign in if needed."),
    (MOBILE_AGENT, " You can close this window now."),
])
def test_failed_exchange_shows_the_reason_and_registers_nothing(host, cloud, agent, hint):
    cloud.signin_as("tok-unused")
    cloud.reply("/signin/finish", {"data": {}})
    client = requests.Session()
    result = start_sign_in(host, client, agent)
    answer = follow_to_callback(client, result["url"], agent)
    assert answer.status_code == 200
    assert "<h3>Authentication failed%s</h3>" % hint in answer.text
    assert set_cookies(answer) == []

    # A callback naming a client id nobody registered leaves no object behind.
    cloud.refuse("/signin/finish", "Expired <code> & state")
    stray = requests.get(host.base_url + "/callback/oauth",
                         params={"code": "c", "state": "s", "cid": "never-registered"},
                         headers={"User-Agent": agent}, timeout=30)
    assert "<h3>Expired &lt;code&gt; &amp; state%s</h3>" % hint in stray.text
    later = requests.post(host.base_url + "/api/testApi", json={}, timeout=30,
                          cookies={"client_id": "never-registered", "client_token": "t"})
    assert later.json() == {"errinfo": "Session expired. Please reload or re-open the app."}


def test_callback_failures_are_rate_limited(host, cloud):
    cloud.refuse("/signin/finish", "No")
    url = host.base_url + "/callback/oauth"
    # However slow the machine, the limiter's minute allows no more than 15.
    statuses = [requests.get(url, params={"code": "c", "state": "s", "cid": "x%d" % i}, timeout=30).status_code
                for i in range(16)]
    assert statuses[:2] == [200, 200]
    assert 429 in statuses
    assert len(cloud.requests("/signin/finish")) == statuses.count(200), \
        "a refused address does not reach the service"


def _deliver(host, path, body, headers):
    return requests.post(host.base_url + path, data=body, headers=headers, timeout=30)


@pytest.mark.parametrize("path,header,secret,event_header,event,printed", [
    ("/webhook/github", "X-Hub-Signature-256", "gh secret", "X-GitHub-Event", "push", "GitHub event: push"),
    ("/webhook/bitbucket", "X-Hub-Signature", "bb-secret", "X-Event-Key", "repo:push",
     "Bitbucket event: repo:push"),
])
def test_webhook_delivery_is_checked_over_the_raw_bytes(host, path, header, secret, event_header, event,
                                                       printed):
    # Bytes as a provider sends them: blanks and escapes that a JSON writer
    # would not reproduce.
    body = b'{"ref": "refs/heads/main",  "pusher": {"name": "J\\u00fcrgen"}}'
    signature = "sha256=" + hmac.new(secret.encode(), body, hashlib.sha256).hexdigest()
    genuine = _deliver(host, path, body, {header: signature, event_header: event,
                                          "Content-Type": "application/json"})
    assert genuine.status_code == 200 and genuine.text == ""

    reserialised = json.dumps(json.loads(body)).encode()
    assert reserialised != body
    for refused_body, refused_signature in [
        (reserialised, signature),
        (body, signature[len("sha256="):]),
        (body, signature.upper().replace("SHA256=", "sha256=")),
        (body, None),
    ]:
        headers = {event_header: event}
        if refused_signature is not None:
            headers[header] = refused_signature
        refused = _deliver(host, path, refused_body, headers)
        assert (refused.status_code, refused.text) == (401, "Invalid signature")

    assert printed in host.log_text()

    # A genuine delivery whose body is not JSON fails the request.
    garbage = b"ref=main"
    garbage_signature = "sha256=" + hmac.new(secret.encode(), garbage, hashlib.sha256).hexdigest()
    assert _deliver(host, path, garbage, {header: garbage_signature, event_header: event}).status_code == 500


def test_webhook_without_a_secret_refuses_every_delivery(launch, free_port):
    port = free_port()
    host = launch("tarvex-webhost", ["--host", "127.0.0.1", "--port", port], port=port,
                  env={"GITHUB_WEBHOOK_SECRET": ""})
    body = b'{"zen": "x"}'
    signature = "sha256=" + hmac.new(b"", body, hashlib.sha256).hexdigest()
    r = _deliver(host, "/webhook/github", body, {"X-Hub-Signature-256": signature, "X-GitHub-Event": "ping"})
    assert (r.status_code, r.text) == (401, "Invalid signature")


def test_key_table_file_that_others_can_read_is_refused(launch, free_port, home):
    origin = "http://127.0.0.1:1"
    (home / ".tarvex").mkdir()
    table = home / ".tarvex" / "tbhs.json"
    table.write_text(json.dumps({origin: "a" * 60}))
    table.chmod(0o644)
    port = free_port()
    host = launch("tarvex-webhost", ["--host", "127.0.0.1", "--port", port], port=port)
    assert "tbhs.json refused" in host.log_text()
    r = requests.post(host.base_url + "/api/signInWithEmail", json={"tbh": origin}, timeout=30)
    assert r.json()["errinfo"] == "Cannot find the tarvex backend host configuration. " + origin


def test_callback_gives_no_second_token_to_a_signed_in_browser(host, cloud):
    cloud.set_session("tok-victim", SESSION)
    cloud.signin_as("tok-victim")
    client = requests.Session()
    result = start_sign_in(host, client, BROWSER_AGENT)
    assert "Success" in follow_to_callback(client, result["url"], BROWSER_AGENT).text
    victim = {"client_id": result["clientId"], "client_token": "tok-victim"}
    assert requests.post(host.base_url + "/api/reloadUserSession", cookies=victim, json={},
                         headers={"User-Agent": BROWSER_AGENT}, timeout=30).json()["team0"] == "T1"

    # A second exchange for the same client id (a service that bound the code
    # to nothing) must not hand the victim's object to another token.
    cloud.set_session("tok-other", SESSION)
    cloud.reply("/signin/finish", {"data": {"token": "tok-other"}})
    other = requests.get(host.base_url + "/callback/oauth",
                         params={"code": "c2", "state": "s2", "cid": result["clientId"]},
                         headers={"User-Agent": BROWSER_AGENT}, timeout=30)
    assert "<h3>This sign-in does not belong to this session." in other.text
    assert set_cookies(other) == []
    assert requests.post(host.base_url + "/api/testApi", cookies=dict(victim, client_token="tok-other"), json={},
                         timeout=30).json() == {"errinfo": "Unauthorized."}
    assert requests.post(host.base_url + "/api/testApi", cookies=victim, json={},
                         timeout=30).json() == {"errinfo": "test called"}
