#!/usr/bin/python3
"""Random LPs and MIPs solved through the server and checked against GLPK's glpsol.

Each problem is drawn as a plain model (rows with lower/upper limits, variables with bounds
and integrality, a sense and an objective constant) and sent to the server in the formats a
client would use: free MPS (ranges, every bound type, integer markers, OBJSENSE, the constant as
the objective row's right-hand side), CPLEX LP and the JSON problem form. glpsol reads its own
MPS copy of the same model. For every answer:
  - the status must agree with glpsol's (optimal, infeasible, unbounded);
  - an optimal objective must equal glpsol's within 1e-6 relative;
  - the point returned must satisfy the model's bounds, rows and integrality, and the objective
    must be the model's objective at that point.

A failing problem is written to --keep (default: a temporary directory named in the output) in
each format, with glpsol's report, so that it can be replayed.

Usage: random_problems.py [--build DIR] [--count N] [--seed S] [--size K] [--keep DIR] [--jobs J]
  --seed random: a fresh seed, printed (the test command uses a fixed one)
  --size K: at most K variables and K rows a problem (default 10)
"""

import argparse
import concurrent.futures
import json
import math
import os
import pathlib
import random
import re
import shutil
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
REPO = HERE.parents[1]
sys.path.insert(0, str(REPO / "bench" / "soak"))
sys.path.insert(0, str(REPO / "clients" / "python"))

import orvane  # noqa: E402
import soak  # noqa: E402

INF = math.inf
REL_TOL = 1e-6
FEAS_TOL = 1e-6


class Model:
    """rows: (name, {var: coef}, lo, up); cols: (name, lo, up, integer); obj: {var: coef}."""

    def __init__(self, name, sense, obj, const, rows, cols):
        self.name, self.sense, self.obj, self.const = name, sense, obj, const
        self.rows, self.cols = rows, cols

    @property
    def is_mip(self):
        return any(c[3] for c in self.cols)

    def objective_at(self, x):
        return self.const + sum(a * x[j] for j, a in self.obj.items())


def draw(rng, index, size=10):
    """One random model of at most size variables and size rows, with every row and bound kind
    the formats can carry."""
    n = rng.randint(1, size)
    m = rng.randint(1, size)
    mip = rng.random() < 0.5
    cols = []
    for j in range(n):
        integer = mip and rng.random() < 0.6
        kind = rng.choice(["default", "up", "lo", "lo_up", "fixed", "free", "minus_inf", "binary"]
                          if integer else
                          ["default", "up", "lo", "lo_up", "fixed", "free", "minus_inf"])
        lo, up = 0.0, INF
        if kind == "up":
            up = float(rng.randint(1, 20))
        elif kind == "lo":
            lo = float(rng.randint(-10, 10))
        elif kind == "lo_up":
            lo = float(rng.randint(-10, 5))
            up = lo + rng.randint(0, 15)
        elif kind == "fixed":
            lo = up = float(rng.randint(-5, 5))
        elif kind == "free":
            lo = -INF
        elif kind == "minus_inf":
            lo, up = -INF, float(rng.randint(-5, 10))
        elif kind == "binary":
            lo, up = 0.0, 1.0
        if integer and up == INF and (lo == -INF or rng.random() < 0.85):
            # Most integer variables get a finite range: a search over unbounded integers in
            # rows with fractional coefficients may never close its gap, in either solver.
            up = max(lo, 0.0) + rng.randint(0, 12) if lo != -INF else float(rng.randint(0, 12))
            if lo == -INF:
                lo = up - rng.randint(0, 12)
        cols.append((f"x{j}", lo, up, integer))
    # Most problems are feasible by construction: their rows hold at a point within the bounds.
    point = [inside(rng, lo, up, integer) for _, lo, up, integer in cols]
    feasible = rng.random() < 0.8
    rows = []
    for i in range(m):
        k = rng.randint(1, n)
        coefs = {j: coef(rng) for j in rng.sample(range(n), k)}
        kind = rng.choice(["le", "ge", "eq", "range", "range", "free"])
        if feasible:
            at = sum(a * point[j] for j, a in coefs.items())
            b = math.floor(at) - rng.randint(0, 5) if kind in ("ge", "range") else \
                math.ceil(at) + rng.randint(0, 5)
            if kind == "eq" or at != int(at) and kind == "range":
                b = at
            b = float(b)
        else:
            b = float(rng.randint(-20, 30))
        lo, up = {
            "le": (-INF, b), "ge": (b, INF), "eq": (b, b),
            "range": (b, b + rng.randint(1, 15)), "free": (-INF, INF),
        }[kind]
        rows.append((f"c{i}", coefs, lo, up))
    obj = {j: coef(rng) for j in rng.sample(range(n), rng.randint(0, n))}
    const = float(rng.choice([0, 0, rng.randint(-50, 50), rng.randint(-9, 9) / 4]))
    return Model(f"rand{index}", rng.choice(["min", "max"]), obj, const, rows, cols)


