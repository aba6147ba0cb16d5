"""Python client of the Orvane optimization server.

    import orvane
    client = orvane.Client("http://localhost:30080", token="...")
    sol = client.solve(pathlib.Path("afiro.mps"))
    print(sol.status, sol.objective, sol.values["X01"])

The PuLP adapter is ``orvane.pulp.ORVANE`` (imported on its own, so that this package needs no
PuLP).
"""

from .client import Client, Job, LogPart
from .errors import (AuthError, HTTPError, JobFailed, NotFound, OrvaneError, ServerBusy,
                     SolveError, TransportError, WaitTimeout)
from .formats import content_type, content_type_for_file
from .solution import Solution

__all__ = [
    "AuthError", "Client", "HTTPError", "Job", "JobFailed", "LogPart", "NotFound", "OrvaneError",
    "ServerBusy", "Solution", "SolveError", "TransportError", "WaitTimeout", "content_type",
    "content_type_for_file",
]
