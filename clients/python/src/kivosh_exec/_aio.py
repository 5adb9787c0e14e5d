"""The asyncio client: the blocking client's surface on asyncio streams, one connection per call.

HTTP/1.1 is spoken here directly (the standard library has no asyncio HTTP client): one
request per connection, ``Connection: close``, a reply framed by chunks, a length or the end
of the connection.
"""

from __future__ import annotations

import asyncio
import hashlib
import os
import secrets
import ssl
import threading
import time
from collections import deque
from collections.abc import Callable, Mapping
from pathlib import Path
from types import TracebackType
from typing import Any

from ._client import _UNSET, _gather, _run_limit
from ._common import (ClientBase, GIVEN_UP, READ_SIZE, WAIT_NOTE, api_error,
                      backoff, decode_event, decode_health, decode_listing, decode_version, exec_body, file_path,
                      logger, parse_json)
from ._sse import EventStreamParser
from ._types import (Artefact, BuildInfo, ClientTimeoutError, ErrorEvent, ExecEvent, ExecResult, FileInfo,
                     Health, IntegrityError, NotListedError, ProtocolError, RunCancelledError, RunResult,
                     TransportError)

__all__ = ["AsyncClient", "AsyncExecStream"]

_MAX_HEAD = 64 * 1024


class _Connection:
    """One request's connection and the framing of its reply's body."""

    def __init__(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        self.reader = reader
        self.writer = writer
        self.status = 0
        self.reason = ""
        self.headers: dict[str, str] = {}
        self._left: int | None = None  # of a length-framed body
        self._chunked = False
        self._ended = False

    async def send(self, head: bytes, body: bytes | None) -> None:
        self.writer.write(head + (body or b""))
        await self.writer.drain()

    async def read_head(self) -> None:
        size = 0
        while True:
            line = await self.reader.readuntil(b"\n")
            size += len(line)
            if size > _MAX_HEAD:
                raise ProtocolError("the reply's header block is too large")
            line = line.rstrip(b"\r\n")
            if not self.status:
                parts = line.decode("latin-1").split(" ", 2)
                if len(parts) < 2 or not parts[0].startswith("HTTP/1.") or not parts[1].isdigit():
                    raise ProtocolError(f"not an HTTP/1.1 status line: {line[:100]!r}")
                self.status, self.reason = int(parts[1]), (parts[2] if len(parts) > 2 else "")
                continue
            if not line:
                if 100 <= self.status < 200:  # an interim reply: the real one follows
                    self.status, self.headers = 0, {}
                    continue
                break
            name, _, value = line.decode("latin-1").partition(":")
            name = name.strip().lower()
            value = value.strip()
            self.headers[name] = f"{self.headers[name]}, {value}" if name in self.headers else value
        self._chunked = "chunked" in self.headers.get("transfer-encoding", "").lower()
        if not self._chunked and "content-length" in self.headers:
            try:
                self._left = int(self.headers["content-length"])
            except ValueError as e:
                raise ProtocolError(f"a Content-Length that is not a number: {self.headers['content-length']!r}") from e

    async def read(self) -> bytes:
        """The body's next piece; b"" at its end. A body cut short raises IncompleteReadError."""
        if self._ended:
            return b""
        if self._chunked:
            line = await self.reader.readuntil(b"\n")
            try:
                size = int(line.split(b";", 1)[0].strip(), 16)
            except ValueError as e:
                raise ProtocolError(f"not a chunk size: {line[:100]!r}") from e
            if size == 0:
                while (await self.reader.readuntil(b"\n")).strip():
                    pass  # trailers
                self._ended = True
                return b""
            data = await self.reader.readexactly(size)
            await self.reader.readexactly(2)
            return data
        if self._left is not None:
            if self._left == 0:
                self._ended = True
                return b""
            data = await self.reader.read(min(READ_SIZE, self._left))
            if not data:
                raise asyncio.IncompleteReadError(b"", self._left)
            self._left -= len(data)
            return data
        data = await self.reader.read(READ_SIZE)
        if not data:
            self._ended = True
        return data

    async def read_all(self) -> bytes:
        parts = []
        while chunk := await self.read():
            parts.append(chunk)
        return b"".join(parts)

    def abort(self) -> None:
        """Closes the connection at once: for a run's stream this tells the service to end it."""
        try:
            self.writer.transport.abort()
        except RuntimeError:  # the loop is already closed: so is the socket
            pass


_BROKEN = (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError, ValueError)


class AsyncExecStream:
    """The events of one run, as they arrive; returned by :meth:`AsyncClient.exec`.

    ``async for`` sends the request and yields ``Stdout`` and ``Stderr`` events while the
    program runs, then its ``ExecResult`` or ``ErrorEvent``. Leaving the loop early (``break``,
    an exception), leaving ``async with``, ``aclose()``, or cancelling the task that reads it
    closes the connection, and the service then kills the program's process group.
    :meth:`cancel` does the same from any thread or task; the reader then gets
    :class:`RunCancelledError`.
    """

    def __init__(self, client: AsyncClient, body: bytes, wait_timeout: float | None,
                 headers: Mapping[str, str] | None) -> None:
        self._client = client
        self._body = body
        self._wait_timeout = wait_timeout
        self._headers = headers
        self._conn: _Connection | None = None
        self._loop: asyncio.AbstractEventLoop | None = None
        self._loop_thread = 0
        self._parser = EventStreamParser()
        self._ready: deque[ExecEvent] = deque()
        self._started = False
        self._done = False
        self._cancelled = False
        self._first_seen = False
        self._streaming = False

    def __aiter__(self) -> AsyncExecStream:
        return self

    async def __anext__(self) -> ExecEvent:
        if self._done:
            raise StopAsyncIteration
        try:
            if not self._started:
                self._started = True
                await self._start()
            while not self._ready:
                assert self._conn is not None
                try:
                    chunk = await self._conn.read()
                except _BROKEN as e:
                    if self._cancelled:
                        raise RunCancelledError("the run was cancelled") from e
                    raise TransportError(f"the event stream from {self._client.url} broke off: {e!r}") from e
                if not chunk:
                    if self._cancelled:
                        raise RunCancelledError("the run was cancelled")
                    raise ProtocolError("the event stream ended without a result or error event")
                for name, data in self._parser.feed(chunk):
                    event = decode_event(name, data)
                    if event is not None:
                        self._ready.append(event)
                if self._ready and not self._first_seen:
                    self._first_seen = True
                    logger.debug("POST /exec: first event (%s)", type(self._ready[0]).__name__)
            event = self._ready.popleft()
            if isinstance(event, (ExecResult, ErrorEvent)):
                self._end(early=False)
            return event
        except BaseException:
            self._end(early=True)
            raise

    async def _start(self) -> None:
        self._loop = asyncio.get_running_loop()
        self._loop_thread = threading.get_ident()
        if self._cancelled:
            raise RunCancelledError("the run was cancelled")  # never sent
        c = self._client
        head = c._head("POST", "/exec", self._headers, self._body)
        self._conn = await c._connect("POST", "/exec", c._s.timeout)
        if self._cancelled:
            raise RunCancelledError("the run was cancelled")
        try:
            async with asyncio.timeout(self._wait_timeout):
                await self._conn.send(head, self._body)
                logger.debug("POST /exec sent (%d bytes); waiting for the run's turn", len(self._body))
                await self._conn.read_head()
        except TimeoutError as e:
            logger.info(GIVEN_UP)
            raise ClientTimeoutError(f"POST /exec: no turn within {self._wait_timeout} s ({WAIT_NOTE})") from e
        except asyncio.CancelledError:
            logger.info(GIVEN_UP)
            raise
        except _BROKEN as e:
            if self._cancelled:
                raise RunCancelledError("the run was cancelled while it waited for its turn") from e
            raise TransportError(f"POST /exec to {c.url} broke off: {e!r}") from e
        await c._check_status(self._conn)
        content_type = self._conn.headers.get("content-type", "")
        if not content_type.startswith("text/event-stream"):
            raise ProtocolError(f"POST /exec answered {content_type!r}, not an event stream")
        self._streaming = True
        logger.debug("POST /exec: the run started")

    def _end(self, early: bool) -> None:
        if self._done:
            return
        self._done = True
        if early and self._streaming:
            logger.info("POST /exec closed before its final event: the service ends the run")
        if self._conn is not None:
            self._conn.abort()

    def cancel(self) -> None:
        """Ends the run from any thread or task: the connection is closed at once (a run not
        yet sent is never sent). Does nothing once the stream has ended."""
        self._cancelled = True
        conn, loop = self._conn, self._loop
        if conn is None or loop is None or self._done:
            return
        if threading.get_ident() == self._loop_thread:
            conn.abort()
        else:
            try:
                loop.call_soon_threadsafe(conn.abort)
            except RuntimeError:  # the loop is closed: so is the connection
                pass

    async def aclose(self) -> None:
        """Ends the run if it is still going: the connection is closed."""
        self._end(early=True)

    async def __aenter__(self) -> AsyncExecStream:
        return self

    async def __aexit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                        tb: TracebackType | None) -> None:
        self._end(early=True)

    def __del__(self) -> None:
        # A loop left by `break` drops the stream at once: close its connection then, rather
        # than when the event loop next collects abandoned generators.
        if not self._done and self._conn is not None:
            self._done = True
            if self._streaming:
                logger.info("POST /exec dropped before its final event: the service ends the run")
            self._conn.abort()


