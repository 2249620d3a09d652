#!/usr/bin/python3
"""A stand-in identity provider (GitHub's and Google's token and user
endpoints) for the account service's sign-in tests:

    oauth_provider_peer.py PORT CLIENT_ID CLIENT_SECRET REDIRECT_URI

POST /github/token and /google/token take a form with the client id and
secret and a code (Google's also `redirect_uri` and `grant_type`). A code
"good:ADDRESS" gives an access token for ADDRESS, verified; "unverified:
ADDRESS" one whose address is not verified; any other code, or a wrong
client secret, is refused as the providers refuse it (GitHub: status 200
with `error`; Google: status 400). GET /github/emails and /google/userinfo
answer for the bearer token. Listens on 127.0.0.1 only.
"""

import json
import signal
import sys
from http.server import BaseHTTPRequestHandler, HTTPServer
from urllib.parse import parse_qsl


def main():
    port, client_id, client_secret, redirect_uri = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]

    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def answer(self, status, record):
            body = json.dumps(record).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            form = dict(parse_qsl(self.rfile.read(length).decode()))
            google = self.path == "/google/token"
            if self.path not in ("/github/token", "/google/token"):
                return self.answer(404, {"error": "not_found"})
            if self.headers.get("Content-Type") != "application/x-www-form-urlencoded":
                return self.answer(400, {"error": "invalid_request"})
            code = form.get("code", "")
            kind, _, address = code.partition(":")
            good = (form.get("client_id") == client_id and form.get("client_secret") == client_secret
                    and kind in ("good", "unverified") and address)
            if google:
                good = good and form.get("redirect_uri") == redirect_uri \
                    and form.get("grant_type") == "authorization_code"
            if not good:
                if google:
                    return self.answer(400, {"error": "invalid_grant"})
                return self.answer(200, {"error": "bad_verification_code"})
            return self.answer(200, {"access_token": "%s|%s" % (kind, address), "token_type": "bearer"})

        def do_GET(self):
            auth = self.headers.get("Authorization", "")
            kind, _, address = auth[len("Bearer "):].partition("|") if auth.startswith("Bearer ") else ("", "", "")
            if kind not in ("good", "unverified"):
                return self.answer(401, {"message": "Bad credentials"})
            verified = kind == "good"
            if self.path.split("?")[0] == "/github/emails":
                return self.answer(200, [{"email": "other@example.net", "primary": False, "verified": False},
                                         {"email": address, "primary": True, "verified": verified}])
            if self.path.split("?")[0] == "/google/userinfo":
                return self.answer(200, {"sub": "1", "email": address, "email_verified": verified})
            return self.answer(404, {"message": "Not Found"})

    server = HTTPServer(("127.0.0.1", port), Handler)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    server.serve_forever()


if __name__ == "__main__":
    main()
