#!/usr/bin/python3
"""The Python client and its PuLP adapter against the built server and the bundled solver.

The server is started the way the soak starts it (bench/soak/soak.py): the build directory's
bin/orvane with a fresh SQLite database on a free loopback port, and a user with an access
token. ORVANE_BUILD_DIR names the build directory, ORVANE_TESTDATA the shared test problems.
"""

import contextlib
import io
import math
import os
import pathlib
import random
import shutil
import signal
import socket
import sys
import tempfile
import time
import unittest

HERE = pathlib.Path(__file__).resolve().parent
REPO = HERE.parents[2]
sys.path.insert(0, str(REPO / "bench" / "soak"))
sys.path.insert(0, str(HERE.parent))

import orvane  # noqa: E402
import soak  # noqa: E402

try:
    import pulp
    from orvane.pulp import ORVANE
    PULP_MISSING = None
except ModuleNotFoundError as e:  # only python3-pulp itself may be missing
    if e.name != "pulp":
        raise
    PULP_MISSING = f"python3-pulp is not importable ({e}); scripts/install-deps installs it"

BUILD = os.environ.get("ORVANE_BUILD_DIR", str(REPO / "build" / "test"))
TESTDATA = pathlib.Path(os.environ.get("ORVANE_TESTDATA",
                                       str(REPO.parent / "shared" / "testdata")))
WAIT = 300  # seconds any single wait may take before the test gives up (sanitizer build)

server = None
workdir = None
url = None
token = None


def setUpModule():
    global server, workdir, url, token
    workdir = tempfile.mkdtemp(prefix="orvane-python-")
    try:
        server = soak.Server(BUILD, workdir)
        server.start()
        _admin, token = soak.set_up_user(server, soak.Stats())
    except BaseException:
        stop_server()
        raise
    url = f"http://{soak.HOST}:{server.port}"


def tearDownModule():
    status, output = stop_server()
    if status != 0:
        raise AssertionError(f"the server's stop ended with status {status}:\n{output}")


def stop_server():
    """Stops the server and removes its files; returns its exit status and its last output."""
    status, output = 0, ""
    if server is not None:
        status = server.stop()
        server.close()
        if status != 0:
            output = server.output()[-3000:]
    shutil.rmtree(workdir, ignore_errors=True)
    return status, output


def optimum(name):
    with open(TESTDATA / "optima.tsv") as f:
        for line in f:
            cols = line.split("\t")
            if cols[0] == name:
                return float(cols[3])
    raise KeyError(name)


def market_split(rows, cols, seed):
    """A market-split problem (LP text) that the bundled solver does not finish quickly: it
    runs until stopped."""
    rng = random.Random(seed)
    lines = ["Minimize", " obj: 0 x1", "Subject To"]
    for i in range(rows):
        a = [rng.randrange(100) for _ in range(cols)]
        terms = " + ".join(f"{v} x{j + 1}" for j, v in enumerate(a))
        lines.append(f" c{i}: {terms} = {sum(a) // 2}")
    lines += ["Binaries"] + [f" x{j + 1}" for j in range(cols)] + ["End"]
    return "\n".join(lines) + "\n"


def wait_for_log(job):
    """Waits until the solver runs (it has written some log)."""
    deadline = time.monotonic() + WAIT
    while not job.read_log().data:
        if time.monotonic() > deadline:
            raise AssertionError(f"job {job.token} wrote no log in {WAIT} s")
        time.sleep(0.05)


def wait_until_ended(pids):
    """Waits until each process has ended (a zombie waiting to be reaped, or reaped)."""
    deadline = time.monotonic() + WAIT
    for pid in pids:
        while True:
            try:
                with open(f"/proc/{pid}/stat") as f:
                    # The state follows the command name in parentheses, which may hold spaces.
                    state = f.read().rsplit(")", 1)[1].split()[0]
            except (FileNotFoundError, ProcessLookupError):
                break
            if state in ("Z", "X"):
                break
            if time.monotonic() > deadline:
                raise AssertionError(f"process {pid} did not end in {WAIT} s")
            time.sleep(0.01)


def assert_close(case, a, b, what):
    case.assertTrue(math.isclose(a, b, rel_tol=1e-6, abs_tol=1e-6), f"{what}: {a} != {b}")


