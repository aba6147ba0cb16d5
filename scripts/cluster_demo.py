#!/usr/bin/python3
"""The workload of scripts/cluster-demo: solves through a balancer in front of Orvane nodes
that share one database, one node killed half-way and started again, then an account of every
job.

Every submission goes through the balancer, which names the node that answered in the response
header X-Orvane-Demo-Node (HAProxy's server name); that node stored the job. The job's log,
break and solution then go to the other node directly (waiting while it is down), so each of
them is relayed to the owner; background solves are started through the balancer. Kinds of
solve: synchronous (submit+solve), background (submit, then solve-background and polling the
solution), streamed (submit+solve with the multiplex stream), and slow MIPs that are broken
once they run. Half-way through, a slow MIP is started on the node to kill, which is killed
with SIGKILL while it runs; once the survivor has failed that node's jobs ("Node lost"), the
node is started again with its own command line and the rest of the mix follows.

The account reads every job from the database through a surviving node's job list: a job is
solved (completed, and its objective matches the problem's known optimum), broken (stopped on
request), failed with a message ("Node lost" for the killed node's active jobs), or lost
(none of these: still active, or failed without a message). Prints

  cluster: jobs N, solved N, failed-by-node-loss K, lost 0, nodes A=n1 B=n2, slurm steps S

and exits 0 only when no job was lost, no objective was wrong and both nodes took jobs.
"""

import argparse
import concurrent.futures
import http.client
import json
import os
import pathlib
import random
import re
import signal
import subprocess
import sys
import threading
import time
import urllib.parse

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "bench" / "soak"))

from soak import read_multiplex  # noqa: E402

REL_TOL = 1e-6
REQUEST_TIMEOUT = 300  # seconds any one request may take (a synchronous solve included)
NODE_HEADER = "X-Orvane-Demo-Node"
LOST_MESSAGE = "Node lost"
# job/list's Status: 1 initial, 2 enqueued, 3 started, 4 running, 5 completed, 6 failed.
COMPLETED, FAILED = 5, 6

CONTENT_TYPES = {".mps": "application/x-zelvik-mps", ".lp": "application/x-zelvik-lp"}


def say(*args):
    print("cluster-demo:", *args, file=sys.stderr, flush=True)


class Problem:
    def __init__(self, name, body, content_type, sense, optimum):
        self.name = name
        self.body = body
        self.content_type = content_type
        self.sense = sense
        self.optimum = optimum  # None: no known optimum (a MIP that is broken, never finished)


def load_problems(testdata):
    """The test problems with a finite published optimum."""
    problems = []
    with open(testdata / "optima.tsv") as f:
        next(f)
        for line in f:
            name, _kind, sense, optimum = line.rstrip("\n").split("\t")[:4]
            try:
                value = float(optimum)
            except ValueError:
                continue  # infeasible, unbounded: nothing to compare an objective with
            path = testdata / name
            problems.append(Problem(name, path.read_bytes(), CONTENT_TYPES[path.suffix], sense,
                                    value))
    return problems


def market_split(seed, rows=6, cols=50):
    """A market-split MIP that the bundled solver does not finish for a long time."""
    rng = random.Random(seed)
    lines = ["Minimize", " obj: 0 x1", "Subject To"]
    for i in range(rows):
        a = [rng.randrange(100) for _ in range(cols)]
        terms = " + ".join(f"{v} x{j + 1}" for j, v in enumerate(a))
        lines.append(f" c{i}: {terms} = {sum(a) // 2}")
    lines += ["Binaries"] + [f" x{j + 1}" for j in range(cols)] + ["End"]
    body = ("\n".join(lines) + "\n").encode()
    return Problem(f"market-split-{seed}", body, CONTENT_TYPES[".lp"], "min", None)


class Answer:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def header(self, name):
        return self.headers.get(name.lower())


