#!/usr/bin/python3
"""A web host's signed "/callback/webhost" route alone, for the account
service's verification tests while no built web host is at hand:

    webhost_callback_peer.py PORT KEY

answers GET /callback/webhost?nonce=&ts=&sig= with {"data": "ok"} when `sig`
is the lower-case hex HMAC-SHA256 of nonce + ts under KEY and ts is at most
10 s old, else {"errinfo": ...}. Listens on 127.0.0.1 only.
"""

import hashlib
import hmac
import json
import signal
import sys
import time
from http.server import BaseHTTPRequestHandler, HTTPServer
from urllib.parse import parse_qsl, urlsplit


def main():
    port, key = int(sys.argv[1]), sys.argv[2]

    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            split = urlsplit(self.path)
            query = dict(parse_qsl(split.query))
            nonce, ts, sig = query.get("nonce", ""), query.get("ts", ""), query.get("sig", "")
            if split.path != "/callback/webhost":
                reply = {"errinfo": "Not found"}
            elif not nonce or not sig or not ts.isdigit() or int(ts) < int(time.time()) - 10:
                reply = {"errinfo": "Invalid request"}
            else:
                expected = hmac.new(key.encode(), (nonce + ts).encode(), hashlib.sha256).hexdigest()
                reply = {"data": "ok"} if hmac.compare_digest(expected, sig) else {"errinfo": "Invalid signature"}
            body = json.dumps(reply).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    server = HTTPServer(("127.0.0.1", port), Handler)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    server.serve_forever()


if __name__ == "__main__":
    main()
