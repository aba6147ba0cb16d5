#!/usr/bin/python3
"""Writes reproducible MIP benchmark problems as free MPS files.

Each family is a classic structure that makes branch and bound work (covering, packing,
assignment, fixed charges); the seed fixes every number, so the same command writes the same
files anywhere. Usage: genmip.py OUTDIR
"""
import os
import random
import sys


class Mps:
    """Collects a problem and writes it in free MPS form."""

    def __init__(self, name):
        self.name = name
        self.rows = []  # (name, sense 'L'/'G'/'E', rhs)
        self.cols = {}  # name -> dict(row -> coefficient); objective row 'OBJ'
        self.order = []
        self.integer = set()
        self.bounds = {}  # name -> (lower, upper)

    def row(self, name, sense, rhs):
        self.rows.append((name, sense, rhs))

    def coef(self, col, row, value):
        if col not in self.cols:
            self.cols[col] = {}
            self.order.append(col)
        self.cols[col][row] = self.cols[col].get(row, 0) + value

    def write(self, path):
        # Fixed-column MPS: every reader takes it (names are at most eight characters).
        def field(kind, a="", b="", value=None):
            line = f" {kind:<2} {a:<8}  {b:<8}"
            if value is not None:
                text = f"{value:.12g}"
                if len(text) > 12:
                    text = f"{value:.6e}"
                line += f"  {text:>12}"
            return line.rstrip()

        out = [f"NAME          {self.name}", "ROWS", " N  OBJ"]
        out += [field(s, n) for n, s, _ in self.rows]
        out.append("COLUMNS")
        marker = False
        for c in self.order:
            if (c in self.integer) != marker:
                marker = not marker
                word = "'INTORG'" if marker else "'INTEND'"
                out.append(f"    M{len(out):<7}  'MARKER'                 {word}")
            for r, v in self.cols[c].items():
                out.append(field("", c, r, v))
        if marker:
            out.append(f"    M{len(out):<7}  'MARKER'                 'INTEND'")
        out.append("RHS")
        out += [field("", "RHS", n, rhs) for n, _, rhs in self.rows if rhs != 0]
        out.append("BOUNDS")
        for c in self.order:
            lo, up = self.bounds.get(c, (0, None))
            if lo != 0:
                out.append(field("LO", "BND", c, lo))
            if up is not None:
                out.append(field("UP", "BND", c, up))
        out.append("ENDATA")
        with open(path, "w") as f:
            f.write("\n".join(out) + "\n")


def knapsack(seed, n, m):
    """Multi-dimensional 0-1 knapsack: maximise profit under m weight limits (as a minimum of
    the negated profit, since MPS has no sense line every reader takes)."""
    rnd = random.Random(seed)
    p = Mps(f"MKNAP{n}X{m}S{seed}")
    weights = [[rnd.randint(10, 100) for _ in range(n)] for _ in range(m)]
    for i in range(m):
        p.row(f"W{i}", "L", sum(weights[i]) // 2)
    for j in range(n):
        col = f"X{j}"
        # profits correlated with the weights make the problem hard
        profit = sum(weights[i][j] for i in range(m)) // m + rnd.randint(0, 20)
        p.coef(col, "OBJ", -profit)
        for i in range(m):
            p.coef(col, f"W{i}", weights[i][j])
        p.integer.add(col)
        p.bounds[col] = (0, 1)
    return p


def set_cover(seed, rows, cols, density):
    rnd = random.Random(seed)
    p = Mps(f"SCP{rows}X{cols}S{seed}")
    members = [[] for _ in range(rows)]
    for j in range(cols):
        for i in range(rows):
            if rnd.random() < density:
                members[i].append(j)
    for i in range(rows):
        if not members[i]:
            members[i].append(rnd.randrange(cols))
        p.row(f"R{i}", "G", 1)
    for j in range(cols):
        col = f"S{j}"
        p.coef(col, "OBJ", rnd.randint(1, 100))
        p.integer.add(col)
        p.bounds[col] = (0, 1)
    for i in range(rows):
        for j in members[i]:
            p.coef(f"S{j}", f"R{i}", 1)
    return p


def facility(seed, facilities, customers):
    """Capacitated facility location: open facilities (binary, fixed cost) and ship each
    customer's demand (continuous)."""
    rnd = random.Random(seed)
    p = Mps(f"CFL{facilities}X{customers}S{seed}")
    demand = [rnd.randint(5, 35) for _ in range(customers)]
    cap = [rnd.randint(10, 160) for _ in range(facilities)]
    scale = sum(demand) * 3 / sum(cap)  # total capacity three times the demand
    cap = [max(1, int(c * scale)) for c in cap]
    pos_f = [(rnd.random(), rnd.random()) for _ in range(facilities)]
    pos_c = [(rnd.random(), rnd.random()) for _ in range(customers)]
    for k in range(customers):
        p.row(f"D{k}", "E", 1)
    for f in range(facilities):
        p.row(f"C{f}", "L", 0)
    for f in range(facilities):
        y = f"Y{f}"
        p.coef(y, "OBJ", rnd.randint(300, 700))
        p.coef(y, f"C{f}", -cap[f])
        p.integer.add(y)
        p.bounds[y] = (0, 1)
    for f in range(facilities):
        for k in range(customers):
            x = f"X{f}_{k}"
            dist = ((pos_f[f][0] - pos_c[k][0]) ** 2 + (pos_f[f][1] - pos_c[k][1]) ** 2) ** 0.5
            p.coef(x, "OBJ", round(dist * 100 * demand[k], 3))
            p.coef(x, f"D{k}", 1)
            p.coef(x, f"C{f}", demand[k])
            p.bounds[x] = (0, 1)
    return p


def assignment(seed, agents, jobs):
    """Generalised assignment: each job to one agent, agents' capacities, minimum cost."""
    rnd = random.Random(seed)
    p = Mps(f"GAP{agents}X{jobs}S{seed}")
    w = [[rnd.randint(5, 25) for _ in range(jobs)] for _ in range(agents)]
    for j in range(jobs):
        p.row(f"J{j}", "E", 1)
    for a in range(agents):
        p.row(f"A{a}", "L", int(0.8 * sum(w[a]) / agents))
    for a in range(agents):
        for j in range(jobs):
            x = f"X{a}_{j}"
            p.coef(x, "OBJ", rnd.randint(10, 50))
            p.coef(x, f"J{j}", 1)
            p.coef(x, f"A{a}", w[a][j])
            p.integer.add(x)
            p.bounds[x] = (0, 1)
    return p


PROBLEMS = [
    ("mknap_60x5", lambda: knapsack(1, 60, 5)),
    ("mknap_80x10", lambda: knapsack(2, 80, 10)),
    ("scp_200x1000", lambda: set_cover(3, 200, 1000, 0.02)),
    ("scp_300x600", lambda: set_cover(4, 300, 600, 0.03)),
    ("cfl_20x60", lambda: facility(5, 20, 60)),
    ("cfl_30x80", lambda: facility(6, 30, 80)),
    ("gap_5x40", lambda: assignment(7, 5, 40)),
    ("gap_8x60", lambda: assignment(8, 8, 60)),
]


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    os.makedirs(sys.argv[1], exist_ok=True)
    for name, make in PROBLEMS:
        make().write(os.path.join(sys.argv[1], name + ".mps"))


if __name__ == "__main__":
    main()
