"""The client of an Orvane server's solver API and job management (standard library only)."""

import codecs
import gzip
import http.client
import json
import os
import ssl
import time
import urllib.parse

from . import errors, formats
from .solution import Solution, parse

_RES_OK = "ZVX_RES_OK"
_DEFAULT_SESSION_COOKIE = "zelvik-orvane-session"

# What a refused request usually means, as the command-line client says it.
_MEANINGS = {
    400: "the server found the request malformed",
    401: "credentials are missing or refused, or a right is missing",
    403: "the server refused the request's origin",
    404: "no such job (or not one of yours)",
    406: "the server refused the problem's content type or a value",
    413: "the problem is larger than the server takes",
    429: "too many failed log-ins; try again later",
    500: "the server failed (its log says why)",
    503: "the server's queue is full or the server is stopping",
}


class _Answer:
    def __init__(self, status, reason, headers, body):
        self.status = status
        self.reason = reason
        self.headers = headers  # http.client.HTTPMessage: look-ups ignore letter case
        self.body = body

    def header(self, name):
        return self.headers.get(name) or None

    def media_type(self):
        return (self.header("Content-Type") or "").split(";")[0].strip().lower()


class Job:
    """A job on the server, known by its token (the job code). The token is all it takes to
    solve, watch, stop or fetch the job: keep it as secret as the problem."""

    def __init__(self, client, token):
        self.client = client
        self.token = token

    @property
    def code(self):
        return self.token

    def __repr__(self):
        return f"Job({self.token!r})"

    def solve(self, accept="application/json"):
        return self.client.solve(self, accept=accept)

    def solve_background(self):
        return self.client.solve_background(self)

    def solution(self, accept="application/json"):
        return self.client.solution(self, accept=accept)

    def wait(self, timeout=None, accept="application/json"):
        return self.client.wait(self, timeout=timeout, accept=accept)

    def read_log(self, offset=0):
        return self.client.read_log(self, offset)

    def log(self, follow=True, offset=0):
        return self.client.log(self, follow=follow, offset=offset)

    def stop(self):
        self.client.stop(self)

    def delete(self):
        self.client.delete(self)


class LogPart:
    """A piece of a job's solver log: data (bytes) from the requested offset, the offset to ask
    for next, and whether the job had finished when the piece was read (then nothing follows)."""

    def __init__(self, data, next_offset, done):
        self.data = data
        self.next_offset = next_offset
        self.done = done