class ClientTest(unittest.TestCase):
    def setUp(self):
        self.client = orvane.Client(url, token=token)

    def test_solve_in_each_form(self):
        own_mip = TESTDATA / "own" / "own_mip.lp"
        mip_values = {"x": 1, "y": 2, "b": 1, "w": 2}  # from the file's own comment
        cases = [
            # problem, format, accept, compress, optimum, values
            (TESTDATA / "netlib" / "afiro.mps", None, "application/json", False,
             optimum("netlib/afiro.mps"), None),
            (own_mip, None, "text/plain", False, -6, mip_values),
            (own_mip.read_bytes(), "lp", "application/json", True, -6, mip_values),
            (own_mip.read_text(), "application/x-zelvik-lp", "text/plain", False, -6,
             mip_values),
        ]
        for problem, fmt, accept, compress, objective, values in cases:
            with self.subTest(problem=str(problem)[:40], accept=accept, compress=compress):
                sol = self.client.solve(problem, format=fmt, accept=accept, compress=compress)
                self.assertEqual((sol.response, sol.termination, sol.status),
                                 ("ZVX_RES_OK", "ZVX_RES_OK", "OPTIMAL"))
                assert_close(self, sol.objective, objective, "objective")
                self.assertTrue(sol.token)
                if values is not None:
                    self.assertEqual(sol.values, values)

    def test_text_and_json_forms_agree(self):
        afiro = TESTDATA / "netlib" / "afiro.mps"
        job = self.client.submit(afiro)
        as_json = job.solve()
        as_text = job.solution(accept="text/plain")
        self.assertEqual(len(as_json.values), 32)
        for field in ("values", "reduced_costs", "activities", "duals"):
            a, b = getattr(as_json, field), getattr(as_text, field)
            self.assertEqual(list(a), list(b), field)
            for name in a:  # the text form has 10 significant digits
                assert_close(self, a[name], b[name], f"{field}[{name}]")
        self.assertEqual((as_text.kind, as_text.sense, as_text.problem), ("LP", "min", "AFIRO"))

    def test_submit_wait_solution_and_log(self):
        job = self.client.submit(TESTDATA / "miplib" / "p0033.mps")
        self.assertIsNone(job.solution())  # not started: "not yet"
        self.assertIs(self.client.solve_background(job), job)
        sol = job.wait(timeout=WAIT)
        assert_close(self, sol.objective, optimum("miplib/p0033.mps"), "objective")
        self.assertEqual(sol.token, job.token)
        self.assertEqual(job.solution().values, sol.values)

        full = job.read_log()
        self.assertTrue(full.done)
        self.assertIn(b"Cbc", full.data)
        self.assertEqual(full.next_offset, len(full.data))
        tail = job.read_log(offset=10)
        self.assertEqual((tail.data, tail.next_offset), (full.data[10:], len(full.data)))
        self.assertEqual("".join(job.log(follow=True)), full.data.decode())
        self.assertEqual("".join(job.log(follow=False, offset=10)), full.data[10:].decode())

    def test_stop_running_mip(self):
        job = self.client.solve_background(market_split(6, 50, 7), format="lp")
        wait_for_log(job)
        job.stop()
        sol = job.wait(timeout=WAIT)
        self.assertEqual(sol.termination, "ZVX_RES_TRM_STOPPED")
        self.assertIn(sol.status, ("NO_SOLUTION", "FEASIBLE"))
        # Following the log of a finished job ends.
        self.assertIn("Cbc", "".join(job.log(follow=True)))

    def test_jobs_and_delete(self):
        job = self.client.submit(TESTDATA / "own" / "own_lp.lp")
        self.assertIn(job.token, [j["Code"] for j in self.client.jobs()])
        newest = self.client.jobs(count=1)[0]
        self.assertEqual((newest["Code"], newest["Status"]), (job.token, 1))
        job.delete()
        self.assertNotIn(job.token, [j["Code"] for j in self.client.jobs()])
        with self.assertRaises(orvane.NotFound) as err:
            job.solution()
        self.assertEqual(err.exception.status, 404)

    def test_errors_carry_status_and_codes(self):
        refused_port = socket.socket()
        refused_port.bind((soak.HOST, 0))
        closed = f"http://{soak.HOST}:{refused_port.getsockname()[1]}"
        refused_port.close()
        missing_job = orvane.Job(self.client, "00000000-0000-0000-0000-000000000000")
        cases = [
            # call, exception, status, response code, text in the message
            (lambda: self.client.solve("Minimize\n obj: x +\nEnd\n", format="lp"),
             orvane.SolveError, 200, "ZVX_RES_ERR_READ", "Malformed LP data: line"),
            (lambda: self.client.solve(b"not a task", format="task"),
             orvane.SolveError, 200, "ZVX_RES_ERR_FORMAT", ""),
            (lambda: self.client.submit(b"x", format="application/x-zelvik-nonsense"),
             orvane.HTTPError, 406, None, "content type"),
            (lambda: orvane.Client(url, token="not-a-token").submit(b"x", format="lp"),
             orvane.AuthError, 401, None, "HTTP 401"),
            (lambda: orvane.Client(url, token="").jobs(), orvane.AuthError, 401, None, ""),
            (lambda: missing_job.stop(), orvane.NotFound, 404, None, "stop"),
            (lambda: missing_job.delete(), orvane.NotFound, 404, None, "delete"),
            (lambda: orvane.Client(closed).version(), orvane.TransportError, None, None,
             closed),
        ]
        for call, exc, status, response, text in cases:
            with self.subTest(exc=exc.__name__, status=status, response=response):
                with self.assertRaises(exc) as err:
                    call()
                self.assertIsInstance(err.exception, orvane.OrvaneError)
                self.assertEqual((err.exception.status, err.exception.response),
                                 (status, response))
                self.assertIn(text, str(err.exception))
                if exc is orvane.SolveError:
                    self.assertTrue(err.exception.job_token)

    def test_failed_job_raises_job_failed(self):
        job = self.client.solve_background(market_split(6, 50, 3), format="lp")
        wait_for_log(job)
        killed = server.solver_children()  # the spare one too: the server replaces it
        for pid in killed:
            os.kill(pid, signal.SIGKILL)
        # A kill only starts the end: until the spare has ended, the server cannot tell that
        # it is gone and may hand it to the next job.
        wait_until_ended(killed)
        with self.assertRaises(orvane.JobFailed) as err:
            job.wait(timeout=WAIT)
        e = err.exception
        self.assertEqual((e.status, e.response, e.job_token),
                         (500, "ZVX_RES_ERR_SOLVER_PROCESS", job.token))
        self.assertIn("SIGKILL", e.message)
        # The server goes on with a new solver process.
        self.assertEqual(self.client.solve(TESTDATA / "own" / "own_lp.lp").status, "OPTIMAL")

    def test_bad_arguments_are_refused_before_sending(self):
        cases = [
            (lambda: self.client.solve("Minimize\n obj: x\nEnd\n"), ValueError, "format"),
            (lambda: self.client.solve(TESTDATA / "optima.tsv"), ValueError, "file name"),
            (lambda: self.client.solve(b"x", format="docx"), ValueError, "unknown"),
            (lambda: self.client.solve(42), TypeError, "int"),
            (lambda: orvane.Client("ftp://host"), ValueError, "http"),
        ]
        for call, exc, text in cases:
            with self.subTest(exc=exc.__name__, text=text):
                with self.assertRaisesRegex(exc, text):
                    call()


