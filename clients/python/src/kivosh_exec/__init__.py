"""Client of the kivosh-exec service: run a program, stream its output, fetch its artefacts.

>>> from kivosh_exec import Client
>>> client = Client("http://127.0.0.1:8888", key=None)
>>> result = client.run("print(6 * 7)", "python")
>>> result.stdout, result.exit_code
('42\\n', 0)

:meth:`Client.exec` yields the events of a run as they arrive, :meth:`Client.run` collects
them, :meth:`Client.files` lists the workspace and :meth:`Client.download` saves a file after
checking its size and SHA-256 digest. ``python3 -m kivosh_exec`` is the command line.
"""

from ._client import KEY_HEADER, Client, ExecStream
from ._sse import EventStreamParser
from ._types import (APIError, Artefact, BuildInfo, ErrorEvent, ExecEvent, ExecResult, FileInfo,
                     Health, IntegrityError, KivoshExecError, ProtocolError, RunError, RunResult,
                     Stderr, Stdout, TransportError)

# Released together with the service: the same version as its API document.
__version__ = "0.1.0"

__all__ = [
    "APIError", "Artefact", "BuildInfo", "Client", "ErrorEvent", "EventStreamParser", "ExecEvent",
    "ExecResult", "ExecStream", "FileInfo", "Health", "IntegrityError", "KEY_HEADER",
    "KivoshExecError", "ProtocolError", "RunError", "RunResult", "Stderr", "Stdout",
    "TransportError", "__version__",
]