def inside(rng, lo, up, integer):
    """A value within [lo, up], integral for an integer variable."""
    low = lo if lo != -INF else (up if up != INF else 0) - rng.randint(0, 10)
    high = up if up != INF else low + rng.randint(0, 10)
    if integer:
        return float(rng.randint(math.ceil(low), math.floor(high)))
    return rng.choice([low, high, rng.randint(math.ceil(low), math.floor(high)) * 1.0])


def coef(rng):
    c = rng.choice([rng.randint(-9, 9), rng.randint(-40, 40) / 8]) or 1
    return float(c)


def num(v):
    return repr(float(v)) if v != int(v) else str(int(v))


# ---------------------------------------------------------------------------------------------
# Writers

def write_mps(model, with_sense_and_constant=True):
    """Free MPS. Without with_sense_and_constant (glpsol's copy) the sense is left to glpsol's
    command line and the constant out."""
    rng = random.Random(model.name)  # the choice of range form, repeatable
    out = [f"NAME {model.name}"]
    if with_sense_and_constant and model.sense == "max":
        out += ["OBJSENSE", "    MAX"]
    out.append("ROWS")
    out.append(" N obj")
    rhs, ranges = [], []
    for name, _, lo, up in model.rows:
        if lo == -INF and up == INF:
            out.append(f" N {name}")
        elif lo == up:
            out.append(f" E {name}")
            if lo:
                rhs.append((name, lo))
        elif lo == -INF:
            out.append(f" L {name}")
            rhs.append((name, up))
        elif up == INF:
            out.append(f" G {name}")
            rhs.append((name, lo))
        else:
            # A range in one of the forms the format allows: an L, G or E row and its R.
            # L: [rhs - |R|, rhs]; G: [rhs, rhs + |R|]; E: from rhs towards the sign of R.
            form = rng.choice(["L", "G", "E+", "E-"])
            out.append(f" {form[0]} {name}")
            width = up - lo
            side, signed = {
                "L": (up, width * rng.choice([1, -1])),
                "G": (lo, width * rng.choice([1, -1])),
                "E+": (lo, width),
                "E-": (up, -width),
            }[form]
            rhs.append((name, side))
            ranges.append((name, signed))
    out.append("COLUMNS")
    in_int = False
    for j, (cname, _, _, integer) in enumerate(model.cols):
        if integer != in_int:
            out.append(f" M{j} 'MARKER' '{'INTORG' if integer else 'INTEND'}'")
            in_int = integer
        entries = []
        if j in model.obj:
            entries.append(("obj", model.obj[j]))
        entries += [(rname, coefs[j]) for rname, coefs, _, _ in model.rows if j in coefs]
        if not entries:
            entries.append(("obj", 0.0))
        for rname, a in entries:
            out.append(f" {cname} {rname} {num(a)}")
    if in_int:
        out.append(" MEND 'MARKER' 'INTEND'")
    out.append("RHS")
    if with_sense_and_constant and model.const:
        out.append(f" RHS obj {num(-model.const)}")
    out += [f" RHS {name} {num(v)}" for name, v in rhs]
    if ranges:
        out.append("RANGES")
        out += [f" RNG {name} {num(v)}" for name, v in ranges]
    out.append("BOUNDS")
    for cname, lo, up, integer in model.cols:
        out += mps_bounds(cname, lo, up, integer)
    out.append("ENDATA")
    return "\n".join(out) + "\n"