class Endpoint:
    """One base URL: the balancer or a node."""

    def __init__(self, name, url):
        self.name = name
        parts = urllib.parse.urlsplit(url)
        self.host, self.port = parts.hostname, parts.port or 80

    def connect(self, timeout=REQUEST_TIMEOUT):
        return http.client.HTTPConnection(self.host, self.port, timeout=timeout)

    def request(self, method, path, body=None, headers=None, timeout=REQUEST_TIMEOUT):
        conn = self.connect(timeout)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            data = resp.read()
            return Answer(resp.status, {k.lower(): v for k, v in resp.getheaders()}, data)
        finally:
            conn.close()


class Job:
    def __init__(self, token, problem, kind, node):
        self.token = token
        self.problem = problem
        self.kind = kind
        self.node = node  # the node that stored it
        self.broken = False
        self.fetched_through = None
        self.objective_ok = None  # None: not checked (broken, or no solution came)
        self.note = ""


class Demo:
    def __init__(self, args):
        self.args = args
        self.balancer = Endpoint("balancer", args.balancer)
        self.nodes = {}
        for item in args.node:
            name, _, url = item.partition("=")
            self.nodes[name] = Endpoint(name, url)
        self.kill_name, _, kill_pid = args.kill.partition("=")
        self.kill_pid = int(kill_pid)
        self.up = {name: threading.Event() for name in self.nodes}  # cleared while it is down
        for event in self.up.values():
            event.set()
        self.lock = threading.Lock()
        self.jobs = {}  # token -> Job
        self.submitted = {name: 0 for name in self.nodes}
        self.unanswered = 0  # submissions whose answer never came (the node died)
        self.wrong = []
        self.cookie = None

    # ---- the nodes

    def other_node(self, name):
        """The node that did not store the job; while it is down (killed, not yet back), this
        waits for its return."""
        other = next(n for n in self.nodes if n != name)
        if not self.up[other].wait(REQUEST_TIMEOUT):
            raise RuntimeError(f"node {other} did not come back in {REQUEST_TIMEOUT} s")
        return self.nodes[other]

    def survivor(self):
        return self.nodes[next(n for n in self.nodes if n != self.kill_name)]

    def log_in(self):
        password = pathlib.Path(self.args.admin_password_file).read_text().strip()
        answer = self.survivor().request(
            "POST", "/api/v1/login", json.dumps({"Username": "admin", "Password": password}),
            {"Content-Type": "application/json"})
        if answer.status != 200:
            raise RuntimeError(f"the administrator's log-in answered {answer.status}")
        self.cookie = answer.header("set-cookie").split(";")[0]

    def admin(self, method, path, obj=None):
        body = None if obj is None else json.dumps(obj)
        return self.survivor().request(method, path, body, {"Cookie": self.cookie,
                                                            "Content-Type": "application/json"})

    # ---- one job

    def record(self, answer, problem, kind):
        token = answer.header("x-zelvik-token")
        node = answer.header(NODE_HEADER)
        if token is None or node not in self.nodes:
            raise RuntimeError(f"{kind} of {problem.name} answered {answer.status} without a "
                               f"job token or node ({answer.body[:200]!r})")
        job = Job(token, problem, kind, node)
        with self.lock:
            self.jobs[token] = job
            self.submitted[node] += 1
        return job

    def submit(self, problem, kind):
        answer = self.balancer.request("POST", "/api/v1/submit", problem.body,
                                       {"Content-Type": problem.content_type})
        if answer.status != 200:
            raise RuntimeError(f"submit of {problem.name} answered {answer.status}")
        answer.headers["x-zelvik-token"] = answer.body.decode().strip()
        return self.record(answer, problem, kind)

    def job_get(self, job, route, endpoint=None, accept="application/json", query=""):
        endpoint = endpoint or self.other_node(job.node)
        return endpoint.request("GET", f"/api/v1/{route}{query}",
                                headers={"X-Zelvik-Token": job.token, "Accept": accept})

    def start_background(self, job):
        """solve-background through the balancer, waiting out full queues (503 + Retry-After)."""
        deadline = time.monotonic() + REQUEST_TIMEOUT
        while True:
            answer = self.job_get(job, "solve-background", self.balancer)
            if answer.status == 204:
                return
            if answer.status != 503 or time.monotonic() > deadline:
                raise RuntimeError(f"solve-background of {job.token} answered {answer.status}")
            time.sleep(float(answer.header("retry-after") or 1))

    def wait_solution(self, job):
        """Polls the solution through the other node until the job has finished."""
        deadline = time.monotonic() + REQUEST_TIMEOUT
        while time.monotonic() < deadline:
            endpoint = self.other_node(job.node)
            try:
                answer = self.job_get(job, "solution", endpoint)
            except OSError:
                answer = None
            # 503: the owner is down, or lost and its job not yet failed.
            if answer is not None and answer.status != 204 and answer.status != 503:
                job.fetched_through = endpoint.name
                return answer
            time.sleep(0.2)
        raise RuntimeError(f"job {job.token} did not finish in {REQUEST_TIMEOUT} s")

    def check(self, job, answer):
        if answer is None:
            return
        if answer.status != 200 or not (answer.header("content-type") or "").startswith(
                "application/json"):
            job.note = f"{answer.status} {answer.body[:120]!r}"
            return
        sol = json.loads(answer.body)
        if job.broken or job.problem.optimum is None:
            return
        objective = sol.get("objective")
        tol = REL_TOL * max(1.0, abs(job.problem.optimum))
        job.objective_ok = objective is not None and abs(objective - job.problem.optimum) <= tol
        if not job.objective_ok:
            with self.lock:
                self.wrong.append(f"{job.problem.name} ({job.token}): objective {objective}, "
                                  f"optimum {job.problem.optimum}")

    def synchronous(self, problem):
        """submit+solve through the balancer, then the solution again through the other node."""
        deadline = time.monotonic() + REQUEST_TIMEOUT
        while True:
            answer = self.balancer.request("POST", "/api/v1/submit+solve", problem.body,
                                           {"Content-Type": problem.content_type,
                                            "Accept": "application/json"})
            if answer.status == 503 and answer.header("x-zelvik-token"):
                # The upload was kept unsolved: solve that job later instead of uploading again.
                job = self.record(answer, problem, "synchronous")
                time.sleep(float(answer.header("retry-after") or 1))
                self.start_background(job)
                break
            if answer.status == 503 and time.monotonic() < deadline:
                # Refused before anything was stored (the balancer found no node): send again.
                time.sleep(float(answer.header("retry-after") or 1))
                continue
            job = self.record(answer, problem, "synchronous")
            break
        self.check(job, self.wait_solution(job))

    def background(self, problem):
        job = self.submit(problem, "background")
        self.start_background(job)
        self.check(job, self.wait_solution(job))

    def streamed(self, problem):
        conn = self.balancer.connect()
        try:
            conn.request("POST", "/api/v1/submit+solve", problem.body,
                         {"Content-Type": problem.content_type,
                          "Accept": "application/x-zelvik-multiplex"})
            resp = conn.getresponse()
            answer = Answer(resp.status, {k.lower(): v for k, v in resp.getheaders()}, b"")
            job = self.record(answer, problem, "streamed")
            if resp.status == 503:
                time.sleep(float(answer.header("retry-after") or 1))
                self.start_background(job)
            elif resp.status != 200:
                raise RuntimeError(f"stream of {problem.name} answered {resp.status}")
            else:
                messages = read_multiplex(resp)
                if not messages or messages[-1][0] not in ("ok", "fail"):
                    raise RuntimeError(f"the stream of {job.token} ended without its outcome")
        finally:
            conn.close()
        self.check(job, self.wait_solution(job))

    def broken(self, problem, keep_running=False):
        """A slow MIP: started in the background, broken through the other node once it runs
        (unless kept running)."""
        job = self.submit(problem, "broken")
        self.start_background(job)
        self.wait_running(job)
        if not keep_running:
            self.break_now(job)
        return job

    def wait_running(self, job):
        """Waits until the solver runs the job: its log, read through the other node, grows."""
        deadline = time.monotonic() + REQUEST_TIMEOUT
        while time.monotonic() < deadline:
            answer = self.job_get(job, "log", accept="text/plain", query="?offset=0")
            if answer.status == 200 and answer.body:
                return
            if answer.header("x-zelvik-job-state") == "done":
                raise RuntimeError(f"job {job.token} ended before it ran: "
                                   f"{self.job_get(job, 'solution').body[:200]!r}")
            time.sleep(0.1)
        raise RuntimeError(f"job {job.token} wrote no log in {REQUEST_TIMEOUT} s")

    # ---- the run

    def run(self):
        problems = load_problems(pathlib.Path(self.args.testdata))
        kinds = [self.synchronous, self.background, self.streamed]
        if self.args.short:
            before = [(kinds[i % len(kinds)], p) for i, p in enumerate(problems)]
            after = [(kind, problems[0]) for kind in kinds]
            breaks = 1
        else:
            before = [(kind, p) for _ in range(3) for kind in kinds for p in problems]
            after = [(kind, p) for kind in kinds for p in problems]
            breaks = 4
        random.Random(self.args.seed).shuffle(before)
        self.log_in()
        self.check_cluster()
        with concurrent.futures.ThreadPoolExecutor(self.args.clients) as pool:
            futures = [pool.submit(self.broken, market_split(100 + i)) for i in range(breaks)]
            futures += [pool.submit(kind, p) for kind, p in before]
            # Half-way through, the node to kill gets a slow MIP of its own and dies under it.
            done = 0
            for f in concurrent.futures.as_completed(futures):
                f.result()
                done += 1
                if done >= len(futures) // 2:
                    break
            doomed = self.doomed_job()
            self.kill(doomed)
            self.wait_node_lost()
            self.restart()
            # Its end is in the database: the survivor answers it, not the lost owner.
            self.check(doomed, self.wait_solution(doomed))
            futures += [pool.submit(kind, p) for kind, p in after]
            for f in futures:
                try:
                    f.result()
                except (OSError, http.client.HTTPException, RuntimeError) as e:
                    with self.lock:
                        self.unanswered += 1
                    say(f"a request ended with the node ({type(e).__name__}: {e})")
        return self.account()

    def check_cluster(self):
        """Both nodes must know each other, or nothing would be relayed: a clear stop at once
        instead of waits that time out."""
        answer = self.admin("GET", "/api/v1/stats")
        view = json.loads(answer.body).get("cluster") if answer.status == 200 else None
        names = {n.get("name") for n in (view or {}).get("nodes", [])}
        if not set(self.nodes) <= names:
            raise SystemExit(f"cluster-demo: the stats route lists the nodes {sorted(names)}, not "
                             f"{sorted(self.nodes)}: the server runs without its cluster settings")

    def doomed_job(self):
        """Slow MIPs started through the balancer until one belongs to the node to kill; the
        others are broken at once (the workers of the pool may all be waiting for their node)."""
        for attempt in range(8):
            job = self.broken(market_split(200 + attempt), keep_running=True)
            if job.node == self.kill_name:
                return job
            self.break_now(job)
        raise RuntimeError(f"no slow MIP went to node {self.kill_name} in 8 submissions")

    def break_now(self, job):
        answer = self.job_get(job, "break")
        if answer.status != 204:
            raise RuntimeError(f"break of {job.token} answered {answer.status}")
        job.broken = True
        self.check(job, self.wait_solution(job))

    def kill(self, doomed):
        """SIGKILL to the node. Its command line is kept for the restart, and its solver
        processes are written down (PID and start time) so that the clean-up ends those that
        outlive their server."""
        pid = self.kill_pid
        self.restart_argv = pathlib.Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")[:-1]
        self.restart_cwd = os.readlink(f"/proc/{pid}/cwd")
        self.restart_log = os.readlink(f"/proc/{pid}/fd/1")
        with open(self.args.orphans_file, "w") as f:
            for child in descendants(pid):
                f.write(f"{child} {start_time(child)}\n")
        say(f"killing node {self.kill_name} (pid {pid}) while job {doomed.token} runs on it")
        self.up[self.kill_name].clear()
        os.kill(pid, signal.SIGKILL)
        self.kill_time = time.monotonic()

    def wait_node_lost(self):
        """Waits until the survivor has failed the killed node's active jobs: none of the jobs
        known to be the killed node's is active. (The survivor fails them all at once, those
        whose upload's answer the kill cut off included; the account checks every job.)
        Bounded by the node-lost limit and slack for the survivor's next heartbeat."""
        limit = self.args.node_lost_after * 3 + 20
        deadline = self.kill_time + limit
        while time.monotonic() < deadline:
            active = {row["Code"] for row in self.job_list()
                      if row["Status"] not in (COMPLETED, FAILED)}
            with self.lock:
                theirs = [t for t, job in self.jobs.items()
                          if job.node == self.kill_name and t in active]
            if not theirs:
                say(f"the killed node's jobs were failed {time.monotonic() - self.kill_time:.1f} "
                    "s after the kill")
                return
            time.sleep(0.5)
        say(f"jobs of the killed node still active {limit} s after the kill")

    def restart(self):
        """Starts the killed node again as it ran before, once its jobs were failed: the
        solutions of the jobs still to come are read through it again."""
        with open(self.restart_log, "ab") as log:
            proc = subprocess.Popen(self.restart_argv, cwd=self.restart_cwd,
                                    stdin=subprocess.DEVNULL, stdout=log,
                                    stderr=subprocess.STDOUT, start_new_session=True)
        pathlib.Path(self.args.restarted_pid_file).write_text(f"{proc.pid}\n")
        node = self.nodes[self.kill_name]
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if proc.poll() is not None:
                raise RuntimeError(f"node {self.kill_name} ended at its restart "
                                   f"(status {proc.returncode}); see {self.restart_log}")
            try:
                back = node.request("GET", "/api/v1/version", timeout=5).status == 200
                # The balancer sends it requests again once its health checks pass.
                back = back and self.balancer.request(
                    "GET", "/api/v1/version", timeout=5).header(NODE_HEADER) == self.kill_name
                if back:
                    say(f"node {self.kill_name} is back (pid {proc.pid})")
                    self.up[self.kill_name].set()
                    return
            except OSError:
                pass
            time.sleep(0.1)
        raise RuntimeError(f"node {self.kill_name} did not come back in 60 s")

    def job_list(self):
        answer = self.admin("POST", "/api/v1/job/list", {"Count": 0})
        if answer.status != 200:
            raise RuntimeError(f"job/list answered {answer.status}")
        return json.loads(answer.body)

    def account(self):
        rows = {row["Code"]: row for row in self.job_list()}
        tokens = set(rows) | set(self.jobs)
        solved = node_lost = broken = other_failed = unchecked = lost = 0
        for token in sorted(tokens):
            row, job = rows.get(token), self.jobs.get(token)
            if row is None:
                continue  # removed: nothing of it is left to lose
            status, message = row["Status"], row.get("Message") or ""
            if status == FAILED and message:
                if message == LOST_MESSAGE:
                    node_lost += 1
                else:
                    other_failed += 1
                    say(f"job {token} failed: {message}")
            elif status == COMPLETED:
                if job is None:
                    unchecked += 1  # its submission's answer was cut by the kill
                elif job.broken:
                    broken += 1
                elif job.objective_ok is None and not self.check_late(job):
                    unchecked += 1  # finished on the killed node before its solution was read
                elif job.objective_ok:
                    solved += 1
                else:
                    other_failed += 1
                    say(f"job {token} completed without the optimum ({job.note})")
            else:
                lost += 1
                say(f"job {token} lost: status {status}, message {message!r}")
        cross = sum(1 for j in self.jobs.values()
                    if j.fetched_through and j.fetched_through != j.node)
        say(f"broken on request {broken}, failed otherwise {other_failed}, completed but not "
            f"checked {unchecked}, requests cut by the kill {self.unanswered}; {cross} of "
            f"{len(self.jobs)} solutions fetched through the other node")
        if self.wrong:
            say("wrong objectives: " + "; ".join(self.wrong))
        self.show_cluster_view()
        steps = count_steps(self.args.step_log)
        nodes = " ".join(f"{name}={n}" for name, n in self.submitted.items())
        print(f"cluster: jobs {len(tokens)}, solved {solved}, failed-by-node-loss {node_lost}, "
              f"lost {lost}, nodes {nodes}, slurm steps {steps}", flush=True)
        both_used = all(n > 0 for n in self.submitted.values())
        if not both_used:
            say("a node took no jobs")
        return 0 if lost == 0 and not self.wrong and both_used else 1

    def check_late(self, job):
        """A completed job whose solution the workload has not read (its owner was killed
        first): read now through the survivor, if the owner's files can still be reached.
        Returns whether the solution was read."""
        answer = self.job_get(job, "solution", self.survivor())
        if answer.status == 503:
            return False
        self.check(job, answer)
        return True

    def show_cluster_view(self):
        answer = self.admin("GET", "/api/v1/stats")
        if answer.status == 200:
            view = json.loads(answer.body).get("cluster")
            say(f"the stats route's cluster view: {json.dumps(view)}")


