#!/usr/bin/python3
"""HTTP throughput of tarvex-webhost, measured with wrk against nginx.

Measures requests per second for
  - an authenticated POST /api/testApi (a signed-in browser client), and
  - GET of a 100 KB static file,
and the same static file served by nginx, all with 50 connections. The last
line compares the static-file figures:

    http: ours <r/s>, nginx <r/s>, ratio <ours/nginx>

Options: --build DIR (default build), --seconds N (default 10),
--connections N (default 50).
"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SUPPORT = os.path.join(ROOT, "tests", "support")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise SystemExit("process exited early with status %d" % proc.returncode)
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit("port %d did not open" % port)


def wrk(url, seconds, connections, script=None):
    cmd = ["wrk", "-t2", "-c%d" % connections, "-d%ds" % seconds, "--latency"]
    if script:
        cmd += ["-s", script]
    out = subprocess.run(cmd + [url], capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    errors = 0
    for line in out.splitlines():
        if "errors" in line or "Non-2xx" in line:
            print("  wrk (%s): %s" % (url.rsplit("/", 1)[-1], line.strip()))
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if m:
        errors += sum(int(x) for x in m.groups())
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if m:
        errors += int(m.group(1))
    return rps, errors


def post_json(url, body, headers=None):
    req = urllib.request.Request(url, data=json.dumps(body).encode(), method="POST",
                                 headers=dict({"Content-Type": "application/json"}, **(headers or {})))
    with urllib.request.urlopen(req, timeout=10) as r:
        return json.loads(r.read() or b"null")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--connections", type=int, default=50)
    args = ap.parse_args()
    for tool in ("wrk", "nginx"):
        if not shutil.which(tool) and not os.path.exists("/usr/sbin/" + tool):
            raise SystemExit("%s is not installed" % tool)
    program = os.path.join(args.build, "bin", "tarvex-webhost")
    if not os.access(program, os.X_OK):
        raise SystemExit("build tarvex-webhost first (%s)" % program)

    procs = []
    work = tempfile.mkdtemp(prefix="tarvex-bench-http-")
    # nginx workers may run as another user (as root nginx switches to nobody).
    os.chmod(work, 0o755)
    try:
        # A private install: the program with its own gui folder.
        os.makedirs(os.path.join(work, "bin", "gui"))
        os.makedirs(os.path.join(work, "home"))
        shutil.copy2(program, os.path.join(work, "bin"))
        gui = os.path.join(work, "bin", "gui")
        with open(os.path.join(gui, "file100k.bin"), "wb") as f:
            f.write(os.urandom(100 * 1024))

        cloud_port_file = os.path.join(work, "cloud.port")
        cloud = subprocess.Popen(["/usr/bin/python3", os.path.join(SUPPORT, "cloud_standin.py"),
                                  "--port", "0", "--port-file", cloud_port_file],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(cloud)
        deadline = time.monotonic() + 20
        while not (os.path.exists(cloud_port_file) and open(cloud_port_file).read().strip()):
            if time.monotonic() > deadline or cloud.poll() is not None:
                raise SystemExit("the cloud stand-in did not start")
            time.sleep(0.05)
        cloud_url = "http://127.0.0.1:%s" % open(cloud_port_file).read().strip()
        post_json(cloud_url + "/__standin/session", {"token": "bench-token", "session": {"team0": "T"}})

        port = free_port()
        env = dict(os.environ, HOME=os.path.join(work, "home"), TARVEX_HOST=cloud_url)
        ours = subprocess.Popen([os.path.join(work, "bin", "tarvex-webhost"), "--host", "127.0.0.1",
                                 "--port", str(port)], env=env, stdout=subprocess.DEVNULL)
        procs.append(ours)
        wait_port(port, ours)
        base = "http://127.0.0.1:%d" % port
        cookie = "client_id=bench-client; client_token=bench-token"
        session = post_json(base + "/api/reloadUserSession", {}, {"Cookie": cookie})
        if not isinstance(session, dict) or session.get("team0") != "T":
            raise SystemExit("could not sign the bench client in: %r" % session)

        script = os.path.join(work, "testapi.lua")
        with open(script, "w") as f:
            f.write('wrk.method = "POST"\nwrk.body = "{}"\n'
                    'wrk.headers["Content-Type"] = "application/json"\n'
                    'wrk.headers["Cookie"] = "%s"\n' % cookie)
            # Every answer must be the operation's own.
            f.write('response = function(status, headers, body)\n'
                    '  if not string.find(body, "test called", 1, true) then wrk.thread:stop() end\nend\n')

        nginx_port = free_port()
        conf = os.path.join(work, "nginx.conf")
        with open(conf, "w") as f:
            f.write("""worker_processes auto;
daemon off;
pid %(w)s/nginx.pid;
error_log %(w)s/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  client_body_temp_path %(w)s/nginx-body;
  proxy_temp_path %(w)s/nginx-proxy;
  fastcgi_temp_path %(w)s/nginx-fastcgi;
  uwsgi_temp_path %(w)s/nginx-uwsgi;
  scgi_temp_path %(w)s/nginx-scgi;
  types { application/octet-stream bin; }
  server { listen 127.0.0.1:%(p)d; root %(g)s; }
}
""" % {"w": work, "p": nginx_port, "g": gui})
        nginx = subprocess.Popen(["/usr/sbin/nginx", "-c", conf, "-p", work],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(nginx)
        wait_port(nginx_port, nginx)

        s, c = args.seconds, args.connections
        api_rps, api_err = wrk(base + "/api/testApi", s, c, script)
        print("ours  POST /api/testApi (signed in): %.0f r/s, %d errors" % (api_rps, api_err))
        ours_rps, ours_err = wrk(base + "/file100k.bin", s, c)
        print("ours  GET 100 KB static file:        %.0f r/s, %d errors" % (ours_rps, ours_err))
        nginx_rps, nginx_err = wrk("http://127.0.0.1:%d/file100k.bin" % nginx_port, s, c)
        print("nginx GET 100 KB static file:        %.0f r/s, %d errors" % (nginx_rps, nginx_err))
        print("http: ours %.0f, nginx %.0f, ratio %.2f" % (ours_rps, nginx_rps, ours_rps / nginx_rps))
    finally:
        for proc in reversed(procs):
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(15)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
