#!/usr/bin/env python3
"""Job list, job count and the "data" endpoint over 100,000 jobs of 100 users.

Pages of 50 rows ordered by submission time (first, middle and last page), for an
administrator (every job) and for one user (its own 1,000 jobs). Each figure is the median
latency of the HTTP request on a kept-alive connection, and the ratio to the same SQL run
through the database's own command-line client (sqlite3, psql) in the same run; the client's
figure includes starting the client, as a user of that client would see it. Target: ratio <= 2.

    bench/views_bench.py --orvane build/release/bin/orvane --solver-dir DIR [--engines sqlite,postgres]

PostgreSQL uses the test server of scripts/start-test-databases (ORVANE_TEST_PG_* variables);
each run creates and drops its own database.
"""
import argparse
import hashlib
import http.client
import json
import os
import re
import secrets
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

USERS = 100
JOBS = 100_000
PAGE = 50
ADMIN_PASSWORD = "bench admin pw"
USER_SECRET = secrets.token_hex(16)
BENCH_USER = "u007"


def seed_sql(engine):
    """Users u000..u099 and JOBS jobs spread over them, one second apart."""
    digest = hashlib.sha256(USER_SECRET.encode()).hexdigest()
    if engine == "sqlite":
        seq = ("WITH RECURSIVE cnt(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM cnt "
               "WHERE x < {n}) ")
        users = (seq.format(n=USERS - 1) +
                 "INSERT INTO users (created_at, updated_at, username, name, email, perm_submit,"
                 " perm_login, perm_admin, perm_use_access_tokens, perm_create_access_tokens,"
                 " perm_use_api, disabled, internal) SELECT '2024-01-01 00:00:00.000000',"
                 " '2024-01-01 00:00:00.000000', printf('u%03d', x), 'User', printf('u%03d@b', x),"
                 " 1, 1, 0, 1, 1, 1, 0, 0 FROM cnt;")
        jobs = (seq.format(n=JOBS - 1) +
                "INSERT INTO jobs (created_at, updated_at, code, name, description,"
                " remote_address, content_type, file_name, file_size, zelvik_ver, state,"
                " runtime_ns, response, termination_code, message, user_id)"
                " SELECT strftime('%Y-%m-%d %H:%M:%S', '2024-01-01', '+' || x || ' seconds')"
                " || '.000000', '2024-01-01 00:00:00.000000',"
                " printf('%08x-0000-4000-8000-%012x', x, x), 'p', 'bench job', '127.0.0.1',"
                " 'application/x-zelvik-mps', 'problem.mps', 1000, '3.0.22', 5, x * 1000,"
                " 'ZVX_RES_OK', 'ZVX_RES_OK', '', users.id"
                " FROM cnt JOIN users ON users.username = printf('u%03d', x % 100);")
        token = ("INSERT INTO access_tokens (created_at, updated_at, secret, description,"
                 " permissions, expiry_date, user_id) SELECT '2024-01-01 00:00:00.000000',"
                 " '2024-01-01 00:00:00.000000', '" + digest + "', 'bench', 80,"
                 " '2999-01-01 00:00:00.000000', id FROM users WHERE username = '" +
                 BENCH_USER + "';")
    else:
        users = ("INSERT INTO users (created_at, updated_at, username, name, email, perm_submit,"
                 " perm_login, perm_admin, perm_use_access_tokens, perm_create_access_tokens,"
                 " perm_use_api, disabled, internal) SELECT timestamp '2024-01-01',"
                 " timestamp '2024-01-01', 'u' || lpad(x::text, 3, '0'), 'User',"
                 " 'u' || lpad(x::text, 3, '0') || '@b', 1, 1, 0, 1, 1, 1, 0, 0"
                 " FROM generate_series(0, %d) x;" % (USERS - 1))
        jobs = ("INSERT INTO jobs (created_at, updated_at, code, name, description,"
                " remote_address, content_type, file_name, file_size, zelvik_ver, state,"
                " runtime_ns, response, termination_code, message, user_id)"
                " SELECT timestamp '2024-01-01' + x * interval '1 second', timestamp '2024-01-01',"
                " lpad(to_hex(x), 8, '0') || '-0000-4000-8000-' || lpad(to_hex(x), 12, '0'),"
                " 'p', 'bench job', '127.0.0.1', 'application/x-zelvik-mps', 'problem.mps', 1000,"
                " '3.0.22', 5, x * 1000, 'ZVX_RES_OK', 'ZVX_RES_OK', '', users.id"
                " FROM generate_series(0, %d) x"
                " JOIN users ON users.username = 'u' || lpad((x %% 100)::text, 3, '0');"
                % (JOBS - 1))
        token = ("INSERT INTO access_tokens (created_at, updated_at, secret, description,"
                 " permissions, expiry_date, user_id) SELECT timestamp '2024-01-01',"
                 " timestamp '2024-01-01', '" + digest + "', 'bench', 80,"
                 " timestamp '2999-01-01', id FROM users WHERE username = '" + BENCH_USER + "';")
    return users + "\n" + jobs + "\n" + token + "\n"