class AsyncClient(ClientBase):
    """The asyncio client: :class:`Client`'s calls as coroutines, with the same arguments,
    environment defaults, time-outs, retries and errors.

    Cancelling a task that is inside a call (``asyncio.wait_for``, ``asyncio.timeout``,
    ``task.cancel()``) closes that call's connection; for a run, the service then kills the
    program. A run cancelled while it waits for its turn still starts when the turn comes and
    is killed at once by the service.
    """

    # -- runs

    def exec(self, code: str, language: str, timeout_seconds: int | None = None, *,
             wait_timeout: float | None = None, headers: Mapping[str, str] | None = None,
             timeout: int | None = _UNSET) -> AsyncExecStream:
        """Runs ``code``; ``async for`` over the result yields its events as they arrive.
        Arguments as for :meth:`Client.exec`."""
        timeout_seconds = _run_limit(timeout_seconds, timeout)
        return AsyncExecStream(self, exec_body(code, language, timeout_seconds), wait_timeout, headers)

    async def run(self, code: str, language: str, timeout_seconds: int | None = None, *,
                  on_event: Callable[[ExecEvent], None] | None = None, wait_timeout: float | None = None,
                  headers: Mapping[str, str] | None = None, timeout: int | None = _UNSET) -> RunResult:
        """Runs ``code`` to its end and returns its output and result together; as
        :meth:`Client.run`."""
        timeout_seconds = _run_limit(timeout_seconds, timeout)
        stdout: list[str] = []
        stderr: list[str] = []
        output: list[str] = []
        async with self.exec(code, language, timeout_seconds, wait_timeout=wait_timeout, headers=headers) as events:
            async for event in events:
                if on_event is not None:
                    on_event(event)
                result = _gather(event, stdout, stderr, output)
                if result is not None:
                    return result
        raise ProtocolError("the event stream ended without a result")  # not reached

    # -- files

    async def files(self, *, timeout: float | None = _UNSET,
                    headers: Mapping[str, str] | None = None) -> list[FileInfo]:
        """Lists the workspace's regular files; as :meth:`Client.files`."""
        return decode_listing(await self._get_json("/files", timeout, headers))

    async def download(self, file: str | Artefact | FileInfo, dest: str | os.PathLike[str], *,
                       timeout: float | None = _UNSET, headers: Mapping[str, str] | None = None) -> Path:
        """Saves a workspace file to ``dest`` once its size and digest match; as
        :meth:`Client.download`."""
        file = await self._expected(file, timeout, headers)
        dest = Path(dest)
        dest.parent.mkdir(parents=True, exist_ok=True)
        part = dest.with_name(f".{dest.name}.{secrets.token_hex(4)}.part")
        try:
            with open(part, "xb") as out:
                await self._fetch(file, out.write, timeout, headers)
            os.replace(part, dest)
        except BaseException:
            part.unlink(missing_ok=True)
            raise
        return dest

    async def download_bytes(self, file: str | Artefact | FileInfo, *, timeout: float | None = _UNSET,
                             headers: Mapping[str, str] | None = None) -> bytes:
        """A workspace file's content, checked as :meth:`download` checks it."""
        file = await self._expected(file, timeout, headers)
        chunks: list[bytes] = []
        await self._fetch(file, chunks.append, timeout, headers)
        return b"".join(chunks)

    async def _expected(self, file: str | Artefact | FileInfo, timeout: float | None,
                        headers: Mapping[str, str] | None) -> Artefact | FileInfo:
        if not isinstance(file, str):
            return file
        listed = next((f for f in await self.files(timeout=timeout, headers=headers) if f.path == file), None)
        if listed is None:
            raise NotListedError(file)
        return listed

    async def _fetch(self, file: Artefact | FileInfo, write: Callable[[bytes], Any], timeout: float | None,
                     headers: Mapping[str, str] | None) -> None:
        path = file_path(file.path)
        if timeout is _UNSET:
            timeout = self._s.timeout
        conn = await self._request("GET", path, timeout, headers)
        try:
            digest, size = hashlib.sha256(), 0
            while chunk := await self._read(conn, path, timeout):
                size += len(chunk)
                if size > file.size:  # no use filling the disk with the wrong file
                    raise IntegrityError(file.path, file.size, size, file.sha256, None)
                digest.update(chunk)
                write(chunk)
            if size != file.size or digest.hexdigest() != file.sha256:
                raise IntegrityError(file.path, file.size, size, file.sha256, digest.hexdigest())
        finally:
            conn.abort()

    # -- the service

    async def health(self, *, timeout: float | None = _UNSET,
                     headers: Mapping[str, str] | None = None) -> Health:
        """The health probe (needs no key)."""
        return decode_health(await self._get_json("/healthz", timeout, headers))

    async def version(self, *, timeout: float | None = _UNSET,
                      headers: Mapping[str, str] | None = None) -> BuildInfo:
        """The service's build information (needs no key)."""
        return decode_version(await self._get_json("/version", timeout, headers))

    async def wait_until_ready(self, timeout: float = 30.0, *,
                               headers: Mapping[str, str] | None = None) -> Health:
        """Polls ``/healthz`` until the service answers; as :meth:`Client.wait_until_ready`."""
        deadline = time.monotonic() + timeout
        pause = 0.05
        while True:
            left = deadline - time.monotonic()
            each = max(left, 0.001) if self._s.timeout is None else max(min(left, self._s.timeout), 0.001)
            try:
                conn = await self._request("GET", "/healthz", each, headers, retries=0)
                try:
                    return decode_health(parse_json("/healthz", await self._read_all(conn, "/healthz", each)))
                finally:
                    conn.abort()
            except (TransportError, ProtocolError) as e:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise ClientTimeoutError(f"{self.url} not ready within {timeout} s: {e}") from e
                logger.debug("GET /healthz: not ready yet (%s)", e)
                await asyncio.sleep(min(pause, left))
                pause = min(pause * 2, 0.5)

    # -- HTTP

    def _head(self, method: str, path: str, headers: Mapping[str, str] | None, body: bytes | None) -> bytes:
        fields = {"Host": self._s.host_header(), **self._s.request_headers(headers, body is not None)}
        if body is not None:
            fields["Content-Length"] = str(len(body))
        fields["Connection"] = "close"
        lines = [f"{method} {self._s.prefix}{path} HTTP/1.1"] + [f"{k}: {v}" for k, v in fields.items()]
        for line in lines:
            if "\r" in line or "\n" in line:
                raise ValueError(f"a header with a line break: {line!r}")
        return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")

    async def _connect(self, method: str, path: str, timeout: float | None,
                       retries: int | None = None) -> _Connection:
        retries = self._s.max_retries if retries is None else retries
        attempt = 0
        while True:
            try:
                async with asyncio.timeout(timeout):
                    reader, writer = await asyncio.open_connection(
                        self._s.host, self._s.port, ssl=self._s.ssl_context if self._s.https else None,
                        server_hostname=self._s.host if self._s.https else None, limit=_MAX_HEAD)
                return _Connection(reader, writer)
            except ConnectionRefusedError as e:
                attempt += 1
                if attempt > retries:
                    raise TransportError(f"cannot reach {self.url}: {e!r}") from e
                pause = backoff(attempt)
                logger.info("%s %s: connection refused, retry %d of %d in %.2f s",
                            method, path, attempt, retries, pause)
                await asyncio.sleep(pause)
            except TimeoutError as e:
                raise ClientTimeoutError(f"cannot reach {self.url}: no connection within {timeout} s") from e
            except (OSError, ssl.SSLError) as e:
                raise TransportError(f"cannot reach {self.url}: {e!r}") from e

    async def _request(self, method: str, path: str, timeout: float | None, headers: Mapping[str, str] | None,
                       retries: int | None = None) -> _Connection:
        """Sends a bodiless request; returns the connection with its 200 reply's head read."""
        head = self._head(method, path, headers, None)
        conn = await self._connect(method, path, timeout, retries)
        try:
            try:
                async with asyncio.timeout(timeout):
                    await conn.send(head, None)
                    logger.debug("%s %s sent", method, path)
                    await conn.read_head()
            except TimeoutError as e:
                raise ClientTimeoutError(f"{method} {path}: no reply from {self.url} within {timeout} s") from e
            except _BROKEN as e:
                raise TransportError(f"{method} {path} to {self.url} broke off: {e!r}") from e
            await self._check_status(conn)
        except BaseException:
            conn.abort()
            raise
        return conn

    async def _check_status(self, conn: _Connection) -> None:
        if conn.status == 200:
            return
        try:
            async with asyncio.timeout(self._s.timeout):
                raw = await conn.read_all()
        except (*_BROKEN, TimeoutError, ProtocolError):
            raw = b""
        raise api_error(conn.status, conn.reason, raw)

    async def _read(self, conn: _Connection, path: str, timeout: float | None) -> bytes:
        try:
            async with asyncio.timeout(timeout):
                return await conn.read()
        except TimeoutError as e:
            raise ClientTimeoutError(f"the reply to GET {path} stalled past {timeout} s") from e
        except _BROKEN as e:
            raise TransportError(f"the reply to GET {path} broke off: {e!r}") from e

    async def _read_all(self, conn: _Connection, path: str, timeout: float | None) -> bytes:
        parts = []
        while chunk := await self._read(conn, path, timeout):
            parts.append(chunk)
        return b"".join(parts)

    async def _get_json(self, path: str, timeout: float | None, headers: Mapping[str, str] | None) -> Any:
        if timeout is _UNSET:
            timeout = self._s.timeout
        conn = await self._request("GET", path, timeout, headers)
        try:
            raw = await self._read_all(conn, path, timeout)
        finally:
            conn.abort()
        return parse_json(path, raw)
