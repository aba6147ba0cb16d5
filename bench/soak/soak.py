#!/usr/bin/python3
"""Soak with injected faults: the built server under mixed load on loopback for a bounded time.

Clients submit and solve in every way the solver API offers (waiting, in the background with
polling, streamed), break and delete jobs at random and drop connections mid-upload and
mid-stream, while solver processes are killed with SIGKILL and the server itself is killed
once and restarted on the same database and job directory. Afterwards every job is checked:
completed (its solution reads back with the right objective), failed with a message and a
response code, or removed by its owner; no solver process, temporary file or job directory of
a removed job may be left over.

The server runs with its own temporary directory (TMPDIR) and an environment marker that its
children inherit, so that its solver processes are found even after the server was killed.
Every loop is bounded in count and time; all traffic goes to 127.0.0.1.

Prints one line `soak: requests N, jobs N, faults injected N, jobs lost N, leftovers N` and
exits 0 only when nothing was lost and nothing was left over (and the server never crashed).
"""

import argparse
import calendar
import gzip
import http.client
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import uuid

HOST = "127.0.0.1"
# Worker threads of the soaked server; it keeps as many solver processes ready.
WORKERS = 4
HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
ADMIN_PW = "soak admin pw"
USER_PW = "soak user pw"
MARKER = "ORVANE_SOAK_ID"
REL_TOL = 1e-6
REQUEST_TIMEOUT = 120  # seconds; a solve of the problems below takes well under a second

# What counts as an injected fault: kills, dropped connections, and breaks and deletes of
# jobs that are queued or solving.
FAULT_KINDS = ("solver kills", "server kills", "upload cuts", "stream cuts", "breaks",
               "deletes while solving")

STATUS_NAMES = {1: "initial", 2: "enqueued", 3: "started", 4: "running", 5: "completed",
                6: "failed"}


def log(*args):
    print("soak:", *args, file=sys.stderr, flush=True)


class Stop(Exception):
    pass


def on_signal(signum, _frame):
    raise Stop(f"signal {signum}")


# ---------------------------------------------------------------------------------------------
# Problems: files with known optima, and generated ones whose optimum is known by construction.


class Problem:
    def __init__(self, name, body, content_type, sense, optimum):
        self.name = name
        self.body = body
        self.content_type = content_type
        self.sense = sense  # "min" or "max"
        self.optimum = optimum  # a number, "infeasible", "unbounded" or "error"


def load_problems(testdata, rng):
    problems = []
    optima = {}
    with open(os.path.join(testdata, "optima.tsv")) as f:
        next(f)
        for line in f:
            cols = line.rstrip("\n").split("\t")
            if len(cols) >= 4:
                optima[cols[0]] = (cols[2], cols[3])
    # Small ones only: the soak is about the server, not the solver's speed.
    for rel in ("netlib/afiro.mps", "netlib/sc50a.mps", "netlib/sc50b.mps", "netlib/blend.mps",
                "netlib/adlittle.mps", "netlib/share2b.mps", "miplib/p0033.mps",
                "miplib/flugpl.mps", "own/own_lp.lp", "own/own_mip.lp", "own/own_infeasible.lp",
                "own/own_unbounded.lp"):
        sense, value = optima[rel]
        with open(os.path.join(testdata, rel), "rb") as f:
            body = f.read()
        kind = "mps" if rel.endswith(".mps") else "lp"
        try:
            optimum = float(value)
        except ValueError:
            optimum = value
        problems.append(Problem(rel, body, f"application/x-zelvik-{kind}", sense, optimum))
    afiro = problems[0]
    problems.append(Problem("afiro.mps.gz", gzip.compress(afiro.body),
                            "application/x-zelvik-mps+gzip", afiro.sense, afiro.optimum))
    for i in range(4):
        problems.append(generated_lp(rng, i, 40 + 40 * i))
    problems.append(Problem("broken.lp", b"Minimize\n obj: x +\nSubject To\n c1: x >= \nEnd\n",
                            "application/x-zelvik-lp", "min", "error"))
    return problems