def mps_bounds(name, lo, up, integer):
    """Explicit bounds for every integer variable (readers differ on an integer's default)."""
    if integer and lo == 0 and up == 1:
        return [f" BV BND {name}"]
    if lo == up:
        return [f" FX BND {name} {num(lo)}"]
    lines = []
    if lo == -INF and up == INF:
        return [f" FR BND {name}"]
    if lo == -INF:
        lines.append(f" MI BND {name}")
    elif lo != 0 or integer:
        lines.append(f" {'LI' if integer else 'LO'} BND {name} {num(lo)}")
    if up != INF:
        lines.append(f" {'UI' if integer else 'UP'} BND {name} {num(up)}")
    return lines


def lp_expr(coefs, names):
    terms = []
    for j, a in coefs.items():
        sign = "-" if a < 0 else "+"
        terms.append(f"{sign} {num(abs(a))} {names[j]}")
    text = " ".join(terms)
    return text[2:] if text.startswith("+ ") else text


def write_lp(model):
    """CPLEX LP. A range becomes two rows (name_lo, name_hi); a free row is left out."""
    names = [c[0] for c in model.cols]
    out = ["Maximize" if model.sense == "max" else "Minimize"]
    expr = lp_expr(model.obj, names) or f"0 {names[0]}"
    if model.const:
        expr += f" {'-' if model.const < 0 else '+'} {num(abs(model.const))}"
    out += [f" obj: {expr}", "Subject To"]
    for name, coefs, lo, up in model.rows:
        e = lp_expr(coefs, names)
        if lo == up:
            out.append(f" {name}: {e} = {num(lo)}")
        elif lo == -INF and up == INF:
            continue
        elif lo == -INF:
            out.append(f" {name}: {e} <= {num(up)}")
        elif up == INF:
            out.append(f" {name}: {e} >= {num(lo)}")
        else:
            out.append(f" {name}_lo: {e} >= {num(lo)}")
            out.append(f" {name}_hi: {e} <= {num(up)}")
    out.append("Bounds")
    for cname, lo, up, _ in model.cols:
        if lo == up:
            out.append(f" {cname} = {num(lo)}")
        elif lo == -INF and up == INF:
            out.append(f" {cname} free")
        else:
            low = "-inf" if lo == -INF else num(lo)
            high = "+inf" if up == INF else num(up)
            out.append(f" {low} <= {cname} <= {high}")
    ints = [c[0] for c in model.cols if c[3]]
    if ints:
        out += ["General"] + [f" {c}" for c in ints]
    out.append("End")
    return "\n".join(out) + "\n"


def write_json(model):
    """The JSON problem form the server's readers take."""
    def lim(v):
        return None if math.isinf(v) else v
    doc = {
        "name": model.name,
        "sense": model.sense,
        "objective_constant": model.const,
        "variables": [{"name": n, "type": "integer" if i else "continuous", "lb": lim(lo),
                       "ub": lim(up), "obj": model.obj.get(j, 0.0)}
                      for j, (n, lo, up, i) in enumerate(model.cols)],
        "constraints": [{"name": n, "lb": lim(lo), "ub": lim(up),
                         "terms": {model.cols[j][0]: a for j, a in coefs.items()}}
                        for n, coefs, lo, up in model.rows],
    }
    return json.dumps(doc)


# ---------------------------------------------------------------------------------------------
# glpsol

