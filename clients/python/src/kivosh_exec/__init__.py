"""Client of the kivosh-exec service: run a program, stream its output, fetch its artefacts.

>>> from kivosh_exec import Client
>>> client = Client("http://127.0.0.1:8888", key=None)
>>> result = client.run("print(6 * 7)", "python")
>>> result.stdout, result.exit_code
('42\\n', 0)

:meth:`Client.exec` yields the events of a run as they arrive, :meth:`Client.run` collects
them, :meth:`Client.files` lists the workspace and :meth:`Client.download` saves a file after
checking its size and SHA-256 digest. :class:`AsyncClient` offers the same calls to asyncio
code. ``kivosh-exec-client`` (or ``python3 -m kivosh_exec``) is the command line.
"""

from ._aio import AsyncClient, AsyncExecStream
from ._client import KEY_HEADER, Client, ExecStream
from ._common import USER_AGENT, VERSION
from ._sse import EventStreamParser
from ._types import (APIError, Artefact, BuildInfo, ClientTimeoutError, ErrorEvent, ExecEvent, ExecResult,
                     FileInfo, Health, IntegrityError, KivoshExecError, NotListedError, ProtocolError,
                     RunCancelledError, RunError, RunResult, Stderr, Stdout, TransportError)

# Released together with the service: the same version as its API document.
__version__ = VERSION

__all__ = [
    "APIError", "Artefact", "AsyncClient", "AsyncExecStream", "BuildInfo", "Client", "ClientTimeoutError",
    "ErrorEvent", "EventStreamParser", "ExecEvent", "ExecResult", "ExecStream", "FileInfo", "Health",
    "IntegrityError", "KEY_HEADER", "KivoshExecError", "NotListedError", "ProtocolError", "RunCancelledError",
    "RunError", "RunResult", "Stderr", "Stdout", "TransportError", "USER_AGENT", "__version__",
]