class Client:
    """A connection setting for one Orvane server.

    url: ``http://host[:port][/prefix]`` or ``https://...``; a path is put before
        ``/api/v1/...`` (a server behind a proxy under a prefix).
    token: an access token (sent as ``X-Zelvik-Access-Token``); defaults to the environment
        variable ORVANE_ACCESS_TOKEN.
    cookie: a session cookie from a log-in, ``name=value`` or the bare value of the default
        cookie.
    timeout: seconds a request may wait for the server before TransportError (default: no
        limit; a waiting solve takes as long as the solve).
    cafile: for https, trust the CA certificates in this PEM file instead of the system's.

    Every call opens its own connection, so one client may be used from several threads.
    """

    def __init__(self, url, token=None, cookie=None, *, timeout=None, cafile=None):
        parts = urllib.parse.urlsplit(url)
        if parts.scheme not in ("http", "https") or not parts.hostname:
            raise ValueError(f"the server URL {url!r} must be http://host[:port][/prefix] "
                             "or https://...")
        if parts.query or parts.fragment or parts.username or parts.password:
            raise ValueError(f"the server URL {url!r} may hold no user, query or fragment")
        self.url = url
        self._https = parts.scheme == "https"
        self._host = parts.hostname
        self._port = parts.port  # raises ValueError for a bad port
        self._prefix = parts.path.rstrip("/")
        self._timeout = timeout
        self._ssl = ssl.create_default_context(cafile=cafile) if self._https else None
        if token is None:
            token = os.environ.get("ORVANE_ACCESS_TOKEN") or None
        self._token = token
        if cookie is not None and "=" not in cookie:
            cookie = f"{_DEFAULT_SESSION_COOKIE}={cookie}"
        self._cookie = cookie

    def __repr__(self):
        # Credentials stay out of reprs, and so out of tracebacks and logs.
        return f"Client({self.url!r})"

    # -- solving --------------------------------------------------------------------------

    def solve(self, problem, format=None, accept="application/json", compress=False):
        """Uploads a problem and solves it, waiting; returns its Solution.

        problem: a file (a ``pathlib.Path`` or other path object), or the problem's contents
            as bytes or str; or a Job already uploaded.
        format: "mps", "lp", "json", ... (optionally "+gzip"/"+zstd") or a media type; from
            the file name when not given (contents need it).
        accept: the solution's form; the JSON and text forms are read into the Solution's
            fields, any other form is kept raw.
        compress: send the problem gzip-compressed.

        Raises SolveError when the solver refused the problem or gave up, JobFailed when the
        job failed, ServerBusy when it could not be queued (the job is kept: job_token).
        """
        if isinstance(problem, Job):
            answer = self._request("GET", "/api/v1/solve", job=problem,
                                   headers={"Accept": accept})
            return self._solution(answer, accept, "solve")
        answer = self._upload("/api/v1/submit+solve", problem, format, compress,
                              {"Accept": accept})
        return self._solution(answer, accept, "solve")

    def submit(self, problem, format=None, compress=False):
        """Uploads a problem without solving it; returns its Job."""
        answer = self._upload("/api/v1/submit", problem, format, compress, {})
        self._expect(answer, (200,), "submit")
        token = answer.header("X-Zelvik-Token") or answer.body.decode("ascii", "replace").strip()
        return Job(self, token)

    def solve_background(self, problem, format=None, compress=False):
        """Starts the solve of a Job, or of a problem it uploads first, and returns at once
        with the Job."""
        job = problem if isinstance(problem, Job) else self.submit(problem, format, compress)
        answer = self._request("GET", "/api/v1/solve-background", job=job)
        self._expect(answer, (204,), "solve-background", job)
        return job

    def solution(self, job, accept="application/json"):
        """The solution of a finished job, or None while it has not finished (or was never
        started)."""
        answer = self._request("GET", "/api/v1/solution", job=job, headers={"Accept": accept})
        if answer.status == 204:
            return None
        return self._solution(answer, accept, "solution")

    def wait(self, job, timeout=None, accept="application/json", poll_interval=1.0):
        """Waits for a started job to finish and returns its Solution. Raises WaitTimeout when
        timeout seconds pass first (the job goes on)."""
        deadline = None if timeout is None else time.monotonic() + timeout
        pause = 0.05
        while True:
            sol = self.solution(job, accept)
            if sol is not None:
                return sol
            if deadline is not None:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise errors.WaitTimeout(f"job {_token(job)} did not finish in {timeout} s",
                                             job_token=_token(job))
                pause = min(pause, left)
            time.sleep(pause)
            pause = min(pause * 1.5, poll_interval)

    def stop(self, job):
        """Asks a running job to stop: it ends with the best solution found so far
        (termination ``ZVX_RES_TRM_STOPPED``). A queued job ends at once without a solution
        (same termination); a finished job is left as it is."""
        answer = self._request("GET", "/api/v1/break", job=job)
        self._expect(answer, (204,), "stop", job)

    # -- the solver log -------------------------------------------------------------------

    def read_log(self, job, offset=0):
        """The solver log of a job from byte offset to its current end, as a LogPart."""
        answer = self._request("GET", f"/api/v1/log?offset={int(offset)}", job=job)
        self._expect(answer, (200,), "log", job)
        start = answer.header("X-Zelvik-Log-Offset")
        start = int(start) if start is not None else offset
        done = answer.header("X-Zelvik-Job-State") == "done"
        return LogPart(answer.body, start + len(answer.body), done)

    def log(self, job, follow=True, offset=0, poll_interval=0.5):
        """The solver log as text chunks. With follow, polls until the job has finished, so
        that a loop over it prints the log while the solver runs; without, yields what there is
        now."""
        decoder = codecs.getincrementaldecoder("utf-8")(errors="replace")
        while True:
            part = self.read_log(job, offset)
            offset = part.next_offset
            text = decoder.decode(part.data, final=part.done or not follow)
            if text:
                yield text
            if part.done or not follow:
                return
            if not part.data:
                time.sleep(poll_interval)

    # -- job management (needs an access token or a session cookie) -----------------------

    def jobs(self, owner=None, first=0, count=0, order_by="SubmitTime", ascending=False):
        """The caller's jobs (an administrator's: everyone's, or owner's), newest first by
        default: a list of dicts with the keys ID, UserID, Code (the job token), Username,
        Response, TerminationCode, Message, RuntimeNS and Status (1 initial, 2 enqueued,
        3 started, 4 running, 5 completed, 6 failed). count 0 lists all."""
        query = {"First": first, "Count": count, "OrderBy": order_by,
                 "OrderAscending": ascending}
        if owner is not None:
            query["Owner"] = owner
        answer = self._post_json("/api/v1/job/list", query)
        self._expect(answer, (200,), "jobs")
        return json.loads(answer.body)

    def delete(self, job):
        """Stops a job if it runs and deletes it with its files."""
        answer = self._post_json("/api/v1/job/delete", {"Token": _token(job)})
        self._expect(answer, (204,), "delete", job)

    def version(self):
        """The server's version: a dict with "version-str", "release", "version" and "zelvik"
        (the solver versions it offers)."""
        answer = self._request("GET", "/api/v1/version", headers={"Accept": "application/json"})
        self._expect(answer, (200,), "version")
        return json.loads(answer.body)

    # -- HTTP -----------------------------------------------------------------------------

    def _upload(self, path, problem, fmt, compress, headers):
        body, media_type, length = _problem_body(problem, fmt, compress)
        headers = dict(headers, **{"Content-Type": media_type, "Content-Length": str(length)})
        try:
            return self._request("POST", path, body=body, headers=headers, user=True)
        finally:
            if hasattr(body, "close"):
                body.close()

    def _post_json(self, path, obj):
        return self._request("POST", path, body=json.dumps(obj).encode(), user=True,
                             headers={"Content-Type": "application/json"})

    def _request(self, method, path, body=None, headers=None, job=None, user=False):
        """One request on its own connection. user: send the caller's credentials; job: send
        that job's token. Each route gets only the credential it needs."""
        all_headers = dict(headers or {})
        if user:
            if self._token:
                all_headers["X-Zelvik-Access-Token"] = self._token
            if self._cookie:
                all_headers["Cookie"] = self._cookie
        if job is not None:
            all_headers["X-Zelvik-Token"] = _token(job)
        if self._https:
            conn = http.client.HTTPSConnection(self._host, self._port, timeout=self._timeout,
                                               context=self._ssl)
        else:
            conn = http.client.HTTPConnection(self._host, self._port, timeout=self._timeout)
        try:
            conn.request(method, self._prefix + path, body=body, headers=all_headers)
            resp = conn.getresponse()
            data = resp.read()
            return _Answer(resp.status, resp.reason, resp.headers, data)
        except (OSError, http.client.HTTPException) as e:
            raise errors.TransportError(f"{method} {path.split('?')[0]}: {self.url}: {e}") from e
        finally:
            conn.close()

    def _expect(self, answer, statuses, what, job=None):
        if answer.status not in statuses:
            raise _error(answer, what, job)

    def _solution(self, answer, accept, what):
        if answer.status != 200:
            raise _error(answer, what)
        res = answer.header("X-Zelvik-Res-Code")
        trm = answer.header("X-Zelvik-Trm-Code")
        token = answer.header("X-Zelvik-Token")
        media_type = answer.media_type()
        # The solver's message comes instead of a solution when the job ended without one.
        if (res is not None and res != _RES_OK) or (
                media_type == "text/plain" and not accept.startswith("text/plain")):
            text = answer.body.decode("utf-8", "replace").strip()
            raise errors.SolveError(text or f"the job ended without a solution ({res})",
                                    status=200, response=res, termination=trm,
                                    job_token=token)
        process_time = answer.header("X-Zelvik-Process-Time")
        sol = Solution(token, res, trm, media_type, answer.body,
                       float(process_time) if process_time else None)
        try:
            return parse(sol)
        except (ValueError, KeyError, TypeError) as e:
            raise errors.OrvaneError(f"{what}: the server's solution cannot be read: {e}",
                                     status=200, response=res, termination=trm,
                                     job_token=token) from e