def glpsol(model, workdir):
    """(status, objective with the constant) from glpsol; status optimal, infeasible,
    unbounded or unknown."""
    path = os.path.join(workdir, f"{model.name}.glpk.mps")
    report = os.path.join(workdir, f"{model.name}.glpk.txt")
    with open(path, "w") as f:
        f.write(write_mps(model, with_sense_and_constant=False))
    # Its branch and bound may not end on a problem with unbounded integer variables: its own
    # time limit leaves such problems undecided.
    try:
        p = subprocess.run(["glpsol", "--freemps", path, f"--{model.sense}", "--nopresol",
                            "--tmlim", "20", "-o", report],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                           timeout=120)
    except subprocess.TimeoutExpired:
        return "unknown", "glpsol did not end"
    out = p.stdout
    text = open(report).read() if os.path.exists(report) else ""
    st = re.search(r"^Status:\s+(.*)$", text, re.MULTILINE)
    st = st.group(1).strip() if st else ""
    # A MIP whose relaxation has no dual point is unbounded or infeasible (rational data).
    if "UNBOUNDED" in out or st == "UNBOUNDED" or "RELAXATION HAS NO DUAL FEASIBLE" in out:
        return "unbounded", None
    if "NO PRIMAL FEASIBLE" in out or "NO INTEGER FEASIBLE" in out or st in (
            "INFEASIBLE (FINAL)", "INTEGER EMPTY", "EMPTY"):
        return "infeasible", None
    if st in ("OPTIMAL", "INTEGER OPTIMAL"):
        # glpsol is not always right either (its MIP search has returned points that break a
        # row): an optimum whose point fails the model's own check decides nothing.
        # The report prints six digits: its point is checked to match.
        if point_faults(model, report_point(text), None, tol=1e-4):
            return "unknown", "glpsol's point breaks the model"
        v = re.search(r"^Objective:\s+\S+ = (\S+)", text, re.MULTILINE)
        return "optimal", float(v.group(1)) + model.const
    return "unknown", out[-500:]


def report_point(text):
    """Variable name -> value from the column table of glpsol's report."""
    values = {}
    table = text.split("Column name", 1)[-1].split("\n")[2:]
    for line in table:
        words = line.split()
        if not words or not words[0].isdigit():
            break
        numbers = [w for w in words[2:] if re.fullmatch(r"-?[0-9.]+(e[-+]?[0-9]+)?", w)]
        if numbers:
            values[words[1]] = float(numbers[0])
    return values


# ---------------------------------------------------------------------------------------------
# Checks

def close(a, b, tol):
    return abs(a - b) <= tol * max(1.0, abs(a), abs(b))


def check_point(model, sol):
    """Faults of the returned point: bounds, rows, integrality, the objective's value."""
    return point_faults(model, sol.values, sol.objective)


def point_faults(model, values, objective, tol=FEAS_TOL):
    """Faults of a point (name -> value) in the model; its objective is checked unless None."""
    faults = []
    x = {}
    for j, (name, lo, up, integer) in enumerate(model.cols):
        v = values.get(name)
        if v is None:
            faults.append(f"no value for {name}")
            continue
        x[j] = v
        if v < lo - tol * max(1, abs(lo)) or v > up + tol * max(1, abs(up)):
            faults.append(f"{name} = {v} outside [{lo}, {up}]")
        if integer and abs(v - round(v)) > tol:
            faults.append(f"{name} = {v} not integral")
    if len(x) < len(model.cols):
        return faults
    for name, coefs, lo, up in model.rows:
        act = sum(a * x[j] for j, a in coefs.items())
        scale = max(1.0, sum(abs(a * x[j]) for j, a in coefs.items()))
        if act < lo - tol * scale or act > up + tol * scale:
            faults.append(f"row {name}: activity {act} outside [{lo}, {up}]")
    at = model.objective_at(x)
    if objective is not None and not close(at, objective, REL_TOL):
        faults.append(f"objective {objective} but the point gives {at}")
    return faults


STATUS = {"OPTIMAL": "optimal", "INFEASIBLE": "infeasible", "UNBOUNDED": "unbounded"}


