"""The exceptions of the Orvane client: everything it raises for a failed call is an OrvaneError."""


class OrvaneError(Exception):
    """A call to the server failed.

    status: the HTTP status, or None when no answer came.
    response, termination: the server's response and termination codes (``ZVX_RES_...``), when
        it sent them.
    job_token: the job the failure is about, when the server named one.
    message: what went wrong (the server's own text when it sent one).
    """

    def __init__(self, message, status=None, response=None, termination=None, job_token=None):
        super().__init__(message)
        self.message = message
        self.status = status
        self.response = response
        self.termination = termination
        self.job_token = job_token


class TransportError(OrvaneError):
    """The server could not be reached, or the connection broke before a whole answer came."""


class HTTPError(OrvaneError):
    """The server refused the request (its answer has a status but no body)."""


class AuthError(HTTPError):
    """401 or 403: credentials missing or refused, or a right missing."""


class NotFound(HTTPError):
    """404: no such job, or one that belongs to someone else."""


class ServerBusy(HTTPError):
    """503: the queue is full or the server is stopping.

    The uploaded problem is kept as a job (job_token) when the server says so: solve it later
    instead of uploading it again. retry_after: the seconds the server asks to wait, or None.
    """

    def __init__(self, message, retry_after=None, **kw):
        super().__init__(message, **kw)
        self.retry_after = retry_after


class SolveError(OrvaneError):
    """The job ended without a solution: the solver refused the problem or gave up. The message
    is the solver's (a syntax error in the problem, say), the response code says which case."""


class JobFailed(SolveError):
    """The job failed on the server's side (the solver process died, the server stopped, a
    hard time limit): HTTP 500 with one of the server's response codes."""


class WaitTimeout(OrvaneError, TimeoutError):
    """wait() gave up before the job finished; the job goes on."""
