#!/usr/bin/python3
"""Jobs per second through the server against the solver program run directly.

N clients (default 1, 8 and 32) each submit and solve a small LP back to back over one
keep-alive connection (`POST /api/v1/submit+solve`) for a fixed time; the same number of threads
then run the bundled `zelvik` program on the same file back to back. The server runs as many
workers as there are clients. Two replies are measured: the stored solution format
("stored": application/x-zelvik-b+zstd, sent as the solver wrote it) and the text report
("task": application/x-zelvik-task, converted by the solver's resform for each reply, as the
issue's clients ask). Reported: jobs/s, p50/p99 latency, and the server's own CPU time per job
(without its child processes). On SQLite, and on PostgreSQL when the test servers run
(scripts/start-test-databases; the script starts them when its exports are not in the
environment).

Targets: at 8 clients the server reaches the direct figure (ratio >= 1.0); at one client its
p50 is within 2 ms of the direct p50.

Usage: throughput.py --build build/bench [--clients 1,8,32] [--seconds 10]
                     [--engines sqlite,postgres] [--replies stored,task]
"""
import argparse
import http.client
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(HERE, "..", "http"))
from httpbench import TINY_LP as SMALL_LP, Orvane  # noqa: E402  (shared with the HTTP bench)
HOST = "127.0.0.1"



def log(*args):
    print(*args, file=sys.stderr, flush=True)


def solver_dir(build):
    for root, _, files in os.walk(os.path.join(build, "zelvik")):
        if "zelvikpipe" in files:
            return root
    sys.exit(f"no bundled solver under {build}/zelvik (build the orvane target)")