def descendants(pid):
    """Every process below pid, read from /proc (children files walked down)."""
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        try:
            tasks = os.listdir(f"/proc/{p}/task")
        except OSError:
            continue
        for t in tasks:
            try:
                with open(f"/proc/{p}/task/{t}/children") as f:
                    kids = [int(k) for k in f.read().split()]
            except OSError:
                continue
            out += kids
            todo += kids
    return out


def start_time(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[19]
    except (OSError, IndexError):
        return "0"


def count_steps(path):
    """Steps slurmd launched: one "launch task" line each in its log. 0 without Slurm."""
    if not path:
        return 0
    pattern = re.compile(r"launch task .*request from UID")
    try:
        with open(path, errors="replace") as f:
            return sum(1 for line in f if pattern.search(line))
    except OSError:
        return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--balancer", required=True, help="the balancer's URL")
    ap.add_argument("--node", action="append", required=True,
                    help="NAME=URL of a node, as the balancer names it (twice)")
    ap.add_argument("--kill", required=True, help="NAME=PID of the node to kill half-way")
    ap.add_argument("--orphans-file", required=True,
                    help="where the killed node's solver processes are written down")
    ap.add_argument("--restarted-pid-file", required=True,
                    help="where the PID of the killed node's restart is written")
    ap.add_argument("--admin-password-file", required=True)
    ap.add_argument("--testdata", required=True, help="the directory holding optima.tsv")
    ap.add_argument("--node-lost-after", type=float, default=10,
                    help="the nodes' Cluster.NodeLostAfter in seconds")
    ap.add_argument("--step-log", help="slurmd's log, to count the steps it launched")
    ap.add_argument("--short", action="store_true", help="a small mix")
    ap.add_argument("--clients", type=int, default=4, help="requests at once")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--time-limit", type=float,
                    help="seconds the whole run may take (default 300 with --short, else 900)")
    args = ap.parse_args()
    if len(args.node) != 2:
        ap.error("give exactly two nodes")
    limit = args.time_limit or (300 if args.short else 900)
    watchdog = threading.Timer(limit, give_up, [limit])
    watchdog.daemon = True
    watchdog.start()
    return Demo(args).run()


def give_up(limit):
    """The run is bounded: past its limit it ends, whatever it waits for."""
    say(f"the run took longer than {limit:.0f} s: giving up")
    sys.stderr.flush()
    os._exit(1)


if __name__ == "__main__":
    sys.exit(main())
