#!/usr/bin/env python3
"""HTTP service benchmarks: the orvane server against nginx on loopback, in the same run.

Every server this script starts is its own child and is stopped when the script ends, however
it ends (normal end, error, Ctrl-C or SIGTERM). All traffic goes to 127.0.0.1. Every loop is
bounded in count and time.

Benchmarks (each run --runs times, the median reported):
  version  GET /api/v1/version, 64 keep-alive connections (wrk): requests/s against nginx
           answering the same 6-byte body. Target: ratio >= 1.0.
  solve    synchronous submit+solve of a tiny LP, one client: median latency minus the median
           time of the solver program run directly on the same file. Target: <= 3 ms.
  idle     10,000 idle keep-alive connections from many loopback addresses (fewer per
           address than the server's per-client cap): the server keeps answering; RSS growth
           per connection. Target: <= 8 KiB.
  upload   1 GiB upload to /api/v1/submit: MB/s against nginx storing the same body with a
           WebDAV PUT. Targets: ratio >= 1.0, server RSS growth <= 8 MiB.
"""

import argparse
import http.client
import os
import pwd
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HOST = "127.0.0.1"
VERSION_BODY = "3.0.22"

TINY_LP = """\\ tiny LP, maximisation: x=3, y=1, objective 11
Maximize
 obj: 3 x + 2 y
Subject To
 c1: x + y <= 4
 c2: x + 3 y <= 6
Bounds
 0 <= x <= 3
End
"""


class Stop(Exception):
    pass


def on_signal(signum, _frame):
    raise Stop(f"signal {signum}")


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError(f"no VmRSS for {pid}")


def stop_process(proc, sig=signal.SIGTERM, grace=15):
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(sig)
    try:
        proc.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def load_note():
    one, five, _ = os.getloadavg()
    return f"load average {one:.1f} (1 min), {five:.1f} (5 min) on {os.cpu_count()} cores"