@unittest.skipIf(PULP_MISSING, PULP_MISSING)
class PulpTest(unittest.TestCase):
    def solver(self, **kw):
        return ORVANE(url=url, token=token, msg=False, **kw)

    @staticmethod
    def lp():
        """A maximisation with an objective constant, a free-named variable and an unnamed
        constraint; its optimum is unique."""
        p = pulp.LpProblem("lp", pulp.LpMaximize)
        x, y = pulp.LpVariable("x", 0), pulp.LpVariable("y", 0, 3)
        z = pulp.LpVariable("z with blanks", None, 2)
        p += 3 * x + 2 * y - z + 7
        p += x + y + z <= 4, "cap"
        p += x + 3 * y >= 2, "need"
        p += x - z == 1, "link"
        p += 2 * x + y <= 8
        return p

    @staticmethod
    def mip():
        """A knapsack with binaries, a general integer and an integer-feasible LP relaxation
        that differs; its optimum is unique."""
        p = pulp.LpProblem("mip", pulp.LpMaximize)
        items = [(5, 3), (8, 4), (3, 2), (7, 5), (4, 1), (6, 4)]
        take = [pulp.LpVariable(f"take[{i}]", cat="Binary") for i in range(len(items))]
        n = pulp.LpVariable("n", 0, 3, cat="Integer")
        p += pulp.lpSum(v * t for (v, _w), t in zip(items, take)) + 2 * n
        p += pulp.lpSum(w * t for (_v, w), t in zip(items, take)) + 3 * n <= 12, "weight"
        p += pulp.lpSum(take) <= 3, "count"
        return p

    def test_same_solution_as_pulps_own_cbc_run(self):
        cases = [("lp", self.lp, {}), ("mip", self.mip, {}),
                 ("mip relaxed", self.mip, {"mip": False})]
        for name, model, options in cases:
            with self.subTest(model=name):
                ours, theirs = model(), model()
                self.assertEqual(ours.solve(self.solver(**options)), pulp.LpStatusOptimal)
                theirs.solve(pulp.COIN_CMD(msg=False, **options))
                self.assertEqual((ours.status, ours.sol_status),
                                 (theirs.status, theirs.sol_status))
                assert_close(self, pulp.value(ours.objective), pulp.value(theirs.objective),
                             "objective")
                for a, b in zip(ours.variables(), theirs.variables()):
                    assert_close(self, a.varValue, b.varValue, a.name)
                if name == "lp":  # a MIP's duals are each solver's own choice
                    for a, b in zip(ours.variables(), theirs.variables()):
                        assert_close(self, a.dj, b.dj, f"reduced cost of {a.name}")
                    for key, c in ours.constraints.items():
                        assert_close(self, c.pi, theirs.constraints[key].pi, f"dual of {key}")
                        assert_close(self, c.slack, theirs.constraints[key].slack,
                                     f"slack of {key}")

    def test_no_solution_statuses(self):
        infeasible = pulp.LpProblem("infeasible", pulp.LpMinimize)
        x = pulp.LpVariable("x", 0, 1)
        infeasible += x
        infeasible += x >= 2, "beyond"
        unbounded = pulp.LpProblem("unbounded", pulp.LpMaximize)
        y = pulp.LpVariable("y", 0)
        unbounded += y
        unbounded += y >= 2, "floor"
        cases = [(infeasible, x, pulp.LpStatusInfeasible, pulp.LpSolutionInfeasible),
                 (unbounded, y, pulp.LpStatusUnbounded, pulp.LpSolutionUnbounded)]
        for model, var, status, sol_status in cases:
            with self.subTest(model=model.name):
                var.varValue = 123.0  # a stale value from an earlier solve must not stay
                self.assertEqual(model.solve(self.solver()), status)
                self.assertEqual(model.sol_status, sol_status)
                self.assertIsNone(var.varValue)

    @staticmethod
    def market_split():
        """A MIP that the bundled solver does not finish quickly (see market_split above)."""
        model = pulp.LpProblem("market_split", pulp.LpMinimize)
        xs = [pulp.LpVariable(f"x{j}", cat="Binary") for j in range(50)]
        rng = random.Random(11)
        for i in range(6):
            a = [rng.randrange(100) for _ in xs]
            model += pulp.lpSum(c * v for c, v in zip(a, xs)) == sum(a) // 2, f"c{i}"
        return model

    def test_time_limit_stops_the_solve(self):
        for msg in (False, True):
            with self.subTest(msg=msg):
                model = self.market_split()
                solver = ORVANE(url=url, token=token, msg=msg, timeLimit=1)
                out = io.StringIO()
                with contextlib.redirect_stdout(out):
                    status = model.solve(solver)
                self.assertEqual(status, pulp.LpStatusNotSolved)
                self.assertEqual(model.sol_status, pulp.LpSolutionNoSolutionFound)
                sol = orvane.Client(url).solution(solver.job)
                self.assertEqual(sol.termination, "ZVX_RES_TRM_STOPPED")
                self.assertEqual("Cbc" in out.getvalue(), msg)

    def test_server_hard_time_limit_is_not_solved(self):
        """The server stops a solve at Tasks.SolveTimeout (a minute by default) as a time limit
        does: to the model that is a time limit reached without a solution, not an error."""
        limited, limited_dir = None, tempfile.mkdtemp(prefix="orvane-python-")
        try:
            limited = soak.Server(BUILD, limited_dir)
            limited.base.append("Tasks.SolveTimeout=1s")
            limited.start()
            _admin, limited_token = soak.set_up_user(limited, soak.Stats())
            limited_url = f"http://{soak.HOST}:{limited.port}"
            model = self.market_split()
            solver = ORVANE(url=limited_url, token=limited_token, msg=False)
            self.assertEqual(model.solve(solver), pulp.LpStatusNotSolved)
            self.assertEqual(model.sol_status, pulp.LpSolutionNoSolutionFound)
            sol = orvane.Client(limited_url).solution(solver.job)
            self.assertEqual(sol.termination, "ZVX_RES_TRM_MAX_TIME")
        finally:
            if limited is not None:
                limited.stop()
                limited.close()
            shutil.rmtree(limited_dir, ignore_errors=True)

    def test_server_errors_raise_pulp_solver_error(self):
        with self.assertRaises(pulp.PulpSolverError) as err:
            self.lp().solve(ORVANE(url=url, token="not-a-token", msg=False))
        self.assertIsInstance(err.exception.__cause__, orvane.AuthError)
        self.assertEqual(err.exception.__cause__.status, 401)


if __name__ == "__main__":
    unittest.main(verbosity=2)
