#!/usr/bin/python3
"""An HTTP peer that answers every GET in a way a client must not trust:

    hostile_http_peer.py PORT MODE [ARG]

MODE "flood BYTES": a 200 without a length, "[" then BYTES blanks then "]"
as fast as the client takes them, then the connection closes.
MODE "sized BYTES": the same with a Content-Length.
MODE "trickle SECONDS": "[", then a blank every 0.2 s for SECONDS, then "]".
MODE "json": {"data": "ok"}, a small answer that any client takes.
GET /__requests answers {"requests": N}, the number of other requests
seen so far. Listens on 127.0.0.1 only.
"""

import json
import signal
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def main():
    port, mode = int(sys.argv[1]), sys.argv[2]
    arg = float(sys.argv[3]) if len(sys.argv) > 3 else 0
    seen = {"requests": 0}
    lock = threading.Lock()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def send_json(self, record):
            body = json.dumps(record).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            if self.path.split("?")[0] == "/__requests":
                with lock:
                    self.send_json(dict(seen))
                return
            with lock:
                seen["requests"] += 1
            self.close_connection = True
            try:
                if mode == "json":
                    self.send_json({"data": "ok"})
                    return
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                if mode == "sized":
                    self.send_header("Content-Length", str(int(arg) + 2))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(b"[")
                if mode == "trickle":
                    end = time.monotonic() + arg
                    while time.monotonic() < end:
                        self.wfile.write(b" ")
                        self.wfile.flush()
                        time.sleep(0.2)
                else:
                    chunk = b" " * (1 << 20)
                    left = int(arg)
                    while left > 0:
                        self.wfile.write(chunk[: min(left, len(chunk))])
                        left -= len(chunk)
                self.wfile.write(b"]")
            except OSError:
                pass  # the client gave up: what it should do

    server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    server.serve_forever()


if __name__ == "__main__":
    main()