def _token(job):
    return job.token if isinstance(job, Job) else str(job)


def _error(answer, what, job=None):
    """The exception for a refused request or a job that ended without a solution."""
    kw = {"status": answer.status, "response": answer.header("X-Zelvik-Res-Code"),
          "termination": answer.header("X-Zelvik-Trm-Code"),
          "job_token": answer.header("X-Zelvik-Token") or (_token(job) if job else None)}
    text = answer.body.decode("utf-8", "replace").strip()
    if answer.status == 500 and kw["response"]:
        return errors.JobFailed(f"the job failed ({kw['response']}): {text}", **kw)
    message = f"{what}: HTTP {answer.status} {answer.reason}"
    if answer.status in _MEANINGS:
        message += ": " + _MEANINGS[answer.status]
    if answer.status == 503:
        retry = answer.header("Retry-After")
        retry = int(retry) if retry and retry.isdigit() else None
        if retry is not None:
            message += f" (try again in {retry} s)"
        if kw["job_token"] and job is None:
            message += f"; the problem was kept as job {kw['job_token']}"
        return errors.ServerBusy(message, retry_after=retry, **kw)
    if answer.status in (401, 403):
        return errors.AuthError(message, **kw)
    if answer.status == 404:
        return errors.NotFound(message, **kw)
    return errors.HTTPError(message, **kw)


def _problem_body(problem, fmt, compress):
    """(body, media type, length) for an upload: an open file for a path, bytes otherwise."""
    if isinstance(problem, os.PathLike):
        media_type = formats.content_type(fmt) if fmt else formats.content_type_for_file(problem)
        if compress and not formats.compressed(media_type):
            with open(problem, "rb") as f:
                return _gzip(f.read(), media_type)
        f = open(problem, "rb")
        return f, media_type, os.fstat(f.fileno()).st_size
    if isinstance(problem, str):
        problem = problem.encode("utf-8")
    if not isinstance(problem, (bytes, bytearray, memoryview)):
        raise TypeError("problem must be a path object (pathlib.Path), bytes, str or a Job, "
                        f"not {type(problem).__name__}")
    if not fmt:
        raise ValueError("format is needed for a problem given as its contents (format=\"mps\", "
                         "\"lp\", ...); to send a file, pass it as a pathlib.Path")
    media_type = formats.content_type(fmt)
    if compress and not formats.compressed(media_type):
        return _gzip(bytes(problem), media_type)
    return bytes(problem), media_type, len(problem)


def _gzip(data, media_type):
    packed = gzip.compress(data)
    return packed, media_type + "+gzip", len(packed)