class Orvane:
    """One orvane server on a free loopback port with its own database and job directory."""

    def __init__(self, binary, solver_dir, workdir, extra=(), db_conf=None):
        """db_conf(dir) may write a configuration file naming the database into the server's
        directory and return its path; without it the server uses SQLite in that directory."""
        self.dir = tempfile.mkdtemp(prefix="orvane-", dir=workdir)
        if db_conf is None:
            database = ["-c", "-", "Database.Driver=sqlite",
                        f"Database.Sqlite.Path={self.dir}/orvane.db"]
        else:
            database = ["-c", db_conf(self.dir)]
        base = [binary] + database + ["-M", solver_dir, f"Paths.TaskBaseDir={self.dir}/tasks",
                                      f"Http.Hostname={HOST}"]
        init = subprocess.run(base + ["initialize", "--unsafe-admin-password", "bench pw"],
                              capture_output=True, text=True, timeout=120)
        if init.returncode != 0:
            raise RuntimeError("orvane initialize failed:\n" + init.stdout + init.stderr)
        self.out_path = os.path.join(self.dir, "server.out")
        self.out = open(self.out_path, "wb")
        self.proc = subprocess.Popen(
            base + ["-p", "0", "-S", os.path.join(self.dir, "shutdown.key"),
                    "--enable-anonymous-submit"] + list(extra),
            stdin=subprocess.DEVNULL, stdout=self.out, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            with open(self.out_path, errors="replace") as f:
                m = re.search(r"Listen to HTTP at .*:(\d+)\n", f.read())
            if m:
                self.port = int(m.group(1))
                return
            if self.proc.poll() is not None:
                raise RuntimeError("orvane ended at start-up:\n" + self.output())
            time.sleep(0.02)
        raise RuntimeError("orvane did not start listening:\n" + self.output())

    @property
    def pid(self):
        return self.proc.pid

    def output(self):
        with open(self.out_path, errors="replace") as f:
            return f.read()

    def close(self):
        stop_process(self.proc)
        self.out.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class Nginx:
    """nginx with a throw-away configuration and prefix directory, serving the version body
    and a WebDAV directory that its workers own."""

    def __init__(self, workdir):
        self.dir = tempfile.mkdtemp(prefix="nginx-", dir=workdir)
        os.chmod(self.dir, 0o755)
        self.port = free_port()
        d = self.dir
        for sub in ("www/dav", "body", "proxy", "fastcgi", "uwsgi", "scgi"):
            os.makedirs(os.path.join(d, sub))
        user = ""
        if os.geteuid() == 0:
            # As root the workers run as nobody: hand them the directories they write to.
            nobody = pwd.getpwnam("nobody")
            user = "user nobody nogroup;"
            for sub in ("www", "www/dav", "body"):
                os.chown(os.path.join(d, sub), nobody.pw_uid, nobody.pw_gid)
        conf = f"""
{user}
daemon off;
master_process on;
worker_processes auto;
pid {d}/nginx.pid;
error_log {d}/error.log warn;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  client_body_temp_path {d}/body;
  proxy_temp_path {d}/proxy;
  fastcgi_temp_path {d}/fastcgi;
  uwsgi_temp_path {d}/uwsgi;
  scgi_temp_path {d}/scgi;
  keepalive_requests 1000000;
  server {{
    listen {HOST}:{self.port};
    location = /api/v1/version {{
      default_type text/plain;
      return 200 "{VERSION_BODY}";
    }}
    location /dav/ {{
      root {d}/www;
      dav_methods PUT;
      create_full_put_path on;
      client_max_body_size 0;
    }}
  }}
}}
"""
        self.conf = os.path.join(d, "nginx.conf")
        with open(self.conf, "w") as f:
            f.write(conf)
        self.err = open(os.path.join(d, "stderr"), "wb")
        self.proc = subprocess.Popen(["nginx", "-p", d, "-c", self.conf, "-e",
                                      os.path.join(d, "error.log")],
                                     stdin=subprocess.DEVNULL, stdout=self.err,
                                     stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("nginx ended at start-up:\n" + self.errors())
            try:
                with socket.create_connection((HOST, self.port), timeout=1):
                    return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("nginx did not start listening:\n" + self.errors())

    def workers(self):
        out = subprocess.run(["pgrep", "-P", str(self.proc.pid)], capture_output=True, text=True)
        return [int(x) for x in out.stdout.split()]

    def errors(self):
        text = ""
        for name in ("stderr", "error.log"):
            try:
                with open(os.path.join(self.dir, name), errors="replace") as f:
                    text += f.read()
            except OSError:
                pass
        return text

    def close(self):
        # QUIT lets the workers finish; TERM after the grace period.
        stop_process(self.proc, signal.SIGQUIT)
        self.err.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def http_get(port, path):
    c = http.client.HTTPConnection(HOST, port, timeout=30)
    try:
        c.request("GET", path)
        r = c.getresponse()
        return r.status, r.read()
    finally:
        c.close()


# --- version -------------------------------------------------------------------------------

def cpu_seconds(pids):
    """User plus system CPU time of the processes, their finished threads included."""
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rpartition(")")[2].split()
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total / os.sysconf("SC_CLK_TCK")


def wrk_rps(port, seconds, connections=64, threads=4, pids=()):
    """Requests per second, and the servers' CPU microseconds per request when pids are given
    (a figure that depends less on how busy the machine is than the rate)."""
    cpu0 = cpu_seconds(pids)
    out = subprocess.run(
        ["wrk", "-t", str(threads), "-c", str(connections), "-d", f"{seconds}s",
         f"http://{HOST}:{port}/api/v1/version"],
        capture_output=True, text=True, timeout=seconds + 60)
    if out.returncode != 0:
        raise RuntimeError("wrk failed:\n" + out.stdout + out.stderr)
    m = re.search(r"Requests/sec:\s+([\d.]+)", out.stdout)
    bad = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out.stdout)
    errors = re.search(r"Socket errors:.*", out.stdout)
    if bad or errors:
        raise RuntimeError("wrk saw failures:\n" + out.stdout)
    rps = float(m.group(1))
    requests = int(re.search(r"(\d+) requests in", out.stdout).group(1))
    return rps, (cpu_seconds(pids) - cpu0) * 1e6 / requests


def bench_version(args, orvane, nginx):
    for port in (orvane.port, nginx.port):
        status, body = http_get(port, "/api/v1/version")
        if status != 200 or body != VERSION_BODY.encode():
            raise RuntimeError(f"unexpected version answer on {port}: {status} {body!r}")
    ours, theirs, ours_cpu, theirs_cpu = [], [], [], []
    nginx_pids = [nginx.proc.pid] + nginx.workers()
    for i in range(args.runs):
        # Alternate the order so that a change in the machine's load hits both alike.
        pair = [(orvane.port, [orvane.pid], ours, ours_cpu),
                (nginx.port, nginx_pids, theirs, theirs_cpu)]
        for port, pids, into, cpu in pair if i % 2 == 0 else reversed(pair):
            rps, us = wrk_rps(port, args.seconds, pids=pids)
            into.append(rps)
            cpu.append(us)
    o, n = statistics.median(ours), statistics.median(theirs)
    return {
        "orvane_rps": o, "nginx_rps": n, "ratio": o / n,
        "orvane_runs": [round(x) for x in ours], "nginx_runs": [round(x) for x in theirs],
        "orvane_cpu_us_per_req": statistics.median(ours_cpu),
        "nginx_cpu_us_per_req": statistics.median(theirs_cpu),
        "target": "ratio >= 1.0", "ok": o / n >= 1.0,
    }


# --- solve ---------------------------------------------------------------------------------

def bench_solve(args, orvane, solver_dir, workdir, accept="text/plain"):
    lp = os.path.join(workdir, "tiny.lp")
    with open(lp, "w") as f:
        f.write(TINY_LP)
    body = TINY_LP.encode()
    headers = {"Content-Type": "application/x-zelvik-lp", "Accept": accept}
    c = http.client.HTTPConnection(HOST, orvane.port, timeout=60)
    server, direct = [], []
    zelvik = os.path.join(solver_dir, "zelvik")
    try:
        for i in range(args.solves + 3):
            t0 = time.perf_counter()
            c.request("POST", "/api/v1/submit+solve", body=body, headers=headers)
            r = c.getresponse()
            text = r.read()
            dt = time.perf_counter() - t0
            if r.status != 200 or r.getheader("X-Zelvik-Res-Code") != "ZVX_RES_OK":
                raise RuntimeError(f"submit+solve answered {r.status}: {text[:200]!r}")
            if i >= 3:  # the first few warm caches and the database
                server.append(dt)
            t0 = time.perf_counter()
            run = subprocess.run([zelvik, lp], capture_output=True, timeout=60)
            dt = time.perf_counter() - t0
            if run.returncode != 0:
                raise RuntimeError("zelvik failed: " + run.stderr.decode(errors="replace"))
            if i >= 3:
                direct.append(dt)
    finally:
        c.close()
    s, d = statistics.median(server) * 1e3, statistics.median(direct) * 1e3
    return {
        "server_ms": s, "direct_ms": d, "overhead_ms": s - d, "n": len(server),
        "server_p90_ms": statistics.quantiles(server, n=10)[-1] * 1e3,
        "target": "overhead <= 3 ms", "ok": s - d <= 3.0,
    }


# --- idle connections ----------------------------------------------------------------------

REQUEST = f"GET /api/v1/version HTTP/1.1\r\nHost: {HOST}\r\n\r\n".encode()


def read_response(sock):
    """Reads one small response with a Content-Length; returns its status."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    length = int(re.search(rb"(?im)^content-length:\s*(\d+)", head).group(1))
    while len(rest) < length:
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("closed")
        rest += chunk
    return int(head.split()[1])


# Connections from one loopback address, below the server's default per-client cap: the idle
# connections come from many clients, as they would in use.
PER_ADDRESS = 50


def source_address(i):
    """The i-th loopback client address: 127.1.x.y."""
    n = i // PER_ADDRESS + 1
    return f"127.1.{n // 250}.{n % 250 + 1}"


def raise_fd_limit(need):
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < need:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, need), hard))
    if min(hard, need) < need:
        raise RuntimeError(f"{need} descriptors needed, the hard limit is {hard}")


def idle_once(args, binary, solver_dir, workdir):
    raise_fd_limit(args.idle + 1000)
    orvane = Orvane(binary, solver_dir, workdir, [f"Http.MaxConnections={args.idle + 100}"])
    socks = []
    try:
        http_get(orvane.port, "/api/v1/version")
        time.sleep(0.5)
        before = rss_kib(orvane.pid)
        for i in range(args.idle):
            s = socket.create_connection((HOST, orvane.port), timeout=30,
                                         source_address=(source_address(i), 0))
            s.sendall(REQUEST)
            if read_response(s) != 200:
                raise RuntimeError("idle connection set-up answered non-200")
            socks.append(s)
        time.sleep(1.0)
        after = rss_kib(orvane.pid)
        # Still answering a new client while they all stay open...
        t0 = time.perf_counter()
        status, _ = http_get(orvane.port, "/api/v1/version")
        fresh_ms = (time.perf_counter() - t0) * 1e3
        if status != 200:
            raise RuntimeError(f"new client answered {status} beside idle connections")
        # ...and every idle connection is still served.
        alive = 0
        for s in socks:
            try:
                s.sendall(REQUEST)
                if read_response(s) == 200:
                    alive += 1
            except OSError:
                pass
        return {"before_kib": before, "after_kib": after,
                "per_conn_kib": (after - before) / args.idle, "fresh_ms": fresh_ms,
                "alive": alive}
    finally:
        for s in socks:
            s.close()
        orvane.close()


def bench_idle(args, binary, solver_dir, workdir):
    runs = [idle_once(args, binary, solver_dir, workdir) for _ in range(args.runs)]
    per = statistics.median(r["per_conn_kib"] for r in runs)
    alive = min(r["alive"] for r in runs)
    return {
        "connections": args.idle, "per_conn_kib": per,
        "runs_per_conn_kib": [round(r["per_conn_kib"], 1) for r in runs],
        "rss_before_kib": runs[0]["before_kib"], "rss_after_kib": runs[0]["after_kib"],
        "new_client_ms": statistics.median(r["fresh_ms"] for r in runs),
        "still_served": alive, "target": "per connection <= 8 KiB, all served",
        "ok": per <= 8 and alive == args.idle,
    }


# --- upload --------------------------------------------------------------------------------

class RssSampler:
    def __init__(self, pid):
        self.pid, self.peak, self.running = pid, 0, True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while self.running:
            try:
                self.peak = max(self.peak, rss_kib(self.pid))
            except (OSError, RuntimeError):
                return
            time.sleep(0.005)

    def stop(self):
        self.running = False
        self.thread.join()
        return self.peak


def upload(port, method, path, content_type, size, chunk):
    """Sends size bytes as one request body; returns (seconds, status, response body)."""
    head = (f"{method} {path} HTTP/1.1\r\nHost: {HOST}\r\nContent-Type: {content_type}\r\n"
            f"Content-Length: {size}\r\nConnection: close\r\n\r\n").encode()
    with socket.create_connection((HOST, port), timeout=120) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
        t0 = time.perf_counter()
        s.sendall(head)
        left = size
        view = memoryview(chunk)
        while left > 0:
            n = min(left, len(chunk))
            s.sendall(view[:n])
            left -= n
        data = b""
        while True:
            got = s.recv(65536)
            if not got:
                break
            data += got
            if b"\r\n\r\n" in data:
                headers = data.partition(b"\r\n\r\n")[0]
                m = re.search(rb"(?im)^content-length:\s*(\d+)", headers)
                if m and len(data.partition(b"\r\n\r\n")[2]) >= int(m.group(1)):
                    break
        dt = time.perf_counter() - t0
    status = int(data.split()[1]) if data else 0
    return dt, status, data.partition(b"\r\n\r\n")[2]


def bench_upload(args, binary, solver_dir, workdir):
    size = args.upload_mib << 20
    # MPS-like text so that the body looks like a problem; its content is not parsed on submit.
    line = b"    X%07d  R%07d  1.0\n"
    chunk = b"".join(line % (i, i) for i in range((1 << 20) // len(line % (0, 0)) + 1))
    chunk = chunk[:1 << 20]
    ours, theirs, growth = [], [], []
    orvane = Orvane(binary, solver_dir, workdir,
                    [f"Tasks.TaskSizeLimit={size + (1 << 20)}"])
    nginx = Nginx(workdir)
    try:
        dt, status, _ = upload(orvane.port, "POST", "/api/v1/submit", "application/x-zelvik-mps",
                               1 << 20, chunk)  # warm-up
        if status != 200:
            raise RuntimeError(f"submit answered {status}:\n{orvane.output()[-2000:]}")
        for i in range(args.runs):
            def ours_run():
                time.sleep(0.2)
                base = rss_kib(orvane.pid)
                sampler = RssSampler(orvane.pid)
                dt, status, token = upload(orvane.port, "POST", "/api/v1/submit",
                                           "application/x-zelvik-mps", size, chunk)
                peak = sampler.stop()
                if status != 200:
                    raise RuntimeError(f"1 GiB submit answered {status}")
                ours.append(size / dt / 1e6)
                growth.append((peak - base) / 1024)
                # Drop the stored body so the disk holds one copy at a time.
                shutil.rmtree(os.path.join(orvane.dir, "tasks"), ignore_errors=True)
                os.makedirs(os.path.join(orvane.dir, "tasks"), exist_ok=True)

            def theirs_run():
                dt, status, _ = upload(nginx.port, "PUT", "/dav/upload.mps",
                                       "application/octet-stream", size, chunk)
                if status not in (201, 204):
                    raise RuntimeError(f"nginx PUT answered {status}:\n{nginx.errors()}")
                stored = os.path.join(nginx.dir, "www/dav/upload.mps")
                if os.path.getsize(stored) != size:
                    raise RuntimeError("nginx stored a body of the wrong size")
                theirs.append(size / dt / 1e6)
                os.remove(stored)

            for run in (ours_run, theirs_run) if i % 2 == 0 else (theirs_run, ours_run):
                run()
    finally:
        nginx.close()
        orvane.close()
    o, n, g = statistics.median(ours), statistics.median(theirs), statistics.median(growth)
    return {
        "size_mib": args.upload_mib, "orvane_mb_s": o, "nginx_mb_s": n, "ratio": o / n,
        "orvane_runs": [round(x) for x in ours], "nginx_runs": [round(x) for x in theirs],
        "rss_growth_mib": g, "rss_growth_runs": [round(x, 1) for x in growth],
        "target": "ratio >= 1.0, RSS growth <= 8 MiB", "ok": o / n >= 1.0 and g <= 8,
    }


# --- driver --------------------------------------------------------------------------------

def report(name, r):
    ok = "ok" if r.pop("ok") else "MISSED"
    target = r.pop("target")
    fields = ", ".join(f"{k}={v:.3f}" if isinstance(v, float) else f"{k}={v}"
                       for k, v in r.items())
    print(f"{name}: {fields}  [target {target}: {ok}]", flush=True)


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", required=True, help="release build directory")
    p.add_argument("--only", default="version,solve,idle,upload")
    p.add_argument("--runs", type=int, default=3, help="repetitions of each measurement")
    p.add_argument("--seconds", type=int, default=5, help="length of each wrk run")
    p.add_argument("--solves", type=int, default=30, help="timed solves per run")
    p.add_argument("--idle", type=int, default=10000, help="idle connections")
    p.add_argument("--upload-mib", type=int, default=1024)
    args = p.parse_args()

    binary = os.path.join(args.build, "bin", "orvane")
    solver_dirs = [os.path.join(args.build, "zelvik", v, "tools/platform/linux64x86/bin")
                   for v in sorted(os.listdir(os.path.join(args.build, "zelvik")))]
    solver_dir = os.path.abspath(solver_dirs[-1])
    for tool in ("wrk", "nginx"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is missing: run scripts/install-bench-deps")

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    only = set(args.only.split(","))
    workdir = tempfile.mkdtemp(prefix="httpbench-")
    os.chmod(workdir, 0o755)  # nginx's workers pass through it
    print(f"httpbench: {load_note()}", flush=True)
    try:
        if only & {"version", "solve"}:
            orvane = Orvane(binary, solver_dir, workdir)
            nginx = Nginx(workdir) if "version" in only else None
            try:
                if "version" in only:
                    report("version", bench_version(args, orvane, nginx))
                if "solve" in only:
                    # The stored solution format needs no conversion: the difference between
                    # the two shows what converting the solution to text costs.
                    rounds, stored = [], []
                    for _ in range(args.runs):
                        rounds.append(bench_solve(args, orvane, solver_dir, workdir))
                        stored.append(bench_solve(args, orvane, solver_dir, workdir,
                                                  "application/x-zelvik-b+zstd")["overhead_ms"])
                    r = dict(sorted(rounds, key=lambda x: x["overhead_ms"])[len(rounds) // 2])
                    r["runs_overhead_ms"] = [round(x["overhead_ms"], 2) for x in rounds]
                    r["stored_format_overhead_ms"] = statistics.median(stored)
                    report("solve", r)
            finally:
                if nginx:
                    nginx.close()
                orvane.close()
        if "idle" in only:
            report("idle", bench_idle(args, binary, solver_dir, workdir))
        if "upload" in only:
            report("upload", bench_upload(args, binary, solver_dir, workdir))
    except Stop as e:
        log(f"httpbench: stopped by {e}")
        return 130
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    print(f"httpbench: done; {load_note()}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
