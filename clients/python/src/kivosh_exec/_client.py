"""The blocking client: one HTTP connection per call, standard library only."""

from __future__ import annotations

import hashlib
import http.client
import os
import secrets
import socket
import threading
import time
import warnings
from collections.abc import Callable, Generator, Iterator, Mapping
from pathlib import Path
from types import TracebackType
from typing import Any, BinaryIO

from ._common import (ClientBase, GIVEN_UP, KEY_HEADER, READ_SIZE, WAIT_NOTE,
                      api_error, backoff, decode_event, decode_health, decode_listing, decode_version,
                      exec_body, file_path, logger, parse_json)
from ._sse import EventStreamParser
from ._types import (Artefact, BuildInfo, ClientTimeoutError, ErrorEvent, ExecEvent, ExecResult, FileInfo,
                     Health, IntegrityError, NotListedError, ProtocolError, RunCancelledError, RunError,
                     RunResult, Stderr, Stdout, TransportError)

__all__ = ["KEY_HEADER", "Client", "ExecStream"]

# Marks a keyword that was not given (None is a value of its own there).
_UNSET: Any = object()


class _RunState:
    """What :meth:`ExecStream.cancel` shares with the thread reading the stream. Kept apart
    from the stream, so that the generator does not hold the stream: a stream dropped by
    ``break`` is then freed, and its connection closed, at once."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.sock: socket.socket | None = None
        self.cancelled = False

    def attach(self, sock: socket.socket | None) -> None:
        """Records the connection's socket for cancel(); raises if the run was already cancelled."""
        with self.lock:
            if self.cancelled:
                raise RunCancelledError("the run was cancelled")
            self.sock = sock

    def detach(self) -> None:
        with self.lock:
            self.sock = None

    def cancel(self) -> None:
        with self.lock:
            self.cancelled = True
            sock = self.sock
        if sock is not None:
            logger.info("POST /exec cancelled: shutting the connection down")
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass  # already closed: nothing left to end


class ExecStream(Iterator[ExecEvent]):
    """The events of one run, as they arrive; returned by :meth:`Client.exec`.

    Iterating sends the request (not creating the stream) and yields ``Stdout`` and
    ``Stderr`` events while the program runs, then its ``ExecResult`` or ``ErrorEvent``; the
    connection is closed after the final event. Closing the stream earlier (``close()``,
    leaving its ``with`` block, or breaking out of a ``for`` loop over ``client.exec(...)``)
    closes the connection, and the service then kills the program's process group.

    :meth:`cancel` does the same from any thread, also while another thread is blocked reading
    the stream: that thread's iteration then raises :class:`RunCancelledError`.
    """

    def __init__(self, start: Callable[[_RunState], Generator[ExecEvent, None, None]]):
        self._state = _RunState()
        self._events = start(self._state)

    def __iter__(self) -> ExecStream:
        return self

    def __next__(self) -> ExecEvent:
        return next(self._events)

    @property
    def cancelled(self) -> bool:
        return self._state.cancelled

    def cancel(self) -> None:
        """Ends the run from any thread: shuts the connection down at once (a run not yet
        sent is never sent). Does nothing once the stream has ended."""
        self._state.cancel()

    def close(self) -> None:
        """Ends the run if it is still going: the connection is closed. From a thread other than
        the one reading the stream, this is :meth:`cancel`."""
        try:
            self._events.close()
        except ValueError:  # the generator is running in another thread
            self.cancel()

    def __enter__(self) -> ExecStream:
        return self

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 tb: TracebackType | None) -> None:
        self.close()


