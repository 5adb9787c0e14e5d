"""The client: one HTTP connection per call, standard library only."""

from __future__ import annotations

import hashlib
import http.client
import json
import os
import secrets
from collections.abc import Callable, Generator, Iterator
from datetime import datetime
from pathlib import Path
from types import TracebackType
from typing import Any
from urllib.parse import quote, urlsplit

from ._sse import EventStreamParser
from ._types import (APIError, Artefact, BuildInfo, ErrorEvent, ExecEvent, ExecResult, FileInfo,
                     Health, IntegrityError, ProtocolError, RunError, RunResult, Stderr, Stdout,
                     TransportError)

KEY_HEADER = "X-Kivosh-Exec-Key"
_READ_SIZE = 65536


class ExecStream(Iterator[ExecEvent]):
    """The events of one run, as they arrive; returned by :meth:`Client.exec`.

    Iterating sends the request (not creating the stream) and yields ``Stdout`` and
    ``Stderr`` events while the program runs, then its ``ExecResult`` or ``ErrorEvent``; the
    connection is closed after the final event. Closing the stream earlier (``close()``,
    leaving its ``with`` block, or breaking out of a ``for`` loop over ``client.exec(...)``)
    closes the connection, and the service then kills the program's process group.
    """

    def __init__(self, events: Generator[ExecEvent, None, None]):
        self._events = events

    def __iter__(self) -> ExecStream:
        return self

    def __next__(self) -> ExecEvent:
        return next(self._events)

    def close(self) -> None:
        """Ends the run if it is still going: the connection is closed."""
        self._events.close()

    def __enter__(self) -> ExecStream:
        return self

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 tb: TracebackType | None) -> None:
        self.close()


