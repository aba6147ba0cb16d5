"""PuLP adapter: ``prob.solve(ORVANE(url=..., token=...))`` solves a PuLP model on an Orvane
server.

The model goes to the server as MPS written by PuLP itself, with PuLP's normalised names
(which any model can take); the names are mapped back when the solution comes. Needs PuLP
(Debian's python3-pulp 2.6 or later).
"""

import codecs
import copy
import os
import sys
import tempfile
import time
import warnings

import pulp
from pulp import constants as _c

from . import errors
from .client import Client

# The server's solution status -> (PuLP status, PuLP solution status). A solution that is
# not proven optimal (a MIP stopped early) is "Optimal" with an integer-feasible solution, as
# PuLP's own CBC interface reports it.
_STATUS = {
    "OPTIMAL": (_c.LpStatusOptimal, _c.LpSolutionOptimal),
    "FEASIBLE": (_c.LpStatusOptimal, _c.LpSolutionIntegerFeasible),
    "INFEASIBLE": (_c.LpStatusInfeasible, _c.LpSolutionInfeasible),
    "UNBOUNDED": (_c.LpStatusUnbounded, _c.LpSolutionUnbounded),
    "NO_SOLUTION": (_c.LpStatusNotSolved, _c.LpSolutionNoSolutionFound),
    "UNKNOWN": (_c.LpStatusUndefined, _c.LpSolutionNoSolutionFound),
}
_WITH_POINT = ("OPTIMAL", "FEASIBLE")
# A job that the server killed at its own hard time limit has no solution; to the model that
# is the same as a time limit reached without one.
_HARD_TIMEOUT = "ZVX_RES_ERR_SERVER_HARD_TIMEOUT"


class ORVANE(pulp.LpSolver):
    """Solves PuLP models on an Orvane server.

    url, token, cookie, timeout, cafile: as for orvane.Client (token defaults to the
        environment variable ORVANE_ACCESS_TOKEN).
    mip: False solves the LP relaxation (integer markers are left out of the model).
    msg: print the solver log while the solver runs.
    timeLimit: seconds; the server takes no limits per job, so the solve is stopped (as
        Client.stop does) once they pass, and ends with the best solution found so far.
    Other PuLP options (gapRel, threads, ...) have no equivalent on the server: they are
    ignored with a warning.

    Failures of the server or the job raise pulp.PulpSolverError, with the orvane exception
    (and its HTTP status and codes) as its __cause__.
    """

    name = "ORVANE"

    def __init__(self, url="http://localhost:30080", token=None, cookie=None, mip=True,
                 msg=True, timeLimit=None, timeout=None, cafile=None, poll_interval=0.5,
                 **kwargs):
        super().__init__(mip=mip, msg=msg, timeLimit=timeLimit, **kwargs)
        unused = sorted(self.optionsDict) + (["options"] if self.options else [])
        if unused:
            warnings.warn(f"ORVANE: no equivalent on the server, ignored: {', '.join(unused)}",
                          stacklevel=2)
        self.client = Client(url, token=token, cookie=cookie, timeout=timeout, cafile=cafile)
        self.poll_interval = poll_interval
        self.job = None  # the job token of the last solve

    def available(self):
        """Whether the server answers."""
        try:
            self.client.version()
        except errors.OrvaneError:
            return False
        return True

    def copy(self):
        other = copy.copy(self)  # the Client holds settings only and can be shared
        other.options = list(self.options)
        other.optionsDict = dict(self.optionsDict)
        return other

    def actualSolve(self, lp, **_kwargs):
        mps, var_names, con_names = _model_mps(lp, self.mip)
        self.job = None
        try:
            sol = self._solve(mps)
        except errors.OrvaneError as e:
            self.job = self.job or e.job_token
            if not (isinstance(e, errors.JobFailed) and e.response == _HARD_TIMEOUT):
                raise pulp.PulpSolverError(f"ORVANE: {e}") from e
            sol = None
        _assign(lp, sol, var_names, con_names)
        return lp.status

    def _solve(self, mps):
        if not self.msg and self.timeLimit is None:
            sol = self.client.solve(mps, format="mps")
            self.job = sol.token
            return sol
        job = self.client.solve_background(mps, format="mps")
        self.job = job.token
        if self.msg:
            self._print_log(job)
            return job.wait()
        try:
            return job.wait(timeout=self.timeLimit)
        except errors.WaitTimeout:
            job.stop()
            return job.wait()

    def _print_log(self, job):
        """Prints the solver log until the job has finished, stopping it at the time limit."""
        deadline = None
        if self.timeLimit is not None:
            deadline = time.monotonic() + self.timeLimit
        decoder = codecs.getincrementaldecoder("utf-8")(errors="replace")
        offset = 0
        while True:
            part = job.read_log(offset)
            offset = part.next_offset
            sys.stdout.write(decoder.decode(part.data, final=part.done))
            sys.stdout.flush()
            if part.done:
                return
            if deadline is not None and time.monotonic() >= deadline:
                job.stop()
                deadline = None
            if not part.data:
                time.sleep(self.poll_interval)


def _model_mps(lp, mip):
    """The model as MPS bytes, with the maps from the MPS names back to the model's variable
    and constraint names."""
    with tempfile.TemporaryDirectory(prefix="orvane-pulp-") as tmp:
        path = os.path.join(tmp, "model.mps")
        _vs, var_names, con_names, _obj = lp.writeMPS(path, rename=1, mip=1 if mip else 0)
        with open(path, "rb") as f:
            mps = f.read()
    if lp.sense == _c.LpMaximize:
        # PuLP marks the sense in a comment only; the server reads it from OBJSENSE.
        mps = mps.replace(b"\nROWS\n", b"\nOBJSENSE\n    MAX\nROWS\n", 1)
    return (mps, {m: name for name, m in var_names.items()},
            {m: name for name, m in con_names.items()})


def _assign(lp, sol, var_names, con_names):
    """Sets the model's status and, when the solve found a point, its values; without one
    every variable's value is None."""
    status, sol_status = (_STATUS.get(sol.status, _STATUS["UNKNOWN"]) if sol is not None
                          else _STATUS["NO_SOLUTION"])
    if sol is None or sol.status not in _WITH_POINT:
        lp.assignVarsVals({name: None for name in var_names.values()})
        lp.assignStatus(status, sol_status)
        return
    lp.assignVarsVals({name: sol.values.get(m) for m, name in var_names.items()})
    lp.assignVarsDj({name: sol.reduced_costs[m] for m, name in var_names.items()
                     if m in sol.reduced_costs})
    lp.assignConsPi({name: sol.duals[m] for m, name in con_names.items() if m in sol.duals})
    lp.assignConsSlack({name: sol.activities[m] for m, name in con_names.items()
                        if m in sol.activities}, activity=True)
    lp.assignStatus(status, sol_status)
