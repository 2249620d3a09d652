#!/usr/bin/python3
"""A stand-in for the system's web browser in sign-in tests.

    signin_browser.py --record FILE URL

Follows URL the way a person's browser would on a sign-in: it requests the
account service's sign-in page and follows its redirects, which end at the
backend host's "/callback/oauth". Then it writes what it saw last (status,
final address, Set-Cookie headers, body) as JSON to FILE, whole (through a
temporary name), so that a test can wait for the file. It talks to loopback
addresses only and refuses any other.
"""

import argparse
import ipaddress
import json
import os
import sys
import urllib.error
import urllib.request
from urllib.parse import urlsplit


class _LoopbackOnly(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, req, fp, code, msg, headers, newurl):
        _check(newurl)
        return super().redirect_request(req, fp, code, msg, headers, newurl)


def _check(url):
    host = urlsplit(url).hostname or ""
    if host != "localhost" and not ipaddress.ip_address(host).is_loopback:
        raise SystemExit("refusing a non-loopback address: %s" % url)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--record", required=True)
    parser.add_argument("url")
    args = parser.parse_args()
    _check(args.url)
    opener = urllib.request.build_opener(_LoopbackOnly, urllib.request.ProxyHandler({}))
    try:
        with opener.open(args.url, timeout=30) as answer:
            seen = {"status": answer.status, "url": answer.url, "cookies": answer.headers.get_all("Set-Cookie") or [],
                    "body": answer.read().decode("utf-8", "replace")}
    except urllib.error.HTTPError as e:
        seen = {"status": e.code, "url": e.url, "cookies": e.headers.get_all("Set-Cookie") or [],
                "body": e.read().decode("utf-8", "replace")}
    except OSError as e:
        seen = {"status": 0, "url": args.url, "cookies": [], "body": str(e)}
    temp = args.record + ".part"
    with open(temp, "w") as f:
        json.dump(seen, f)
    os.replace(temp, args.record)
    return 0


if __name__ == "__main__":
    sys.exit(main())
