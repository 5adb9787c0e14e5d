"""The records the service sends, as typed values, and the errors the client raises."""

from __future__ import annotations

from dataclasses import dataclass, field
from datetime import datetime
from typing import Any, TypeAlias


@dataclass(frozen=True, slots=True)
class Artefact:
    """A workspace file that a run created or changed."""

    path: str
    """Workspace-relative path, elements joined by ``/``."""
    size: int
    """Size in bytes when the run ended."""
    sha256: str
    """SHA-256 digest of the content when the run ended, 64 lower-case hex digits."""


@dataclass(frozen=True, slots=True)
class FileInfo:
    """One regular file of the workspace listing."""

    path: str
    """Workspace-relative path, elements joined by ``/``."""
    size: int
    """Size in bytes."""
    mod_time: datetime
    """Last modification, in UTC (the service's nanoseconds cut to microseconds)."""
    sha256: str
    """SHA-256 digest of the content, 64 lower-case hex digits."""


@dataclass(frozen=True, slots=True)
class Stdout:
    """A chunk of the program's standard output, as it arrived (not line-aligned).

    Bytes that are not valid UTF-8, and a character split between two chunks, arrive as
    U+FFFD replacement characters.
    """

    text: str


@dataclass(frozen=True, slots=True)
class Stderr:
    """A chunk of the program's standard error, as it arrived (not line-aligned).

    Bytes that are not valid UTF-8, and a character split between two chunks, arrive as
    U+FFFD replacement characters.
    """

    text: str


@dataclass(frozen=True, slots=True)
class ExecResult:
    """The final event of a completed run (also after a non-zero exit, a signal or a time-out)."""

    exit_code: int
    """The exit status, 0 to 255; -1 when the program was ended by a signal (time-out included)."""
    duration_ms: int
    """Run time of the interpreter in whole milliseconds."""
    timed_out: bool
    """The run's time limit had passed when the program ended: it was killed."""
    truncated: bool
    """Output beyond the service's output budget was dropped."""
    artefacts: tuple[Artefact, ...]
    """Files the run created or changed, sorted by path (deleted files are not reported)."""


@dataclass(frozen=True, slots=True)
class ErrorEvent:
    """The final event of a run that failed as a run: the interpreter could not be started,
    the workspace could not be read, or output stayed open after the program had exited."""

    message: str


ExecEvent: TypeAlias = Stdout | Stderr | ExecResult | ErrorEvent
"""One event of a run, in the order the service sent it: ``Stdout`` and ``Stderr`` chunks,
then exactly one ``ExecResult`` or ``ErrorEvent``."""


@dataclass(frozen=True, slots=True)
class RunResult(ExecResult):
    """A completed run with its whole output, collected by :meth:`Client.run`."""

    stdout: str = ""
    """All standard output chunks joined."""
    stderr: str = ""
    """All standard error chunks joined."""
    output: str = ""
    """Both streams interleaved in the order their chunks arrived, as a terminal would show them."""


@dataclass(frozen=True, slots=True)
class Health:
    """The health probe's reply."""

    status: str
    """Always ``ok`` while the service answers."""
    languages: tuple[str, ...]
    """Languages whose interpreters were found at start-up, sorted (``bash``, ``javascript``,
    ``python``, ``sh``)."""


@dataclass(frozen=True, slots=True)
class BuildInfo:
    """The service's build information."""

    component: str
    version: str
    """The release version, ``dev`` when the build gave none."""
    platform: str
    """``os/arch``, for instance ``linux/amd64``."""
    toolchain: str
    """The compiler that built the service."""
    commit: str | None = None
    build_date: str | None = None
    tags: tuple[str, ...] = field(default=())


class KivoshExecError(Exception):
    """Base class of every error this client raises."""


class TransportError(KivoshExecError):
    """The service could not be reached, or the connection broke off; the cause is chained."""


class APIError(KivoshExecError):
    """The service refused the request.

    ``status`` is the HTTP status, ``message`` the service's own ``error`` text (or the body
    when it is not JSON), ``body`` the reply's body as text and ``details`` its decoded JSON
    (for instance the available ``languages`` of an unsupported-language reply).
    """

    def __init__(self, status: int, message: str, body: str = "", details: dict[str, Any] | None = None):
        super().__init__(f"HTTP {status}: {message}")
        self.status = status
        self.message = message
        self.body = body
        self.details = details or {}


class RunError(KivoshExecError):
    """The run ended with an ``error`` event instead of a result.

    ``output`` holds what the program printed before (both streams, interleaved).
    """

    def __init__(self, message: str, output: str = ""):
        super().__init__(message)
        self.message = message
        self.output = output


class ProtocolError(KivoshExecError):
    """The reply was not what the service sends: an event stream that ends without its final
    event, or a payload that does not decode."""


class IntegrityError(KivoshExecError):
    """A downloaded file's size or SHA-256 digest differs from what the listing or the run's
    artefact said; nothing was left at the destination."""

    def __init__(self, path: str, expected_size: int, size: int, expected_sha256: str, sha256: str | None):
        if size != expected_size:
            what = f"{size} bytes or more, expected {expected_size}" if sha256 is None \
                else f"{size} bytes, expected {expected_size}"
        else:
            what = f"sha256 {sha256}, expected {expected_sha256}"
        super().__init__(f"{path}: {what}")
        self.path = path
        self.expected_size = expected_size
        self.size = size
        self.expected_sha256 = expected_sha256
        self.sha256 = sha256


class ClientTimeoutError(TransportError, TimeoutError):
    """The client gave up waiting: for a connection or a reply within the client's time-out,
    or for a run's turn within its ``wait_timeout``. Also a built-in ``TimeoutError``.

    A run given up while it waited for its turn is not withdrawn: the service starts it when
    its turn comes and kills it at once, so it may have had an effect.
    """


class RunCancelledError(KivoshExecError):
    """The run was cancelled by :meth:`ExecStream.cancel` (or the asyncio stream's) while the
    call was still reading it: the connection was shut down, and the service kills the
    program."""


class NotListedError(KivoshExecError, LookupError):
    """A download by workspace path found no such file in the workspace listing (nothing was
    requested from the file itself)."""

    def __init__(self, path: str):
        super().__init__(f"{path}: not in the workspace listing")
        self.path = path