class Client:
    """A kivosh-exec service at ``url``, with the access key ``key`` if it requires one.

    Every call opens its own connection, so one client may be shared between threads. The
    service runs one program at a time: a further run waits, with no reply at all, until the
    running one has ended. No time limit is set on any socket, as a run's stream may be silent
    for as long as the program prints nothing.

    Raises, from every call: :class:`TransportError` when the service cannot be reached or the
    connection breaks off, :class:`APIError` when the service refuses the request (status and
    its message), :class:`ProtocolError` when the reply is not what the service sends.
    """

    def __init__(self, url: str = "http://localhost:8888", key: str | None = None) -> None:
        parts = urlsplit(url)
        if parts.scheme not in ("http", "https") or not parts.hostname:
            raise ValueError(f"not an http:// or https:// URL: {url!r}")
        self.url = url.rstrip("/")
        self._https = parts.scheme == "https"
        self._host = parts.hostname
        self._port = parts.port
        self._prefix = parts.path.rstrip("/")
        self._key = key or None

    def __repr__(self) -> str:
        return f"Client({self.url!r}{', key=...' if self._key else ''})"

    # -- runs

    def exec(self, code: str, language: str, timeout: int | None = None) -> ExecStream:
        """Runs ``code`` and yields its events as they arrive.

        ``language`` is ``python``, ``bash``, ``sh`` or ``javascript`` (also ``python3`` and
        ``node``), if the service found its interpreter. ``timeout`` is the run's time limit in
        whole seconds; ``None`` or 0 means the service's maximum, larger values are cut to it.

        Use it in a ``with`` block, or break out of a ``for`` loop over it, to end the run
        early. A request refused by the service raises :class:`APIError` at the first
        iteration.
        """
        body: dict[str, Any] = {"code": code, "language": language}
        if timeout is not None:
            if isinstance(timeout, bool) or not isinstance(timeout, int):
                raise TypeError(f"timeout must be whole seconds (an int), not {timeout!r}")
            body["timeoutSeconds"] = timeout
        return ExecStream(self._events(json.dumps(body).encode()))

    def run(self, code: str, language: str, timeout: int | None = None, *,
            on_event: Callable[[ExecEvent], None] | None = None) -> RunResult:
        """Runs ``code`` to its end and returns its output and result together.

        Arguments as for :meth:`exec`; ``on_event``, if given, sees every event as it arrives
        (to show output live). A non-zero exit or a time-out is a result, not an error: see
        ``exit_code`` and ``timed_out``. Raises :class:`RunError` when the run ends with an
        ``error`` event.
        """
        stdout, stderr, output = [], [], []
        with self.exec(code, language, timeout) as events:
            for event in events:
                if on_event is not None:
                    on_event(event)
                if isinstance(event, Stdout):
                    stdout.append(event.text)
                    output.append(event.text)
                elif isinstance(event, Stderr):
                    stderr.append(event.text)
                    output.append(event.text)
                elif isinstance(event, ExecResult):
                    return RunResult(event.exit_code, event.duration_ms, event.timed_out,
                                     event.truncated, event.artefacts, "".join(stdout),
                                     "".join(stderr), "".join(output))
                else:
                    raise RunError(event.message, "".join(output))
        # Not reached: the stream itself raises when it ends without a final event.
        raise ProtocolError("the event stream ended without a result")

    def _events(self, body: bytes) -> Generator[ExecEvent, None, None]:
        conn, resp = self._open("POST", "/exec", body)
        try:
            content_type = resp.getheader("Content-Type", "")
            if not content_type.startswith("text/event-stream"):
                raise ProtocolError(f"POST /exec answered {content_type!r}, not an event stream")
            parser = EventStreamParser()
            while True:
                try:
                    chunk = resp.read1(_READ_SIZE)
                except (OSError, http.client.HTTPException) as e:
                    raise TransportError(f"the event stream from {self.url} broke off: {e!r}") from e
                if not chunk:
                    raise ProtocolError("the event stream ended without a result or error event")
                for name, data in parser.feed(chunk):
                    event = _decode_event(name, data)
                    if event is None:
                        continue
                    yield event
                    if isinstance(event, (ExecResult, ErrorEvent)):
                        return
        finally:
            _close(conn, resp)

    # -- files

    def files(self) -> list[FileInfo]:
        """Lists the workspace's regular files, sorted by path, with sizes and digests.

        Answered while a program runs; every file is digested for the listing, so a large
        workspace takes a while.
        """
        try:
            return [FileInfo(f["path"], f["size"], datetime.fromisoformat(f["modTime"]), f["sha256"])
                    for f in self._get_json("/files")["files"]]
        except (KeyError, TypeError, ValueError) as e:
            raise ProtocolError(f"GET /files: unexpected listing: {e!r}") from e

    def download(self, file: str | Artefact | FileInfo, dest: str | os.PathLike[str]) -> Path:
        """Saves a workspace file to the path ``dest`` and checks its size and SHA-256 digest.

        ``file`` is an :class:`Artefact` of a run or a :class:`FileInfo` of the listing, whose
        size and digest are what the download must match; or a workspace path, looked up in a
        fresh listing first (:class:`APIError` with status 404 when it is not listed). Missing
        parent folders of ``dest`` are created. The content streams to a temporary file beside
        ``dest`` that replaces ``dest`` only once it matches; otherwise it is removed (``dest``
        is left as it was) and :class:`IntegrityError` says what differed. Returns ``dest``.
        """
        if isinstance(file, str):
            listed = next((f for f in self.files() if f.path == file), None)
            if listed is None:
                raise APIError(404, f"{file}: not in the workspace listing")
            file = listed
        dest = Path(dest)
        dest.parent.mkdir(parents=True, exist_ok=True)
        conn, resp = self._open("GET", "/files/" + quote(file.path, safe="/"))
        part = dest.with_name(f".{dest.name}.{secrets.token_hex(4)}.part")
        try:
            digest, size = hashlib.sha256(), 0
            with open(part, "xb") as out:
                while True:
                    try:
                        chunk = resp.read(_READ_SIZE)
                    except (OSError, http.client.HTTPException) as e:
                        raise TransportError(f"the download of {file.path} broke off: {e!r}") from e
                    if not chunk:
                        break
                    size += len(chunk)
                    if size > file.size:  # no use filling the disk with the wrong file
                        raise IntegrityError(file.path, file.size, size, file.sha256, None)
                    digest.update(chunk)
                    out.write(chunk)
            if size != file.size or digest.hexdigest() != file.sha256:
                raise IntegrityError(file.path, file.size, size, file.sha256, digest.hexdigest())
            os.replace(part, dest)
        except BaseException:
            part.unlink(missing_ok=True)
            raise
        finally:
            _close(conn, resp)
        return dest

    # -- the service

    def health(self) -> Health:
        """The health probe (needs no key): the languages whose interpreters were found."""
        h = self._get_json("/healthz")
        try:
            return Health(h["status"], tuple(h["languages"]))
        except (KeyError, TypeError) as e:
            raise ProtocolError(f"GET /healthz: unexpected reply: {h!r}") from e

    def version(self) -> BuildInfo:
        """The service's build information (needs no key)."""
        v = self._get_json("/version")
        try:
            return BuildInfo(v["component"], v["version"], v["platform"], v["goVersion"],
                             v.get("commit"), v.get("buildDate"), tuple(v.get("tags", ())))
        except (KeyError, TypeError) as e:
            raise ProtocolError(f"GET /version: unexpected reply: {v!r}") from e

    # -- HTTP

    def _connection(self) -> http.client.HTTPConnection:
        if self._https:
            return http.client.HTTPSConnection(self._host, self._port)
        return http.client.HTTPConnection(self._host, self._port)

    def _open(self, method: str, path: str, body: bytes | None = None
              ) -> tuple[http.client.HTTPConnection, http.client.HTTPResponse]:
        """Sends a request; returns the open connection and its 200 reply, or raises."""
        headers = {KEY_HEADER: self._key} if self._key else {}
        if body is not None:
            headers["Content-Type"] = "application/json"
        conn = self._connection()
        try:
            conn.request(method, self._prefix + path, body=body, headers=headers)
            resp = conn.getresponse()
        except (OSError, http.client.HTTPException) as e:
            conn.close()
            raise TransportError(f"cannot reach {self.url}: {e!r}") from e
        if resp.status == 200:
            return conn, resp
        try:
            raw = resp.read()
        except (OSError, http.client.HTTPException):
            raw = b""
        finally:
            _close(conn, resp)
        text = raw.decode("utf-8", "replace").strip()
        details: Any = None
        try:
            details = json.loads(raw)
        except ValueError:
            pass
        if isinstance(details, dict) and isinstance(details.get("error"), str):
            raise APIError(resp.status, details["error"], text, details)
        raise APIError(resp.status, text or resp.reason, text)

    def _get_json(self, path: str) -> Any:
        conn, resp = self._open("GET", path)
        try:
            raw = resp.read()
        except (OSError, http.client.HTTPException) as e:
            raise TransportError(f"the reply to GET {path} broke off: {e!r}") from e
        finally:
            _close(conn, resp)
        try:
            return json.loads(raw)
        except ValueError as e:
            raise ProtocolError(f"GET {path}: the reply is not JSON: {raw[:200]!r}") from e


def _close(conn: http.client.HTTPConnection, resp: http.client.HTTPResponse) -> None:
    # Closing the socket at once, not when the response is garbage-collected, is what tells
    # the service that a run's stream was abandoned: it then kills the program.
    resp.close()
    conn.close()


def _decode_event(name: str, data: str) -> ExecEvent | None:
    """The typed event of one frame; None for an event name this client does not know."""
    if name not in ("stdout", "stderr", "result", "error"):
        return None
    try:
        payload = json.loads(data)
        if name == "stdout":
            return Stdout(payload["text"])
        if name == "stderr":
            return Stderr(payload["text"])
        if name == "error":
            return ErrorEvent(payload["message"])
        return ExecResult(payload["exitCode"], payload["durationMs"], payload["timedOut"],
                          payload["truncated"],
                          tuple(Artefact(a["path"], a["size"], a["sha256"]) for a in payload["artefacts"]))
    except (KeyError, TypeError, ValueError) as e:
        raise ProtocolError(f"a {name} event that does not decode: {data[:200]!r}") from e
