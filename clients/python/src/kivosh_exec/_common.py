"""What the blocking and the asyncio client share: settings and their environment defaults,
request headers, retry pacing, the logger, and the decoding of replies and events."""

from __future__ import annotations

import json
import logging
import os
import platform
import random
import ssl
import sys
from collections.abc import Mapping
from datetime import datetime
from typing import Any
from urllib.parse import quote, urlsplit

from ._types import (APIError, Artefact, BuildInfo, ErrorEvent, ExecEvent, ExecResult, FileInfo,
                     Health, ProtocolError, Stderr, Stdout)

VERSION = "0.1.0"
KEY_HEADER = "X-Kivosh-Exec-Key"
DEFAULT_URL = "http://localhost:8888"
DEFAULT_TIMEOUT = 30.0
DEFAULT_MAX_RETRIES = 3
READ_SIZE = 65536
USER_AGENT = (f"kivosh-exec-client-python/{VERSION} "
              f"({platform.python_implementation()} {platform.python_version()}; {sys.platform})")

logger = logging.getLogger("kivosh_exec")


def _log_from_environment() -> None:
    """KIVOSH_EXEC_LOG=debug (or info, warning) sends the library's log lines to standard
    error, for callers that have not set up logging themselves."""
    level = os.environ.get("KIVOSH_EXEC_LOG", "").strip().upper()
    if not level or logger.handlers:
        return
    if level not in ("DEBUG", "INFO", "WARNING", "ERROR"):
        level = "DEBUG"
    handler = logging.StreamHandler()
    handler.setFormatter(logging.Formatter("%(asctime)s %(name)s %(levelname)s %(message)s"))
    logger.addHandler(handler)
    logger.setLevel(level)


_log_from_environment()


class Settings:
    """A client's settings, resolved once: explicit arguments first, then the environment."""

    def __init__(self, url: str | None, key: str | None, timeout: float | None, max_retries: int,
                 headers: Mapping[str, str] | None, ssl_context: ssl.SSLContext | None) -> None:
        url = url or os.environ.get("KIVOSH_EXEC_URL") or DEFAULT_URL
        parts = urlsplit(url)
        if parts.scheme not in ("http", "https") or not parts.hostname:
            raise ValueError(f"not an http:// or https:// URL: {url!r}")
        if timeout is not None and timeout <= 0:
            raise ValueError(f"timeout must be positive seconds or None, not {timeout!r}")
        if max_retries < 0:
            raise ValueError(f"max_retries must be 0 or more, not {max_retries!r}")
        self.url = url.rstrip("/")
        self.https = parts.scheme == "https"
        self.host = parts.hostname
        self.port = parts.port or (443 if self.https else 80)
        self.prefix = parts.path.rstrip("/")
        self.key = (os.environ.get("KIVOSH_EXEC_KEY") if key is None else key) or None
        self.timeout = timeout
        self.max_retries = max_retries
        self.headers = dict(headers or {})
        self.ssl_context = ssl_context
        if self.https and self.ssl_context is None:
            self.ssl_context = ssl.create_default_context()

    def request_headers(self, extra: Mapping[str, str] | None, json_body: bool) -> dict[str, str]:
        """Client-wide headers, then the call's own, then the ones the protocol fixes."""
        headers = {"User-Agent": USER_AGENT}
        headers.update(self.headers)
        headers.update(extra or {})
        if self.key:
            headers[KEY_HEADER] = self.key
        if json_body:
            headers["Content-Type"] = "application/json"
        return headers

    def host_header(self) -> str:
        default = 443 if self.https else 80
        host = f"[{self.host}]" if ":" in self.host else self.host
        return host if self.port == default else f"{host}:{self.port}"

    def __repr__(self) -> str:
        return f"{self.url!r}{', key=...' if self.key else ''}"


class ClientBase:
    """What both clients hold: their settings, resolved once, and the two shown as attributes."""

    def __init__(self, url: str | None = None, key: str | None = None, *,
                 timeout: float | None = DEFAULT_TIMEOUT, max_retries: int = DEFAULT_MAX_RETRIES,
                 headers: Mapping[str, str] | None = None, ssl_context: ssl.SSLContext | None = None) -> None:
        self._s = Settings(url, key, timeout, max_retries, headers, ssl_context)
        self.url = self._s.url
        self.timeout = self._s.timeout

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self._s!r})"


def backoff(attempt: int) -> float:
    """Seconds before retry ``attempt`` (1, 2, ...) of a refused connection: doubling from
    0.2 s up to 4 s, each scaled by a random factor so that many callers spread out."""
    return min(4.0, 0.2 * 2 ** (attempt - 1)) * random.uniform(0.5, 1.0)


def file_path(path: str) -> str:
    return "/files/" + quote(path, safe="/")


def api_error(status: int, reason: str, raw: bytes) -> APIError:
    text = raw.decode("utf-8", "replace").strip()
    details: Any = None
    try:
        details = json.loads(raw)
    except ValueError:
        pass
    if isinstance(details, dict) and isinstance(details.get("error"), str):
        return APIError(status, details["error"], text, details)
    return APIError(status, text or reason, text)


def exec_body(code: str, language: str, timeout_seconds: int | None) -> bytes:
    body: dict[str, Any] = {"code": code, "language": language}
    if timeout_seconds is not None:
        if isinstance(timeout_seconds, bool) or not isinstance(timeout_seconds, int):
            raise TypeError(f"timeout_seconds must be whole seconds (an int), not {timeout_seconds!r}")
        body["timeoutSeconds"] = timeout_seconds
    return json.dumps(body).encode()


def parse_json(path: str, raw: bytes) -> Any:
    try:
        return json.loads(raw)
    except ValueError as e:
        raise ProtocolError(f"GET {path}: the reply is not JSON: {raw[:200]!r}") from e


def decode_listing(listing: Any) -> list[FileInfo]:
    try:
        return [FileInfo(f["path"], f["size"], datetime.fromisoformat(f["modTime"]), f["sha256"])
                for f in listing["files"]]
    except (KeyError, TypeError, ValueError) as e:
        raise ProtocolError(f"GET /files: unexpected listing: {e!r}") from e


def decode_health(h: Any) -> Health:
    try:
        return Health(h["status"], tuple(h["languages"]))
    except (KeyError, TypeError) as e:
        raise ProtocolError(f"GET /healthz: unexpected reply: {h!r}") from e


def decode_version(v: Any) -> BuildInfo:
    try:
        return BuildInfo(v["component"], v["version"], v["platform"], v["goVersion"],
                         v.get("commit"), v.get("buildDate"), tuple(v.get("tags", ())))
    except (KeyError, TypeError, AttributeError) as e:
        raise ProtocolError(f"GET /version: unexpected reply: {v!r}") from e


def decode_event(name: str, data: str) -> ExecEvent | None:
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


WAIT_NOTE = ("the service still starts a run given up while it waits for its turn, and kills it "
             "at once; never re-send a run without checking whether the first one took effect")
GIVEN_UP = ("POST /exec given up while it waited for its turn: the service still starts it, and "
            "kills it at once")
