"""An incremental parser of server-sent events (the text/event-stream format)."""

from __future__ import annotations

import re

_LINE_END = re.compile(rb"\r\n|\r|\n")


class EventStreamParser:
    """Turns the bytes of an event stream, fed in pieces of any size, into events.

    Follows the format's parsing rules rather than the service's exact framing, so that a
    proxy that rewrites line endings or adds comments changes nothing: lines end in LF, CRLF
    or CR (also when the pair is split between two pieces), ``:`` lines are comments, the
    ``event`` field names the event, ``data`` lines are joined by LF, a blank line dispatches,
    and an event without data is dropped.
    """

    def __init__(self) -> None:
        self._pending = b""
        self._after_cr = False
        self._first_line = True
        self._name = ""
        self._data: list[str] = []

    def feed(self, chunk: bytes) -> list[tuple[str, str]]:
        """Returns the (event name, data) pairs completed by ``chunk``, in order."""
        if self._after_cr and chunk.startswith(b"\n"):
            chunk = chunk[1:]
        self._after_cr = False
        buf = self._pending + chunk
        events = []
        start = 0
        for m in _LINE_END.finditer(buf):
            event = self._line(buf[start:m.start()])
            if event is not None:
                events.append(event)
            start = m.end()
            # A CR at the very end may be the first half of a CRLF.
            self._after_cr = m.group() == b"\r" and start == len(buf)
        self._pending = buf[start:]
        return events

    def _line(self, raw: bytes) -> tuple[str, str] | None:
        line = raw.decode("utf-8", "replace")
        if self._first_line:
            self._first_line = False
            line = line.removeprefix("\ufeff")
        if not line:
            event = (self._name or "message", "\n".join(self._data)) if self._data else None
            self._name, self._data = "", []
            return event
        if line.startswith(":"):
            return None
        name, _, value = line.partition(":")
        value = value.removeprefix(" ")
        if name == "event":
            self._name = value
        elif name == "data":
            self._data.append(value)
        return None