def check(client, model, fmt, body, truth):
    """Faults of the server's answer for one model in one format."""
    sol = client.solve(body, format=fmt)
    ours = STATUS.get(sol.status, sol.status)
    want, value = truth
    if sol.termination not in (None, "ZVX_RES_OK"):
        # Stopped by the time limit: an answer, but not one to compare.
        return check_point(model, sol) if ours in ("optimal", "FEASIBLE") else []
    if want == "unknown":
        # Nothing to compare with; a point given as optimal must still fit the model.
        return check_point(model, sol) if ours == "optimal" else []
    faults = []
    if want == "unbounded" and model.is_mip and ours in ("unbounded", "infeasible"):
        # An unbounded relaxation leaves a MIP's own status open to either answer.
        return []
    if ours != want:
        faults.append(f"status {sol.status} ({sol.response}/{sol.termination}), glpsol {want}")
    elif want == "optimal":
        if sol.objective is None or not close(sol.objective, value, REL_TOL):
            faults.append(f"objective {sol.objective}, glpsol {value}")
        faults += check_point(model, sol)
    return faults


FORMATS = [("mps", write_mps), ("lp", write_lp), ("json", write_json)]


def run_one(client, model, workdir):
    truth = glpsol(model, workdir)
    failures = []
    for fmt, writer in FORMATS:
        body = writer(model)
        try:
            faults = check(client, model, fmt, body, truth)
        except orvane.OrvaneError as e:
            faults = [f"server error: {e}"]
        if faults:
            failures.append((fmt, body, faults))
    return truth, failures


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.environ.get("ORVANE_BUILD_DIR",
                                                      str(REPO / "build" / "test")))
    ap.add_argument("--count", type=int, default=150)
    ap.add_argument("--seed", default="1")
    ap.add_argument("--size", type=int, default=10)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--keep", default=None, help="where failing problems are written")
    args = ap.parse_args()
    if args.size < 1 or args.count < 1 or args.jobs < 1:
        ap.error("--size, --count and --jobs take a whole number of at least 1")
    if shutil.which("glpsol") is None:
        sys.exit("glpsol is missing (Debian's glpk-utils; scripts/install-deps installs it)")
    seed = random.randrange(1 << 32) if args.seed == "random" else int(args.seed)
    print(f"seed {seed}, {args.count} problems", flush=True)
    rng = random.Random(seed)
    models = [draw(rng, i, args.size) for i in range(args.count)]

    workdir = tempfile.mkdtemp(prefix="orvane-random-")
    keep = args.keep or os.path.join(workdir, "failed")
    server = soak.Server(args.build, os.path.join(workdir, "server"))
    # A search that does not end is stopped; its answer is then only checked, not compared.
    server.base.append("Tasks.SolveTimeout=30s")
    failed = 0
    counts = {}
    try:
        server.start()
        _admin, token = soak.set_up_user(server, soak.Stats())
        client = orvane.Client(f"http://{soak.HOST}:{server.port}", token=token, timeout=300)
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            results = pool.map(lambda md: (md, run_one(client, md, workdir)), models)
            for model, (truth, failures) in results:
                key = f"{'MIP' if model.is_mip else 'LP'} {truth[0]}"
                counts[key] = counts.get(key, 0) + 1
                if not failures:
                    continue
                failed += 1
                os.makedirs(keep, exist_ok=True)
                for fmt, body, faults in failures:
                    path = os.path.join(keep, f"{model.name}.{fmt}")
                    with open(path, "w") as f:
                        f.write(body)
                    print(f"FAIL {path}: " + "; ".join(faults), flush=True)
                shutil.copy(os.path.join(workdir, f"{model.name}.glpk.txt"), keep) \
                    if os.path.exists(os.path.join(workdir, f"{model.name}.glpk.txt")) else None
    finally:
        status = server.stop()
        server.close()
    print("problems: " + ", ".join(f"{k} {v}" for k, v in sorted(counts.items())))
    if status != 0:
        print(f"the server's stop ended with status {status}")
        failed += 1
    if failed:
        print(f"{failed} of {args.count} problems failed (seed {seed}); kept in {keep}")
        sys.exit(1)
    shutil.rmtree(workdir, ignore_errors=True)
    print("all agree")


if __name__ == "__main__":
    main()