def cpu_seconds(pid):
    """The process's own user+system CPU seconds (its children not counted)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def postgres_env():
    keys = ["HOST", "PORT", "USER", "PASSWORD", "DB"]
    if all(f"ORVANE_TEST_PG_{k}" in os.environ for k in keys):
        return {k: os.environ[f"ORVANE_TEST_PG_{k}"] for k in keys}
    out = subprocess.run([os.path.join(ROOT, "scripts", "start-test-databases")],
                         capture_output=True, text=True, timeout=600)
    if out.returncode != 0:
        log("postgres: the test servers did not start:\n" + out.stderr[-2000:])
        return None
    env = {}
    for line in out.stdout.splitlines():
        m = re.match(r"export ORVANE_TEST_PG_(\w+)=(.*)", line)
        if m:
            env[m.group(1)] = shlex.split(m.group(2))[0] if m.group(2) else ""
    return env if all(k in env for k in keys) else None


def postgres_conf(pg):
    """Writes an owner-only configuration naming a fresh database on the test server."""

    def write(directory):
        name = f"orvane_tp_{os.getpid()}_{time.monotonic_ns()}"
        psql = ["psql", "-q", "-h", pg["HOST"], "-p", pg["PORT"], "-U", pg["USER"],
                "-d", pg["DB"], "-c", f"CREATE DATABASE {name}"]
        subprocess.run(psql, check=True, env=dict(os.environ, PGPASSWORD=pg["PASSWORD"]),
                       capture_output=True, timeout=60)
        conf = os.path.join(directory, "orvane.conf")
        with open(os.open(conf, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(f"[Database]\nDriver = 'postgres'\n[Database.Postgres]\n"
                    f"DatabaseName = '{name}'\nAddress = '{pg['HOST']}'\n"
                    f"Port = {pg['PORT']}\nUser = '{pg['USER']}'\n"
                    f"Password = '{pg['PASSWORD']}'\n")
        return conf

    return write


def start_server(binary, solvers, pg, workdir, workers):
    """One server with as many workers as clients (as many as the direct run has processes)."""
    return Orvane(binary, solvers, workdir,
                  extra=["--jobs", str(workers), f"Tasks.QueueCapacity={2 * workers}"],
                  db_conf=postgres_conf(pg) if pg else None)


def run_clients(n, seconds, one_job):
    """n threads calling one_job() back to back for `seconds`; latencies of every job."""
    latencies = [[] for _ in range(n)]
    errors = []
    stop_at = time.monotonic() + seconds

    def worker(i):
        try:
            state = {}
            while time.monotonic() < stop_at:
                t0 = time.perf_counter()
                one_job(state)
                latencies[i].append(time.perf_counter() - t0)
        except Exception as e:  # reported after the run
            errors.append(repr(e))

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(n)]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - start
    if errors:
        raise RuntimeError(f"{len(errors)} clients failed, first: {errors[0]}")
    all_lat = sorted(x for lat in latencies for x in lat)
    return len(all_lat) / elapsed, all_lat


def pct(sorted_values, p):
    if not sorted_values:
        return float("nan")
    return sorted_values[min(len(sorted_values) - 1, int(p * len(sorted_values)))]


REPLIES = {"stored": "application/x-zelvik-b+zstd", "task": "application/x-zelvik-task"}


def server_job(port, reply):
    body = SMALL_LP.encode()
    headers = {"Content-Type": "application/x-zelvik-lp", "Accept": REPLIES[reply]}

    def one(state):
        c = state.get("conn")
        if c is None:
            c = state["conn"] = http.client.HTTPConnection(HOST, port, timeout=120)
        c.request("POST", "/api/v1/submit+solve", body=body, headers=headers)
        r = c.getresponse()
        r.read()
        if r.status != 200 or r.getheader("X-Zelvik-Res-Code") != "ZVX_RES_OK":
            raise RuntimeError(f"submit+solve answered {r.status}")
    return one


def direct_job(zelvik, lp):
    def one(_state):
        subprocess.run([zelvik, lp], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       check=True, timeout=120)
    return one


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default="build/bench")
    ap.add_argument("--clients", default="1,8,32")
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--engines", default="sqlite,postgres")
    ap.add_argument("--replies", default="stored,task")
    args = ap.parse_args()
    binary = os.path.join(args.build, "bin", "orvane")
    if not os.path.exists(binary):
        sys.exit(f"no {binary} (build the orvane target)")
    solvers = solver_dir(args.build)
    zelvik = os.path.join(solvers, "zelvik")
    clients = [int(c) for c in args.clients.split(",")]
    workdir = tempfile.mkdtemp(prefix="orvane-throughput-")
    lp = os.path.join(workdir, "small.lp")
    with open(lp, "w") as f:
        f.write(SMALL_LP)
    ok = True
    try:
        print(f"load average before: {os.getloadavg()[0]:.2f} on {os.cpu_count()} cores")
        direct = {}
        for n in clients:
            direct_job(zelvik, lp)({})  # warm the page cache
            direct[n] = run_clients(n, args.seconds, direct_job(zelvik, lp))
        print(f"{'engine':<9}{'reply':<7}{'clients':>8}{'jobs/s':>9}{'direct/s':>10}{'ratio':>7}"
              f"{'p50 ms':>8}{'p99 ms':>8}{'direct p50':>11}{'CPU ms/job':>11}")
        for engine in args.engines.split(","):
            pg = None
            if engine == "postgres":
                pg = postgres_env()
                if pg is None:
                    print("postgres: skipped (no test server)")
                    continue
            for reply in args.replies.split(","):
                for n in clients:
                    server = start_server(binary, solvers, pg, workdir, n)
                    try:
                        job = server_job(server.port, reply)
                        run_clients(n, min(2.0, args.seconds), job)  # warm-up
                        cpu0 = cpu_seconds(server.pid)
                        rate, lat = run_clients(n, args.seconds, job)
                        cpu = cpu_seconds(server.pid) - cpu0
                    finally:
                        server.close()
                    d_rate, d_lat = direct[n]
                    ratio = rate / d_rate
                    p50, d50 = pct(lat, 0.5) * 1e3, pct(d_lat, 0.5) * 1e3
                    print(f"{engine:<9}{reply:<7}{n:>8}{rate:>9.1f}{d_rate:>10.1f}{ratio:>7.2f}"
                          f"{p50:>8.2f}{pct(lat, 0.99) * 1e3:>8.2f}{d50:>11.2f}"
                          f"{cpu / max(1, len(lat)) * 1e3:>11.3f}", flush=True)
                    if n == 8 and ratio < 1.0:
                        ok = False
                    if n == 1 and p50 - d50 > 2.0:
                        ok = False
        print(f"load average after: {os.getloadavg()[0]:.2f}")
        print("targets: ratio >= 1.0 at 8 clients, p50 within 2 ms of direct at 1 client: "
              + ("met" if ok else "MISSED"))
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