def generated_lp(rng, index, n):
    """min c'x, sum x >= demand, 0 <= x <= cap, plus pair rows that never bind: the optimum
    fills the cheapest variables first."""
    costs = [rng.randint(1, 1000) / 10 for _ in range(n)]
    caps = [rng.randint(1, 50) for _ in range(n)]
    demand = rng.randint(1, sum(caps) - 1)
    left, optimum = demand, 0.0
    for c, u in sorted(zip(costs, caps)):
        take = min(u, left)
        optimum += c * take
        left -= take
    lines = ["\\ generated: optimum by the greedy fill", "Minimize",
             " obj: " + " + ".join(f"{c} x{i}" for i, c in enumerate(costs)), "Subject To",
             " demand: " + " + ".join(f"x{i}" for i in range(n)) + f" >= {demand}"]
    for k in range(n):
        i, j = rng.randrange(n), rng.randrange(n)
        if i != j:
            lines.append(f" pair{k}: x{i} + x{j} <= {caps[i] + caps[j]}")
    lines.append("Bounds")
    lines += [f" 0 <= x{i} <= {u}" for i, u in enumerate(caps)]
    lines.append("End")
    return Problem(f"generated{index}.lp", ("\n".join(lines) + "\n").encode(),
                   "application/x-zelvik-lp", "min", optimum)


def stopped_before_start(status, headers, data):
    """Whether a completed job's solution route tells of a break that came before its solver
    ran (while it was queued): no solution, the stopped termination and the server's message."""
    return (status == 200 and headers.get("x-zelvik-trm-code") == "ZVX_RES_TRM_STOPPED"
            and headers.get("x-zelvik-res-code") == "ZVX_RES_ERR_UNKNOWN"
            and data == b"The job was stopped before it started")


def objective_ok(problem, status, objective, termination):
    """Whether a completed solution's status and objective fit the problem's known optimum. A
    solve that was stopped (break) may end with a feasible point no better than the optimum,
    or with none."""
    stopped = termination != "ZVX_RES_OK"
    if stopped and status == "NO_SOLUTION":
        return True
    if problem.optimum == "infeasible":
        return status == "INFEASIBLE"
    if problem.optimum == "unbounded":
        return status == "UNBOUNDED"
    if problem.optimum == "error":
        return False  # never a solution
    tol = REL_TOL * max(1.0, abs(problem.optimum))
    if status == "OPTIMAL":
        return objective is not None and abs(objective - problem.optimum) <= tol
    if status == "FEASIBLE" and stopped and objective is not None:
        if problem.sense == "min":
            return objective >= problem.optimum - tol
        return objective <= problem.optimum + tol
    return False


# ---------------------------------------------------------------------------------------------
# The server process.


def proc_status(pid):
    values = {}
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                key, _, value = line.partition(":")
                values[key] = value.strip()
    except OSError:
        return None
    return values


def marked_processes(marker):
    """PIDs of live processes (not zombies) whose environment carries the marker."""
    needle = f"{MARKER}={marker}".encode()
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/environ", "rb") as f:
                if needle not in f.read().split(b"\0"):
                    continue
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        if fields[0] != "Z":
            found.append((int(name), int(fields[1]), stat[stat.find("(") + 1:stat.rfind(")")]))
    return found  # (pid, ppid, comm)