class Engine:
    def __init__(self, name, workdir):
        self.name = name
        self.workdir = workdir
        self.conf = os.path.join(workdir, "orvane.conf")
        self.env = dict(os.environ)
        if name == "sqlite":
            self.db = os.path.join(workdir, "orvane.db")
            self.words = ["-c", "-", "Database.Driver=sqlite", "Database.Sqlite.Path=" + self.db]
            return
        e = {k: os.environ.get("ORVANE_TEST_PG_" + k) for k in
             ("HOST", "PORT", "USER", "PASSWORD", "DB")}
        if None in e.values():
            raise SystemExit("postgres: ORVANE_TEST_PG_* not set (scripts/start-test-databases)")
        self.pg = e
        self.db = "orvbench_%d" % os.getpid()
        self.env["PGPASSWORD"] = e["PASSWORD"]
        self.psql(["-d", e["DB"], "-c", "CREATE DATABASE " + self.db])
        with open(os.open(self.conf, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write('[Database]\nDriver = "postgres"\n[Database.Postgres]\n'
                    'Address = "%s"\nPort = %s\nUser = "%s"\nPassword = "%s"\nDatabaseName = "%s"\n'
                    % (e["HOST"], e["PORT"], e["USER"], e["PASSWORD"], self.db))
        self.words = ["-c", self.conf]

    def psql(self, args, sql_input=None):
        e = self.pg
        cmd = ["psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", e["HOST"],
               "-p", e["PORT"], "-U", e["USER"]] + args
        r = subprocess.run(cmd, input=sql_input, env=self.env, capture_output=True, text=True)
        if r.returncode != 0:
            raise SystemExit("psql failed: " + r.stderr)
        return r.stdout

    def cli(self, sql):
        """The command a user of the engine's own client would run."""
        if self.name == "sqlite":
            return subprocess.run(["sqlite3", self.db, sql], check=True, capture_output=True,
                                  text=True).stdout
        return self.psql(["-d", self.db, "-c", sql])

    def seed(self):
        sql = seed_sql(self.name)
        if self.name == "sqlite":
            subprocess.run(["sqlite3", self.db], input=sql, check=True, text=True)
            subprocess.run(["sqlite3", self.db, "ANALYZE;"], check=True)
        else:
            self.psql(["-d", self.db], sql_input=sql)
            self.psql(["-d", self.db, "-c", "ANALYZE"])

    def drop(self):
        if self.name == "postgres":
            self.psql(["-d", self.pg["DB"], "-c",
                       "DROP DATABASE IF EXISTS %s WITH (FORCE)" % self.db])


def start_server(orvane, solver_dir, engine, workdir):
    base = [orvane] + engine.words + ["-M", solver_dir,
                                      "Paths.TaskBaseDir=" + os.path.join(workdir, "tasks")]
    subprocess.run(base + ["initialize", "--unsafe-admin-password", ADMIN_PASSWORD], check=True,
                   capture_output=True)
    engine.seed()
    log = open(os.path.join(workdir, "server.out"), "w+")
    proc = subprocess.Popen(base + ["-p", "0", "-S", os.path.join(workdir, "key"), "--unsafe",
                                    "--enable-user-api"], stdout=log, stderr=subprocess.STDOUT)
    deadline = time.time() + 60
    while time.time() < deadline:
        log.seek(0)
        m = re.search(r"Listen to HTTP at .*:(\d+)\n", log.read())
        if m:
            return proc, int(m.group(1))
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    log.seek(0)
    raise SystemExit("server did not start:\n" + log.read())


class Client:
    def __init__(self, port, headers):
        self.conn = http.client.HTTPConnection("127.0.0.1", port)
        self.headers = headers

    def post(self, path, body):
        self.conn.request("POST", path, json.dumps(body), self.headers)
        r = self.conn.getresponse()
        data = r.read()
        if r.status != 200:
            raise SystemExit("%s answered %d" % (path, r.status))
        return data


def login(port):
    c = http.client.HTTPConnection("127.0.0.1", port)
    c.request("POST", "/api/v1/login",
              json.dumps({"Username": "admin", "Password": ADMIN_PASSWORD}))
    r = c.getresponse()
    r.read()
    return r.getheader("Set-Cookie").split(";")[0]


def median_ms(fn, reps):
    fn()  # warm-up
    times = []
    for _ in range(reps):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times) * 1000


def cases(user_id, scope_rows):
    """(operation, page, HTTP path, body, the same SQL)."""
    where = "" if user_id is None else " WHERE user_id = %d" % user_id
    out = [("job/count", "-", "/api/v1/job/count", {}, "SELECT COUNT(*) FROM job_infos" + where)]
    pages = {"first": 0, "middle": (scope_rows // 2 // PAGE) * PAGE, "last": scope_rows - PAGE}
    for page, offset in pages.items():
        out.append(("job/list", page, "/api/v1/job/list",
                    {"First": offset, "Count": PAGE, "OrderBy": "SubmitTime",
                     "OrderAscending": True},
                    "SELECT id, user_id, code, username, response, termination_code, message,"
                    " runtime_ns, state FROM job_infos" + where +
                    " ORDER BY created_at ASC, id ASC LIMIT %d OFFSET %d" % (PAGE, offset)))
        out.append(("data", page, "/api/v1/data",
                    {"request": "jobs", "start": offset, "length": PAGE,
                     "order": [{"column": 0, "asc": True}],
                     "columns": [{"data": 0, "name": "SubmitTime"}, {"data": 1, "name": "ID"},
                                 {"data": 2, "name": "Username"},
                                 {"data": 3, "name": "Duration"}]},
                    "SELECT COUNT(*) FROM job_infos" + where + "; SELECT created_at, id, username,"
                    " runtime_ns FROM job_infos" + where +
                    " ORDER BY created_at ASC LIMIT %d OFFSET %d" % (PAGE, offset)))
    return out


def run_engine(name, args):
    workdir = tempfile.mkdtemp(prefix="orvane-views-bench-")
    engine = Engine(name, workdir)
    proc = None
    try:
        proc, port = start_server(args.orvane, args.solver_dir, engine, workdir)
        user_id = int(engine.cli("SELECT id FROM users WHERE username = '%s'" % BENCH_USER))
        scopes = [("admin: all jobs", Client(port, {"Cookie": login(port)}), None, JOBS),
                  ("user: own jobs", Client(port, {"X-Zelvik-Access-Token": USER_SECRET}),
                   user_id, JOBS // USERS)]
        rows = []
        for scope, client, uid, n in scopes:
            for op, page, path, body, sql in cases(uid, n):
                http_ms = median_ms(lambda: client.post(path, body), args.reps)
                cli_ms = median_ms(lambda: engine.cli(sql), args.reps)
                rows.append((name, scope, op, page, http_ms, cli_ms, http_ms / cli_ms))
        return rows
    finally:
        if proc is not None:
            proc.terminate()
            proc.wait()
        engine.drop()
        shutil.rmtree(workdir, ignore_errors=True)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--orvane", required=True)
    p.add_argument("--solver-dir", required=True)
    p.add_argument("--engines", default="sqlite,postgres")
    p.add_argument("--reps", type=int, default=31)
    args = p.parse_args()
    print("%-8s %-16s %-10s %-7s %10s %10s %7s" %
          ("engine", "scope", "operation", "page", "http ms", "cli ms", "ratio"))
    worst = 0.0
    for name in args.engines.split(","):
        for row in run_engine(name, args):
            print("%-8s %-16s %-10s %-7s %10.2f %10.2f %7.2f" % row)
            worst = max(worst, row[6])
        sys.stdout.flush()
    print("worst ratio %.2f (target <= 2)" % worst)


if __name__ == "__main__":
    main()