class Client(ClientBase):
    """A kivosh-exec service at ``url``, with the access key ``key`` if it requires one.

    ``url`` defaults to ``$KIVOSH_EXEC_URL``, else ``http://localhost:8888``; ``key`` to
    ``$KIVOSH_EXEC_KEY`` (pass ``""`` to send none). Every call opens its own connection, so
    one client may be shared between threads.

    ``timeout`` (seconds, default 30; None: none) bounds connecting, and every wait for data
    of :meth:`health`, :meth:`version`, :meth:`files` and :meth:`download` (each wait, not the
    whole call: a large download may take longer). A run's stream is read without a time-out,
    as a program may print nothing for as long as it runs; the wait for a run's turn is
    bounded only by the call's ``wait_timeout``. Each call may give its own ``timeout``.

    A refused connection (a service still starting) is retried ``max_retries`` times with
    jittered backoff, for every call: nothing was sent. Nothing else is retried, and a
    ``POST /exec`` whose bytes may have reached the service is never re-sent.

    ``headers`` are sent with every request (and a call's own ``headers`` after them), for
    gateways that route or authenticate; ``ssl_context`` verifies an https service (for an
    internal CA). Requests carry a ``User-Agent`` with this library's version.

    Raises, from every call: :class:`TransportError` when the service cannot be reached or the
    connection breaks off (:class:`ClientTimeoutError` when a time-out ran out),
    :class:`APIError` when the service refuses the request (status and its message),
    :class:`ProtocolError` when the reply is not what the service sends.
    """

    # -- runs

    def exec(self, code: str, language: str, timeout_seconds: int | None = None, *,
             wait_timeout: float | None = None, headers: Mapping[str, str] | None = None,
             timeout: int | None = _UNSET) -> ExecStream:
        """Runs ``code`` and yields its events as they arrive.

        ``language`` is ``python``, ``bash``, ``sh`` or ``javascript`` (also ``python3`` and
        ``node``), if the service found its interpreter. ``timeout_seconds`` is the run's time
        limit in whole seconds; ``None`` or 0 means the service's maximum, larger values are cut
        to it. ``wait_timeout`` gives up (:class:`ClientTimeoutError`) when the run's turn has
        not come within that many seconds; default: wait as long as it takes. A run given up
        while it waits is not withdrawn: the service starts it when its turn comes and kills it
        at once, so never re-send one blindly. ``timeout=`` is the old name of
        ``timeout_seconds``, deprecated.

        Use it in a ``with`` block, or break out of a ``for`` loop over it, to end the run
        early; :meth:`ExecStream.cancel` ends it from another thread. A request refused by the
        service raises :class:`APIError` at the first iteration.
        """
        timeout_seconds = _run_limit(timeout_seconds, timeout)
        body = exec_body(code, language, timeout_seconds)
        return ExecStream(lambda state: self._events(state, body, wait_timeout, headers))

    def run(self, code: str, language: str, timeout_seconds: int | None = None, *,
            on_event: Callable[[ExecEvent], None] | None = None, wait_timeout: float | None = None,
            headers: Mapping[str, str] | None = None, timeout: int | None = _UNSET) -> RunResult:
        """Runs ``code`` to its end and returns its output and result together.

        Arguments as for :meth:`exec`; ``on_event``, if given, sees every event as it arrives
        (to show output live). A non-zero exit or a time-out is a result, not an error: see
        ``exit_code`` and ``timed_out``. Raises :class:`RunError` when the run ends with an
        ``error`` event.
        """
        timeout_seconds = _run_limit(timeout_seconds, timeout)
        with self.exec(code, language, timeout_seconds, wait_timeout=wait_timeout, headers=headers) as events:
            return collect(events, on_event)

    def _events(self, state: _RunState, body: bytes, wait_timeout: float | None,
                headers: Mapping[str, str] | None) -> Generator[ExecEvent, None, None]:
        state.attach(None)  # a run cancelled before it started is never sent
        conn = self._connect("POST", "/exec", self._s.timeout)
        sock = conn.sock
        resp: http.client.HTTPResponse | None = None
        streaming = finished = False
        try:
            state.attach(sock)
            sock.settimeout(wait_timeout)
            try:
                conn.request("POST", self._s.prefix + "/exec", body=body,
                             headers=self._s.request_headers(headers, True))
                logger.debug("POST /exec sent (%d bytes); waiting for the run's turn", len(body))
                resp = conn.getresponse()
            except TimeoutError as e:
                logger.info(GIVEN_UP)
                raise ClientTimeoutError(
                    f"POST /exec: no turn within {wait_timeout} s ({WAIT_NOTE})") from e
            except (OSError, http.client.HTTPException) as e:
                if state.cancelled:
                    logger.info(GIVEN_UP)
                    raise RunCancelledError("the run was cancelled while it waited for its turn") from e
                raise TransportError(f"POST /exec to {self.url} broke off: {e!r}") from e
            sock.settimeout(None)  # a program may be silent for as long as it runs
            _check_status(resp)
            content_type = resp.getheader("Content-Type", "")
            if not content_type.startswith("text/event-stream"):
                raise ProtocolError(f"POST /exec answered {content_type!r}, not an event stream")
            parser = EventStreamParser()
            first = streaming = True
            while True:
                try:
                    chunk = resp.read1(READ_SIZE)
                except (OSError, http.client.HTTPException) as e:
                    if state.cancelled:
                        raise RunCancelledError("the run was cancelled") from e
                    raise TransportError(f"the event stream from {self.url} broke off: {e!r}") from e
                if not chunk:
                    if state.cancelled:
                        raise RunCancelledError("the run was cancelled")
                    raise ProtocolError("the event stream ended without a result or error event")
                for name, data in parser.feed(chunk):
                    event = decode_event(name, data)
                    if event is None:
                        continue
                    if first:
                        logger.debug("POST /exec: first event (%s)", type(event).__name__)
                        first = False
                    finished = isinstance(event, (ExecResult, ErrorEvent))
                    yield event
                    if finished:
                        return
        finally:
            if streaming and not finished:
                logger.info("POST /exec closed before its final event: the service ends the run")
            state.detach()
            _close(conn, resp)

    # -- files

    def files(self, *, timeout: float | None = _UNSET, headers: Mapping[str, str] | None = None) -> list[FileInfo]:
        """Lists the workspace's regular files, sorted by path, with sizes and digests.

        Answered while a program runs; every file is digested for the listing, so a large
        workspace takes a while (give a larger ``timeout`` for it).
        """
        return decode_listing(self._get_json("/files", timeout, headers))

    def download(self, file: str | Artefact | FileInfo, dest: str | os.PathLike[str], *,
                 timeout: float | None = _UNSET, headers: Mapping[str, str] | None = None) -> Path:
        """Saves a workspace file to the path ``dest`` and checks its size and SHA-256 digest.

        ``file`` is an :class:`Artefact` of a run or a :class:`FileInfo` of the listing, whose
        size and digest are what the download must match; or a workspace path, looked up in a
        fresh listing first (:class:`NotListedError` when it is not listed). Missing parent
        folders of ``dest`` are created. The content streams to a temporary file beside
        ``dest`` that replaces ``dest`` only once it matches; otherwise it is removed (``dest``
        is left as it was) and :class:`IntegrityError` says what differed. Returns ``dest``.
        """
        file = self._expected(file, timeout, headers)
        dest = Path(dest)
        dest.parent.mkdir(parents=True, exist_ok=True)
        part = dest.with_name(f".{dest.name}.{secrets.token_hex(4)}.part")
        try:
            with open(part, "xb") as out:
                self._fetch(file, out, timeout, headers)
            os.replace(part, dest)
        except BaseException:
            part.unlink(missing_ok=True)
            raise
        return dest

    def download_bytes(self, file: str | Artefact | FileInfo, *, timeout: float | None = _UNSET,
                       headers: Mapping[str, str] | None = None) -> bytes:
        """A workspace file's content, checked as :meth:`download` checks it."""
        file = self._expected(file, timeout, headers)
        chunks: list[bytes] = []

        class _Sink:
            def write(self, chunk: bytes) -> int:
                chunks.append(chunk)
                return len(chunk)

        self._fetch(file, _Sink(), timeout, headers)  # type: ignore[arg-type]
        return b"".join(chunks)

    def _expected(self, file: str | Artefact | FileInfo, timeout: float | None,
                  headers: Mapping[str, str] | None) -> Artefact | FileInfo:
        if not isinstance(file, str):
            return file
        listed = next((f for f in self.files(timeout=timeout, headers=headers) if f.path == file), None)
        if listed is None:
            raise NotListedError(file)
        return listed

    def _fetch(self, file: Artefact | FileInfo, out: BinaryIO, timeout: float | None,
               headers: Mapping[str, str] | None) -> None:
        path = file_path(file.path)
        conn, resp = self._open("GET", path, timeout, headers)
        try:
            digest, size = hashlib.sha256(), 0
            while True:
                chunk = _read(resp, path, resp.read, READ_SIZE)
                if not chunk:
                    break
                size += len(chunk)
                if size > file.size:  # no use filling the disk with the wrong file
                    raise IntegrityError(file.path, file.size, size, file.sha256, None)
                digest.update(chunk)
                out.write(chunk)
            if size != file.size or digest.hexdigest() != file.sha256:
                raise IntegrityError(file.path, file.size, size, file.sha256, digest.hexdigest())
        finally:
            _close(conn, resp)

    # -- the service

    def health(self, *, timeout: float | None = _UNSET, headers: Mapping[str, str] | None = None) -> Health:
        """The health probe (needs no key): the languages whose interpreters were found."""
        return decode_health(self._get_json("/healthz", timeout, headers))

    def version(self, *, timeout: float | None = _UNSET, headers: Mapping[str, str] | None = None) -> BuildInfo:
        """The service's build information (needs no key)."""
        return decode_version(self._get_json("/version", timeout, headers))

    def wait_until_ready(self, timeout: float = 30.0, *, headers: Mapping[str, str] | None = None) -> Health:
        """Polls ``/healthz`` until the service answers, for at most ``timeout`` seconds; returns
        its health. Raises :class:`ClientTimeoutError` when it has not answered by then (with
        the last failure chained), and at once on a refusal (:class:`APIError`)."""
        deadline = time.monotonic() + timeout
        pause = 0.05
        while True:
            left = deadline - time.monotonic()
            try:
                return self._probe(max(left, 0.001), headers)
            except (TransportError, ProtocolError) as e:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise ClientTimeoutError(f"{self.url} not ready within {timeout} s: {e}") from e
                logger.debug("GET /healthz: not ready yet (%s)", e)
                time.sleep(min(pause, left))
                pause = min(pause * 2, 0.5)

    def _probe(self, timeout: float, headers: Mapping[str, str] | None) -> Health:
        conn, resp = self._open("GET", "/healthz", min(timeout, self._s.timeout or timeout), headers, retries=0)
        try:
            return decode_health(parse_json("/healthz", _read(resp, "/healthz", resp.read)))
        finally:
            _close(conn, resp)

    # -- HTTP

    def _connect(self, method: str, path: str, timeout: float | None,
                 retries: int | None = None) -> http.client.HTTPConnection:
        """An open connection; a refused one is retried after a pause (nothing was sent)."""
        retries = self._s.max_retries if retries is None else retries
        attempt = 0
        while True:
            if self._s.https:
                conn: http.client.HTTPConnection = http.client.HTTPSConnection(
                    self._s.host, self._s.port, timeout=timeout, context=self._s.ssl_context)
            else:
                conn = http.client.HTTPConnection(self._s.host, self._s.port, timeout=timeout)
            try:
                conn.connect()
                return conn
            except ConnectionRefusedError as e:
                conn.close()
                attempt += 1
                if attempt > retries:
                    raise TransportError(f"cannot reach {self.url}: {e!r}") from e
                pause = backoff(attempt)
                logger.info("%s %s: connection refused, retry %d of %d in %.2f s",
                            method, path, attempt, retries, pause)
                time.sleep(pause)
            except TimeoutError as e:
                conn.close()
                raise ClientTimeoutError(f"cannot reach {self.url}: no connection within {timeout} s") from e
            except (OSError, http.client.HTTPException) as e:
                conn.close()
                raise TransportError(f"cannot reach {self.url}: {e!r}") from e

    def _open(self, method: str, path: str, timeout: float | None, headers: Mapping[str, str] | None,
              retries: int | None = None) -> tuple[http.client.HTTPConnection, http.client.HTTPResponse]:
        """Sends a bodiless request; returns the open connection and its 200 reply, or raises."""
        if timeout is _UNSET:
            timeout = self._s.timeout
        conn = self._connect(method, path, timeout, retries)
        try:
            conn.request(method, self._s.prefix + path, headers=self._s.request_headers(headers, False))
            logger.debug("%s %s sent", method, path)
            resp = conn.getresponse()
        except TimeoutError as e:
            conn.close()
            raise ClientTimeoutError(f"{method} {path}: no reply from {self.url} within {timeout} s") from e
        except (OSError, http.client.HTTPException) as e:
            conn.close()
            raise TransportError(f"{method} {path} to {self.url} broke off: {e!r}") from e
        try:
            _check_status(resp)
        except BaseException:
            _close(conn, resp)
            raise
        return conn, resp

    def _get_json(self, path: str, timeout: float | None, headers: Mapping[str, str] | None) -> Any:
        conn, resp = self._open("GET", path, timeout, headers)
        try:
            raw = _read(resp, path, resp.read)
        finally:
            _close(conn, resp)
        return parse_json(path, raw)