class Server:
    def __init__(self, build, workdir):
        self.binary = os.path.join(build, "bin", "orvane")
        self.dir = workdir
        self.tmp = os.path.join(workdir, "tmp")
        os.makedirs(self.tmp)
        self.marker = uuid.uuid4().hex
        self.key_file = os.path.join(workdir, "shutdown.key")
        self.base = [self.binary, "Database.Driver=sqlite",
                     f"Database.Sqlite.Path={workdir}/orvane.db",
                     f"Paths.TaskBaseDir={workdir}/tasks", f"Http.Hostname={HOST}",
                     # A small queue, so that refused solves (503) happen too.
                     f"Tasks.NumWorkers={WORKERS}", "Tasks.QueueCapacity=8"]
        self.env = dict(os.environ, TMPDIR=self.tmp, **{MARKER: self.marker})
        self.env.setdefault("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=1")
        self.proc = None
        self.port = 0
        self.starts = 0
        self.lock = threading.Lock()
        self.up = threading.Event()
        init = subprocess.run(self.base + ["initialize", "--unsafe-admin-password", ADMIN_PW],
                              capture_output=True, text=True, timeout=300, env=self.env)
        if init.returncode != 0:
            raise RuntimeError("orvane initialize failed:\n" + init.stdout + init.stderr)

    def start(self):
        self.starts += 1
        out_path = os.path.join(self.dir, f"server{self.starts}.out")
        with open(out_path, "wb") as out:
            self.proc = subprocess.Popen(
                self.base + ["-p", str(self.port), "-S", self.key_file, "--unsafe",
                             "--enable-user-api"],
                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, env=self.env)
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            with open(out_path, errors="replace") as f:
                m = re.search(r"Listen to HTTP at .*:(\d+)\n", f.read())
            if m:
                self.port = int(m.group(1))
                self.up.set()
                return
            if self.proc.poll() is not None:
                raise RuntimeError("orvane ended at start-up:\n" + self.output())
            time.sleep(0.05)
        raise RuntimeError("orvane did not start listening:\n" + self.output())

    def output(self):
        with open(os.path.join(self.dir, f"server{self.starts}.out"), errors="replace") as f:
            return f.read()

    def kill(self):
        self.up.clear()
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()

    def solver_children(self):
        pid = self.proc.pid
        return [p for p, ppid, comm in marked_processes(self.marker)
                if ppid == pid and comm == "zelvikpipe"]

    def stop(self):
        """Stops with the shutdown key; returns the exit status."""
        self.up.clear()
        if self.proc is None or self.proc.poll() is not None:
            return self.proc.returncode if self.proc else 0
        try:
            with open(self.key_file, "rb") as f:
                key = f.read()
            conn = http.client.HTTPConnection(HOST, self.port, timeout=30)
            conn.request("POST", "/api/v1/shutdown", body=key)
            conn.getresponse().read()
            conn.close()
        except (OSError, http.client.HTTPException):
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=120)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return "killed after the stop timed out"

    def close(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for pid, _ppid, _comm in marked_processes(self.marker):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass


# ---------------------------------------------------------------------------------------------
# HTTP.


class Down(Exception):
    """The server did not answer (it was killed, or the connection broke)."""


class Api:
    def __init__(self, server, stats):
        self.server = server
        self.stats = stats
        self.headers = {}

    def request(self, method, path, body=None, headers=None, timeout=REQUEST_TIMEOUT):
        """Returns (status, headers dict with lower-case keys, body bytes); raises Down."""
        if not self.server.up.wait(timeout=180):
            raise Down("the server stayed down")
        all_headers = dict(self.headers)
        all_headers.update(headers or {})
        self.stats.add("requests")
        conn = http.client.HTTPConnection(HOST, self.server.port, timeout=timeout)
        try:
            conn.request(method, path, body=body, headers=all_headers)
            resp = conn.getresponse()
            data = resp.read()
            return resp.status, {k.lower(): v for k, v in resp.getheaders()}, data
        except (OSError, http.client.HTTPException) as e:
            raise Down(str(e)) from e
        finally:
            conn.close()

    def post_json(self, path, obj, **kw):
        status, headers, data = self.request(
            "POST", path, json.dumps(obj).encode(), {"Content-Type": "application/json"}, **kw)
        return status, headers, data

    def job_info(self, token):
        status, _h, data = self.post_json("/api/v1/job/info", {"Token": token})
        if status == 404:
            return None
        if status != 200:
            raise RuntimeError(f"job/info answered {status}")
        return json.loads(data)


class Stats:
    def __init__(self):
        self.lock = threading.Lock()
        self.counts = {}

    def add(self, key, n=1):
        with self.lock:
            self.counts[key] = self.counts.get(key, 0) + n

    def get(self, key):
        with self.lock:
            return self.counts.get(key, 0)


class Job:
    def __init__(self, token, problem):
        self.token = token
        self.problem = problem
        self.deleted = False
        self.broken = False  # a break was sent (it may have come while the job was queued)
        self.seen_objective = None  # the objective the solve itself answered


class Registry:
    def __init__(self):
        self.lock = threading.Lock()
        self.jobs = {}

    def add(self, token, problem):
        job = Job(token, problem)
        with self.lock:
            self.jobs[token] = job
        return job

    def all(self):
        with self.lock:
            return list(self.jobs.values())


# ---------------------------------------------------------------------------------------------
# Clients.


def read_multiplex(sock_file, stop_after=None):
    """Reads framed messages until the end of the stream; returns [(title, headers, text)].
    With stop_after, returns once that many bytes were read (a client that goes away)."""
    messages, payload, got = [], b"", 0
    while True:
        head = sock_file.read(2)
        if not head:
            return messages
        if len(head) < 2:
            raise Down("the stream ended inside a frame header")
        last = head[0] & 0x80
        length = ((head[0] & 0x7F) << 8) | head[1]
        chunk = sock_file.read(length) if length else b""
        if len(chunk) < length:
            raise Down("the stream ended inside a frame")
        payload += chunk
        got += 2 + length
        if last:
            text = payload.decode("utf-8", "replace")
            title, _, rest = text.partition("\n")
            headers = {}
            for line in rest.split("\n"):
                k, sep, v = line.partition(":")
                if not sep or not re.fullmatch(r"[a-z0-9_-]+", k):
                    break
                headers[k] = v
            messages.append((title, headers, text))
            payload = b""
        if stop_after is not None and got >= stop_after:
            return messages


class Client(threading.Thread):
    def __init__(self, index, server, token, problems, registry, stats, deadline, seed):
        super().__init__(name=f"client{index}", daemon=True)
        self.api = Api(server, stats)
        self.api.headers = {"X-Zelvik-Access-Token": token}
        self.server = server
        self.problems = problems
        self.registry = registry
        self.stats = stats
        self.deadline = deadline
        self.rng = random.Random(seed)
        self.pending = []  # jobs whose outcome this client still has to see through
        self.errors = []

    def run(self):
        actions = [(self.submit_solve, 30), (self.background, 30), (self.stream, 20),
                   (self.upload_cut, 6), (self.stream_cut, 6), (self.delete_early, 8)]
        funcs, weights = zip(*actions)
        try:
            while time.monotonic() < self.deadline:
                action = self.rng.choices(funcs, weights)[0]
                problem = self.rng.choice(self.problems)
                try:
                    action(problem)
                except Down:
                    self.stats.add("connection failures")
            self.settle_pending()
        except Exception as e:  # noqa: BLE001 - reported and counted by the main thread
            self.errors.append(f"{self.name}: {type(e).__name__}: {e}")

    # The follow-up of a job whose outcome the client did not see (the server went away, or the
    # solve was refused for now): solve it again if it was never queued, then wait for the end.
    def settle_pending(self):
        end = time.monotonic() + 300
        for job in self.pending:
            while time.monotonic() < end:
                try:
                    info = self.api.job_info(job.token)
                    if info is None or info["Status"] in ("Completed", "Failed"):
                        break
                    if info["Status"] == "Submitted":
                        status, _h, _d = self.api.request(
                            "GET", "/api/v1/solve-background",
                            headers={"X-Zelvik-Token": job.token})
                        if status not in (204, 503):
                            raise RuntimeError(f"solve-background answered {status}")
                    time.sleep(0.2)
                except Down:
                    time.sleep(0.5)

    def submit(self, problem):
        status, headers, data = self.api.request(
            "POST", "/api/v1/submit", problem.body, {"Content-Type": problem.content_type})
        if status != 200:
            raise RuntimeError(f"submit of {problem.name} answered {status}")
        return self.registry.add(data.decode().strip(), problem)

    def note_solution(self, job, status, headers, data):
        """A solve's own answer: keep the objective for the read-back check."""
        if status == 200 and headers.get("content-type", "").startswith("application/json"):
            sol = json.loads(data)
            job.seen_objective = (sol.get("status"), sol.get("objective"))
        elif status == 503:
            self.pending.append(job)
        elif status not in (200, 500):
            raise RuntimeError(f"solve of {job.problem.name} answered {status}")

    def submit_solve(self, problem):
        try:
            status, headers, data = self.api.request(
                "POST", "/api/v1/submit+solve", problem.body,
                {"Content-Type": problem.content_type, "Accept": "application/json"})
        except Down:
            return  # a job created before the break is checked from the server's list
        token = headers.get("x-zelvik-token")
        if token is None:
            raise RuntimeError(f"submit+solve of {problem.name} answered {status} without token")
        job = self.registry.add(token, problem)
        self.note_solution(job, status, headers, data)

    def background(self, problem):
        job = self.submit(problem)
        tok = {"X-Zelvik-Token": job.token}
        try:
            status, _h, _d = self.api.request("GET", "/api/v1/solve-background", headers=tok)
            if status == 503:
                self.pending.append(job)
                return
            if status != 204:
                raise RuntimeError(f"solve-background answered {status}")
            fault = self.rng.random()
            if fault < 0.15:
                time.sleep(self.rng.uniform(0, 0.3))
                job.broken = True
                self.api.request("GET", "/api/v1/break", headers=tok)
                self.stats.add("breaks")
            elif fault < 0.25:
                time.sleep(self.rng.uniform(0, 0.3))
                self.delete(job)
                self.stats.add("deletes while solving")
                return
            end = time.monotonic() + REQUEST_TIMEOUT
            while time.monotonic() < end:
                status, headers, data = self.api.request(
                    "GET", "/api/v1/solution", headers=dict(tok, Accept="application/json"))
                if status != 204:
                    self.note_solution(job, status, headers, data)
                    return
                time.sleep(self.rng.uniform(0.02, 0.2))
            raise RuntimeError(f"job {job.token} did not finish in {REQUEST_TIMEOUT} s")
        except Down:
            self.pending.append(job)

    def delete(self, job):
        # A delete whose answer was lost may have been carried out: after a break, a job that
        # is gone (404) counts as deleted.
        for attempt in range(5):
            try:
                status, _h, _d = self.api.post_json("/api/v1/job/delete", {"Token": job.token})
            except Down:
                time.sleep(0.5)
                continue
            if status == 204 or (status == 404 and attempt > 0):
                job.deleted = True
                self.stats.add("deletes")
                return
            raise RuntimeError(f"job/delete answered {status}")
        self.pending.append(job)

    def delete_early(self, problem):
        self.delete(self.submit(problem))

    def open_stream(self, problem):
        sock = socket.create_connection((HOST, self.server.port), timeout=REQUEST_TIMEOUT)
        head = (f"POST /api/v1/submit+solve HTTP/1.1\r\nHost: {HOST}\r\n"
                f"X-Zelvik-Access-Token: {self.api.headers['X-Zelvik-Access-Token']}\r\n"
                f"Content-Type: {problem.content_type}\r\n"
                "Accept: application/x-zelvik-multiplex\r\nConnection: close\r\n"
                f"Content-Length: {len(problem.body)}\r\n\r\n").encode()
        return sock, head

    def stream(self, problem, cut=False):
        if not self.server.up.wait(timeout=180):
            raise Down("the server stayed down")
        self.stats.add("requests")
        try:
            sock, head = self.open_stream(problem)
        except OSError as e:
            raise Down(str(e)) from e
        with sock:
            try:
                sock.sendall(head + problem.body)
                resp = http.client.HTTPResponse(sock)
                resp.begin()
            except (OSError, http.client.HTTPException):
                return  # no token seen: the server's list covers the job
            token = resp.getheader("X-Zelvik-Token")
            if token is None:
                if resp.status == 503:
                    return
                raise RuntimeError(f"stream of {problem.name} answered {resp.status}")
            job = self.registry.add(token, problem)
            if resp.status == 503:
                self.pending.append(job)
                return
            if resp.status != 200:
                raise RuntimeError(f"stream of {problem.name} answered {resp.status}")
            try:
                if cut:
                    read_multiplex(resp, stop_after=self.rng.randint(0, 300))
                    self.stats.add("stream cuts")
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
                    self.pending.append(job)
                    return
                messages = read_multiplex(resp)
            except (OSError, http.client.HTTPException, Down):
                self.pending.append(job)
                return
        if not messages or messages[-1][0] not in ("ok", "fail"):
            raise RuntimeError(f"stream of {job.token} ended without its outcome")
        # The streamed solution is the stored (compressed) form: read it back as JSON instead.
        status, headers, data = self.api.request(
            "GET", "/api/v1/solution",
            headers={"X-Zelvik-Token": job.token, "Accept": "application/json"})
        if status == 204:
            raise RuntimeError(f"job {job.token} unfinished after its stream ended")
        self.note_solution(job, status, headers, data)

    def stream_cut(self, problem):
        self.stream(problem, cut=True)

    def upload_cut(self, problem):
        if not self.server.up.wait(timeout=180):
            raise Down("the server stayed down")
        self.stats.add("requests")
        self.stats.add("upload cuts")
        try:
            sock, head = self.open_stream(problem)
        except OSError as e:
            raise Down(str(e)) from e
        with sock:
            try:
                sock.sendall(head + problem.body[:self.rng.randint(0, len(problem.body) - 1)])
                time.sleep(self.rng.uniform(0, 0.05))
                if self.rng.random() < 0.5:  # reset instead of an orderly close
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
            except OSError:
                pass


class Injector(threading.Thread):
    """Kills solver processes at random, and the server once half-way."""

    def __init__(self, server, stats, start, deadline, seed):
        super().__init__(name="injector", daemon=True)
        self.server = server
        self.stats = stats
        self.start_time = start
        self.deadline = deadline
        self.rng = random.Random(seed)
        self.errors = []
        self.samples = []  # (rss KiB, threads) during the load
        self.kill_time = None  # wall-clock time of the server kill

    def run(self):
        restart_at = self.start_time + (self.deadline - self.start_time) * 0.5
        restarted = False
        try:
            while time.monotonic() < self.deadline:
                time.sleep(self.rng.uniform(0.1, 0.6))
                if not restarted and time.monotonic() >= restart_at:
                    restarted = True
                    log("killing the server (SIGKILL) and restarting it")
                    self.kill_time = time.time()
                    self.server.kill()
                    self.stats.add("server kills")
                    time.sleep(0.5)
                    self.server.start()
                    continue
                st = proc_status(self.server.proc.pid)
                if st:
                    self.samples.append((int(st["VmRSS"].split()[0]), int(st["Threads"])))
                children = self.server.solver_children()
                if children and self.rng.random() < 0.5:
                    try:
                        os.kill(self.rng.choice(children), signal.SIGKILL)
                        self.stats.add("solver kills")
                    except OSError:
                        pass
        except Exception as e:  # noqa: BLE001
            self.errors.append(f"injector: {type(e).__name__}: {e}")


# ---------------------------------------------------------------------------------------------
# Set-up and the final check.


def set_up_user(server, stats):
    admin = Api(server, stats)
    status, headers, _ = admin.post_json("/api/v1/login",
                                         {"Username": "admin", "Password": ADMIN_PW})
    if status != 200:
        raise RuntimeError(f"admin log-in answered {status}")
    cookie = headers["set-cookie"].split(";")[0]
    admin.headers = {"Cookie": cookie}
    status, _, data = admin.post_json("/api/v1/user/create", {
        "Userid": "soak", "Email": "soak@example.org", "Password": USER_PW,
        "Permissions": ["login", "submit", "use-api", "use-tokens", "create-tokens"]})
    if status != 200:
        raise RuntimeError(f"user/create answered {status}: {data[:200]!r}")
    status, _, data = admin.post_json("/api/v1/token/create", {
        "Owner": "soak", "Expires": 0, "Description": "soak",
        "Permissions": ["submit", "use-api"]})
    if status != 200:
        raise RuntimeError(f"token/create answered {status}")
    return admin, json.loads(data)["Name"]


def relogin(admin):
    admin.headers = {}
    status, headers, _ = admin.post_json("/api/v1/login",
                                         {"Username": "admin", "Password": ADMIN_PW})
    if status != 200:
        raise RuntimeError(f"admin log-in answered {status}")
    admin.headers = {"Cookie": headers["set-cookie"].split(";")[0]}


def wait_idle(server, admin, seconds):
    """Waits until the server reports no queued or running job; returns whether it did."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        status, _h, data = admin.request("GET", "/api/v1/stats")
        if status == 200:
            s = json.loads(data)
            if s["queue-length"] == 0 and s["running-jobs"] == 0:
                return True
        time.sleep(0.2)
    return False


def warm_up(api, problems):
    for problem in problems[:3]:
        api.request("POST", "/api/v1/submit+solve", problem.body,
                    {"Content-Type": problem.content_type, "Accept": "application/json"})


def remove_unanswered_uploads(user_api, registry, problems, kill_time):
    """An upload that the server took whole just before it was killed has a job whose token never
    reached its client. Its owner finds it among its own jobs, still waiting to be solved, and
    removes it. Only complete uploads made in the seconds before the kill qualify: any other
    job nobody knows stays for the check (a cut upload must never look like a waiting job)."""
    status, _h, data = user_api.post_json("/api/v1/job/list", {"Count": 0})
    if status != 200:
        raise RuntimeError(f"job/list answered {status}")
    known = {job.token for job in registry.all()}
    sizes = {len(p.body) for p in problems}
    removed = 0
    for row in json.loads(data):
        if row["Status"] != 1 or row["Code"] in known or kill_time is None:
            continue
        info = user_api.job_info(row["Code"])
        submitted = calendar.timegm(time.strptime(info["Submittime"], "%Y-%m-%d %H:%M:%S"))
        if info["Filesize"] in sizes and kill_time - 10 <= submitted <= kill_time + 1:
            status, _h, _d = user_api.post_json("/api/v1/job/delete", {"Token": row["Code"]})
            if status != 204:
                raise RuntimeError(f"job/delete answered {status}")
            removed += 1
    return removed


def check(server, admin, user_api, registry):
    """Returns (lost, leftovers, problems found as text lines)."""
    notes = []
    lost = 0
    leftovers = 0
    status, _h, data = admin.post_json("/api/v1/job/list", {"Count": 0})
    if status != 200:
        raise RuntimeError(f"job/list answered {status}")
    rows = {row["Code"]: row for row in json.loads(data)}
    known = {job.token: job for job in registry.all()}

    for code, row in rows.items():
        state = row["Status"]
        job = known.get(code)
        what = job.problem.name if job else "an unknown job"
        if job is not None and job.deleted:
            leftovers += 1
            notes.append(f"job {code} ({what}) was deleted by its owner but is still listed")
        elif state == 5:
            pass
        elif state == 6:
            if not row["Message"] or not row["Response"]:
                lost += 1
                notes.append(f"job {code} ({what}) failed without a message or response code: "
                             f"{row['Response']!r} {row['Message']!r}")
        else:
            lost += 1
            notes.append(f"job {code} ({what}) left {STATUS_NAMES.get(state, state)}")

    for token, job in known.items():
        if not job.deleted and token not in rows:
            lost += 1
            notes.append(f"job {token} ({job.problem.name}) vanished")

    # Completed jobs: the solution reads back with the right objective.
    checked = 0
    for code, row in rows.items():
        job = known.get(code)
        if row["Status"] != 5 or job is None or job.deleted:
            continue
        status, headers, data = user_api.request(
            "GET", "/api/v1/solution", headers={"X-Zelvik-Token": code,
                                                "Accept": "application/json"})
        res = headers.get("x-zelvik-res-code", "")
        if job.problem.optimum == "error":
            if status != 200 or res == "ZVX_RES_OK":
                lost += 1
                notes.append(f"job {code} ({job.problem.name}) of a broken problem answered "
                             f"{status} {res}")
            continue
        if job.broken and stopped_before_start(status, headers, data):
            continue
        if status != 200 or res != "ZVX_RES_OK":
            lost += 1
            notes.append(f"completed job {code} ({job.problem.name}) reads back {status} {res}")
            continue
        sol = json.loads(data)
        checked += 1
        if not objective_ok(job.problem, sol["status"], sol["objective"], sol["termination"]):
            lost += 1
            notes.append(f"job {code} ({job.problem.name}): {sol['status']} "
                         f"({sol['termination']}) objective "
                         f"{sol['objective']}, expected {job.problem.optimum}")
        if job.seen_objective and job.seen_objective != (sol["status"], sol["objective"]):
            lost += 1
            notes.append(f"job {code}: solved as {job.seen_objective}, reads back as "
                         f"{(sol['status'], sol['objective'])}")
    log(f"{checked} completed solutions read back")
    outcomes = {}
    for row in rows.values():
        key = STATUS_NAMES.get(row["Status"], row["Status"])
        if row["Status"] == 6:
            key += f" ({row['Response']}: {re.sub(r'[0-9]+', 'N', row['Message'])[:90]})"
        outcomes[key] = outcomes.get(key, 0) + 1
    outcomes["removed by the owner"] = sum(1 for j in known.values() if j.deleted)
    for key, n in sorted(outcomes.items()):
        log(f"  {n:5d} {key}")

    # Job directories: only listed jobs keep one.
    task_dir = os.path.join(server.dir, "tasks")
    for name in sorted(os.listdir(task_dir)) if os.path.isdir(task_dir) else []:
        if name not in rows:
            leftovers += 1
            notes.append(f"job directory {name} has no job")
    return lost, leftovers, notes


def fd_paths_in(pids, directory):
    found = []
    for pid in pids:
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                try:
                    target = os.readlink(f"/proc/{pid}/fd/{fd}")
                except OSError:
                    continue
                if target.startswith(directory + "/"):
                    found.append(target)
        except OSError:
            continue
    return found


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--duration", type=float, default=600, help="seconds of load (default 600)")
    ap.add_argument("--clients", type=int, default=8, help="concurrent clients (default 8)")
    ap.add_argument("--build", default=os.path.join(REPO, "build", "release"),
                    help="build directory holding bin/orvane and the bundled solver")
    ap.add_argument("--seed", type=int, default=None, help="random seed (default: from time)")
    ap.add_argument("--testdata", default=os.path.join(os.path.dirname(REPO), "shared",
                                                       "testdata"))
    ap.add_argument("--keep", action="store_true", help="keep the work directory")
    args = ap.parse_args()
    seed = args.seed if args.seed is not None else int(time.time())
    log(f"seed {seed}, {args.clients} clients, {args.duration:g} s, build {args.build}")
    signal.signal(signal.SIGTERM, on_signal)
    rng = random.Random(seed)
    problems = load_problems(args.testdata, rng)

    system_tmp = tempfile.gettempdir()
    workdir = tempfile.mkdtemp(prefix="orvane-soak-")
    server = None
    stats = Stats()
    notes = []
    lost = leftovers = 0
    crashed = False
    try:
        server = Server(args.build, workdir)
        server.start()
        admin, token = set_up_user(server, stats)
        user_api = Api(server, stats)
        user_api.headers = {"X-Zelvik-Access-Token": token}
        warm_up(user_api, problems)
        wait_idle(server, admin, 60)
        time.sleep(1)
        idle = proc_status(server.proc.pid)
        idle_rss, idle_threads = int(idle["VmRSS"].split()[0]), int(idle["Threads"])

        registry = Registry()
        start = time.monotonic()
        deadline = start + args.duration
        clients = [Client(i, server, token, problems, registry, stats, deadline,
                          rng.randrange(1 << 30)) for i in range(args.clients)]
        injector = Injector(server, stats, start, deadline, rng.randrange(1 << 30))
        for t in clients + [injector]:
            t.start()
        for t in clients + [injector]:
            t.join(timeout=args.duration + 900)
            if t.is_alive():
                notes.append(f"{t.name} did not finish")
        for t in clients + [injector]:
            notes.extend(getattr(t, "errors", []))
        if server.proc.poll() is not None:
            crashed = True
            notes.append(f"the server ended by itself with status {server.proc.returncode}")
            server.start()

        relogin(admin)
        if not wait_idle(server, admin, 300):
            notes.append("the server still reports queued or running jobs")
        time.sleep(2)
        after = proc_status(server.proc.pid)
        after_rss, after_threads = int(after["VmRSS"].split()[0]), int(after["Threads"])
        peak_rss = max([s[0] for s in injector.samples] + [after_rss])
        peak_threads = max([s[1] for s in injector.samples] + [after_threads])

        unanswered = remove_unanswered_uploads(user_api, registry, problems, injector.kill_time)
        log(f"{unanswered} whole uploads whose answer the server kill cut off: removed by "
            "their owner")
        lost, leftovers, check_notes = check(server, admin, user_api, registry)
        notes += check_notes

        # Solver processes: with the load over, at most those kept ready for the next jobs (one
        # per worker), children of the running server; anything else (orphans of the killed
        # server among them) is left over.
        live = marked_processes(server.marker)
        strays = [(p, c) for p, ppid, c in live
                  if p != server.proc.pid and not (ppid == server.proc.pid and c == "zelvikpipe")]
        if len(live) - 1 - len(strays) > WORKERS:
            strays += [(p, c) for p, ppid, c in live if ppid == server.proc.pid][WORKERS:]
        for pid, comm in strays:
            leftovers += 1
            notes.append(f"left-over process {pid} ({comm})")
        open_tmp = fd_paths_in([p for p, _pp, _c in live], system_tmp)
        open_tmp = [p for p in open_tmp if not p.startswith(workdir + "/")]
        for path in open_tmp:
            leftovers += 1
            notes.append(f"open file in the system temp dir: {path}")

        exit_status = server.stop()
        if exit_status != 0:
            crashed = True
            notes.append(f"the server's stop ended with status {exit_status}:\n"
                         + server.output()[-3000:])
        time.sleep(0.5)
        for pid, _ppid, comm in marked_processes(server.marker):
            leftovers += 1
            notes.append(f"process {pid} ({comm}) outlived the server")
        for name in os.listdir(server.tmp):
            leftovers += 1
            notes.append(f"temp file left: {name}")

        log(f"server RSS idle {idle_rss / 1024:.1f} MiB, peak {peak_rss / 1024:.1f} MiB, "
            f"after the load {after_rss / 1024:.1f} MiB; threads idle {idle_threads}, peak "
            f"{peak_threads}, after the load {after_threads}")
        log("counts: " + ", ".join(f"{k} {v}" for k, v in sorted(stats.counts.items())))
    except Stop as e:
        notes.append(f"stopped by {e}")
        crashed = True
    finally:
        if server is not None:
            server.close()
        if notes or not args.keep:
            for note in notes:
                log(note)
        if args.keep or notes:
            log(f"work directory kept: {workdir}")
        else:
            shutil.rmtree(workdir, ignore_errors=True)

    jobs = len(registry.jobs) if "registry" in locals() else 0
    faults = sum(stats.get(k) for k in FAULT_KINDS)
    print(f"soak: requests {stats.get('requests')}, jobs {jobs}, faults injected {faults}, "
          f"jobs lost {lost}, leftovers {leftovers}", flush=True)
    return 0 if lost == 0 and leftovers == 0 and not crashed and not notes else 1


if __name__ == "__main__":
    sys.exit(main())
