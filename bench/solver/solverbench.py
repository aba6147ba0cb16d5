#!/usr/bin/python3
"""The bundled solver against Debian's stand-alone `cbc` (and `glpsol` when installed).

Solves every LP/MIP of the public test set (../shared/testdata, published optima in
optima.tsv) and the generated MIPs of genmip.py with each program, one at a time, and prints
the time per problem, the objectives, and the geometric mean of our time over cbc's. Every
objective must match the published value (or, for generated problems, cbc's) within 1e-6
relative; the script exits 1 when one does not.

Usage: solverbench.py --build build/bench [--testdata DIR] [--runs N] [--timeout S] [--only TEXT]
"""
import argparse
import math
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import genmip  # noqa: E402

REL_TOL = 1e-6


def find_zelvik(build):
    for root, _, files in os.walk(os.path.join(build, "zelvik")):
        if "zelvik" in files and root.endswith("bin"):
            return os.path.join(root, "zelvik")
    sys.exit(f"no bundled zelvik under {build}/zelvik (build the zelvik target)")


def run(cmd, timeout):
    """Wall seconds and output of one run; None seconds on a timeout."""
    start = time.monotonic()
    try:
        p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           timeout=timeout, text=True, errors="replace")
    except subprocess.TimeoutExpired:
        return None, ""
    return time.monotonic() - start, p.stdout


def number(text, pattern):
    m = re.search(pattern, text, re.MULTILINE)
    return float(m.group(1)) if m else None


def ours(zelvik, path, timeout):
    secs, out = run([zelvik, path], timeout)
    status = re.search(r"^Status:\s+(\S+)", out, re.MULTILINE)
    return secs, number(out, r"^Objective:\s+(\S+)"), status.group(1).lower() if status else "?"


def cbc(path, timeout):
    secs, out = run(["cbc", path, "solve"], timeout)
    status = "optimal" if "Optimal solution found" in out or "Optimal - objective" in out else (
        "infeasible" if "infeasible" in out.lower() else
        "unbounded" if "unbounded" in out.lower() else "?")
    return secs, number(out, r"^Objective value:\s+(\S+)"), status


def glpsol(path, timeout):
    # glpsol may remove its report file when it fails: the directory owns it.
    with tempfile.TemporaryDirectory() as tmp:
        report = os.path.join(tmp, "report.txt")
        fmt = "--lp" if path.endswith(".lp") else "--mps"
        secs, _ = run(["glpsol", fmt, path, "-o", report], timeout)
        text = ""
        if secs is not None and os.path.exists(report):
            text = open(report, errors="replace").read()
    status = "optimal" if re.search(r"Status:\s+\S*OPTIMAL", text) else "?"
    return secs, number(text, r"^Objective:\s+\S+\s*=\s*(\S+)"), status


def median_run(fn, runs):
    results = [fn() for _ in range(runs)]
    times = [r[0] for r in results]
    if any(t is None for t in times):
        return None, results[-1][1], results[-1][2]
    return statistics.median(times), results[-1][1], results[-1][2]


def matches(value, expected):
    if value is None or expected is None:
        return False
    return abs(value - expected) <= REL_TOL * max(1.0, abs(expected))


def problems(testdata, generated):
    """(name, path, kind, expected) with expected a number, 'infeasible', 'unbounded' or None
    (then cbc's objective is the reference)."""
    with open(os.path.join(testdata, "optima.tsv")) as f:
        next(f)
        for line in f:
            name, kind, _, optimum, _ = line.rstrip("\n").split("\t")
            try:
                expected = float(optimum)
            except ValueError:
                expected = optimum
            yield name, os.path.join(testdata, name), kind, expected
    for name, _ in genmip.PROBLEMS:
        yield "gen/" + name, os.path.join(generated, name + ".mps"), "MIP", None


def fmt_time(t):
    return "timeout" if t is None else f"{t:.3f}"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default="build/bench")
    ap.add_argument("--testdata", default=os.path.join(HERE, "..", "..", "..", "shared", "testdata"))
    ap.add_argument("--runs", type=int, default=3, help="runs per program and problem (median)")
    ap.add_argument("--timeout", type=float, default=300)
    ap.add_argument("--glpsol-timeout", type=float, default=60,
                    help="glpsol is shown for reference only and may take far longer")
    ap.add_argument("--only", default="", help="substring of the problem names to run")
    args = ap.parse_args()
    zelvik = find_zelvik(args.build)
    if shutil.which("cbc") is None:
        sys.exit("cbc is not installed (scripts/install-bench-deps installs coinor-cbc)")
    has_glpsol = shutil.which("glpsol") is not None
    generated = tempfile.mkdtemp(prefix="orvane-solverbench-")
    for name, make in genmip.PROBLEMS:
        make().write(os.path.join(generated, name + ".mps"))

    print(f"load average before: {os.getloadavg()[0]:.2f}")
    header = f"{'problem':<24}{'kind':<5}{'ours s':>9}{'cbc s':>9}{'ratio':>7}"
    header += f"{'glpsol s':>10}" if has_glpsol else ""
    print(header + "  objective (ours / reference)")
    ratios, failures = [], []
    for name, path, kind, expected in problems(args.testdata, generated):
        if args.only and args.only not in name:
            continue
        t_ours, obj_ours, st_ours = median_run(lambda: ours(zelvik, path, args.timeout), args.runs)
        t_cbc, obj_cbc, st_cbc = median_run(lambda: cbc(path, args.timeout), args.runs)
        line = f"{name:<24}{kind:<5}{fmt_time(t_ours):>9}{fmt_time(t_cbc):>9}"
        if t_ours is not None and t_cbc is not None:
            ratio = max(t_ours, 1e-3) / max(t_cbc, 1e-3)
            ratios.append(ratio)
            line += f"{ratio:>7.2f}"
        else:
            line += f"{'-':>7}"
        if has_glpsol:
            t_glp, _, _ = median_run(lambda: glpsol(path, args.glpsol_timeout), 1)
            line += f"{fmt_time(t_glp):>10}"
        if isinstance(expected, str):
            ok = st_ours == expected
            line += f"  {st_ours} / {expected}"
        else:
            reference = expected if expected is not None else obj_cbc
            ok = matches(obj_ours, reference)
            line += f"  {obj_ours} / {reference}" + ("" if expected is not None else " (cbc)")
        if not ok:
            failures.append(name)
            line += "  MISMATCH"
        print(line, flush=True)
    shutil.rmtree(generated, ignore_errors=True)
    print(f"load average after: {os.getloadavg()[0]:.2f}")
    if ratios:
        gmean = math.exp(sum(math.log(r) for r in ratios) / len(ratios))
        print(f"solver: problems {len(ratios)}, geometric mean of time ours/cbc {gmean:.2f} "
              f"(target <= 1.0), objective mismatches {len(failures)}")
    if failures:
        print("mismatches: " + ", ".join(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
