"""A job's solution as the server sends it, read from its JSON or text form."""

import json
import math


class Solution:
    """The solution of a finished job.

    response, termination: the raw codes (``ZVX_RES_OK``, ``ZVX_RES_TRM_STOPPED`` ...).
    status: ``OPTIMAL``, ``FEASIBLE``, ``INFEASIBLE``, ``UNBOUNDED``, ``NO_SOLUTION`` or
        ``UNKNOWN``.
    objective, bound: in the problem's own sense, objective constant included (None when not
        finite).
    values, reduced_costs: variable name -> number; activities, duals: constraint name -> number.
    kind ("LP"/"MIP"), sense ("min"/"max"), iterations, nodes, solve_seconds, problem (name).
    process_time: the server's run time of the job in seconds, when it sent one.
    content_type, raw: the answer as it came. Only the JSON and text forms are read; for the
        other forms everything but the codes, the token and the raw bytes stays None or empty.
    """

    def __init__(self, token, response, termination, content_type, raw, process_time=None):
        self.token = token
        self.response = response
        self.termination = termination
        self.content_type = content_type
        self.raw = raw
        self.process_time = process_time
        self.problem = None
        self.status = None
        self.kind = None
        self.sense = None
        self.objective = None
        self.bound = None
        self.iterations = None
        self.nodes = None
        self.solve_seconds = None
        self.values = {}
        self.reduced_costs = {}
        self.activities = {}
        self.duals = {}

    def __repr__(self):
        return (f"Solution(status={self.status!r}, objective={self.objective!r}, "
                f"response={self.response!r}, termination={self.termination!r})")


def parse(solution):
    """Fills the fields of a solution from its raw JSON or text form; other forms are left as
    they are. A malformed body raises ValueError."""
    if solution.content_type == "application/json":
        _read_json(solution, json.loads(solution.raw.decode("utf-8")))
    elif solution.content_type == "text/plain":
        _read_text(solution, solution.raw.decode("utf-8", "replace"))
    return solution


def _read_json(s, doc):
    if not isinstance(doc, dict):
        raise ValueError("the JSON solution is not an object")
    s.problem = doc.get("problem")
    s.response = s.response or doc.get("response")
    s.termination = s.termination or doc.get("termination")
    s.status = doc.get("status")
    s.kind = doc.get("kind")
    s.sense = doc.get("sense")
    s.objective = doc.get("objective")
    s.bound = doc.get("bound")
    s.iterations = doc.get("iterations")
    s.nodes = doc.get("nodes")
    s.solve_seconds = doc.get("solve_seconds")
    for v in doc.get("variables") or []:
        s.values[v["name"]] = v.get("value")
        s.reduced_costs[v["name"]] = v.get("reduced_cost")
    for c in doc.get("constraints") or []:
        s.activities[c["name"]] = c.get("activity")
        s.duals[c["name"]] = c.get("dual")


# Header lines of the text report and the fields they fill, with the value's reader.
_TEXT_FIELDS = {
    "Problem": ("problem", str),
    "Response": ("response", str),
    "Termination": ("termination", str),
    "Status": ("status", str),
    "Kind": ("kind", str),
    "Sense": ("sense", str),
    "Objective": ("objective", float),
    "Best bound": ("bound", float),
    "Iterations": ("iterations", int),
    "Nodes": ("nodes", int),
    "Solve time": ("solve_seconds", lambda t: float(t.split()[0])),
}


def _read_text(s, text):
    lines = text.split("\n")
    i = 0
    while i < len(lines) and lines[i].strip():
        key, sep, value = lines[i].partition(":")
        if sep and key in _TEXT_FIELDS:
            field, read = _TEXT_FIELDS[key]
            value = value.strip()
            if read is str:
                # The codes from the headers win; the report's own only fill in.
                if not (field in ("response", "termination") and getattr(s, field)):
                    setattr(s, field, value)
            elif value:
                number = read(value)
                setattr(s, field, None if read is float and not math.isfinite(number) else number)
        i += 1
    tables = {"Variables": (s.values, s.reduced_costs),
              "Constraints": (s.activities, s.duals)}
    while i < len(lines):
        title, _, count = lines[i].partition(" (")
        if title in tables and count.endswith(")"):
            first, second = tables[title]
            # A column-title line follows; names may hold blanks, the numbers never do.
            for row in lines[i + 2:i + 2 + int(count[:-1])]:
                name, a, b = row.rsplit(None, 2)
                first[name], second[name] = float(a), float(b)
            i += 2 + int(count[:-1])
        else:
            i += 1