def collect(events: Iterator[ExecEvent], on_event: Callable[[ExecEvent], None] | None) -> RunResult:
    """A run's events gathered into its result."""
    stdout: list[str] = []
    stderr: list[str] = []
    output: list[str] = []
    for event in events:
        if on_event is not None:
            on_event(event)
        result = _gather(event, stdout, stderr, output)
        if result is not None:
            return result
    # Not reached: the stream itself raises when it ends without a final event.
    raise ProtocolError("the event stream ended without a result")


def _gather(event: ExecEvent, stdout: list[str], stderr: list[str], output: list[str]) -> RunResult | None:
    if isinstance(event, Stdout):
        stdout.append(event.text)
        output.append(event.text)
    elif isinstance(event, Stderr):
        stderr.append(event.text)
        output.append(event.text)
    elif isinstance(event, ExecResult):
        return RunResult(event.exit_code, event.duration_ms, event.timed_out, event.truncated,
                         event.artefacts, "".join(stdout), "".join(stderr), "".join(output))
    else:
        raise RunError(event.message, "".join(output))
    return None


def _run_limit(timeout_seconds: int | None, timeout: Any) -> int | None:
    """``timeout_seconds``, or the deprecated ``timeout=`` keyword of earlier releases."""
    if timeout is _UNSET:
        return timeout_seconds
    warnings.warn("timeout= is the run's time limit under its old name: pass timeout_seconds= "
                  "(a client time-out is the Client's timeout=, the wait for a turn wait_timeout=)",
                  DeprecationWarning, stacklevel=3)
    if timeout_seconds is not None:
        raise TypeError("give timeout_seconds or the deprecated timeout, not both")
    return timeout


def _check_status(resp: http.client.HTTPResponse) -> None:
    if resp.status == 200:
        return
    try:
        raw = resp.read()
    except (OSError, http.client.HTTPException):
        raw = b""
    raise api_error(resp.status, resp.reason, raw)


def _read(resp: http.client.HTTPResponse, path: str, read: Callable[..., bytes], *args: int) -> bytes:
    try:
        return read(*args)
    except TimeoutError as e:
        raise ClientTimeoutError(f"the reply to GET {path} stalled past the client's time-out") from e
    except (OSError, http.client.HTTPException) as e:
        raise TransportError(f"the reply to GET {path} broke off: {e!r}") from e


def _close(conn: http.client.HTTPConnection, resp: http.client.HTTPResponse | None) -> None:
    # Closing the socket at once, not when the response is garbage-collected, is what tells
    # the service that a run's stream was abandoned: it then kills the program.
    if resp is not None:
        resp.close()
    conn.close()
