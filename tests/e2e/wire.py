"""Replies read off a raw socket one at a time, whatever their framing, and requests written
in pieces: for checking that every complete request gets exactly one complete reply."""

import json
import socket
import time


class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # lower-case name -> list of values
        self.body = body

    def header(self, name):
        values = self.headers.get(name.lower())
        return values[0] if values else None

    def json(self):
        return json.loads(self.body)

    def events(self):
        """The event stream of the body as (name, payload) pairs."""
        out = []
        for frame in self.body.split(b"\n\n")[:-1]:
            name, data = frame.split(b"\n")
            out.append((name[len(b"event: "):].decode(), json.loads(data[len(b"data: "):])))
        return out

    def __repr__(self):
        return f"Reply({self.status}, {self.body[:200]!r})"


class Conn:
    """A client connection on a raw socket that reads replies as the server frames them."""

    def __init__(self, port, timeout=15, rcvbuf=None):
        self.sock = socket.socket()
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.settimeout(timeout)
        self.sock.connect(("127.0.0.1", port))
        self.buf = b""

    def send(self, data, piece=None):
        """Writes data whole, or in pieces of `piece` bytes, each its own write."""
        if not piece:
            self.sock.sendall(data)
            return
        for i in range(0, len(data), piece):
            self.sock.sendall(data[i:i + piece])
            if piece == 1 and i % 64 == 0:
                time.sleep(0)  # let the server take reads of one byte, too

    def _more(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError(f"connection closed; unread: {self.buf[:300]!r}")
        self.buf += chunk

    def _line(self):
        while b"\r\n" not in self.buf:
            self._more()
        line, _, self.buf = self.buf.partition(b"\r\n")
        return line

    def _exactly(self, n):
        while len(self.buf) < n:
            self._more()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def reply(self, head_only=False):
        """The next final reply (interim 1xx replies are skipped)."""
        while True:
            status = int(self._line().split(b" ")[1])
            headers = {}
            while line := self._line():
                name, _, value = line.partition(b":")
                headers.setdefault(name.decode().lower(), []).append(value.strip().decode("latin-1"))
            if status >= 200:
                break
        if head_only or status in (204, 304):
            return Reply(status, headers, b"")
        if "content-length" in headers:
            return Reply(status, headers, self._exactly(int(headers["content-length"][0])))
        if headers.get("transfer-encoding") == ["chunked"]:
            body = b""
            while size := int(self._line(), 16):
                body += self._exactly(size)
                assert self._exactly(2) == b"\r\n"
            assert self._line() == b""
            return Reply(status, headers, body)
        # framed by the end of the connection
        try:
            while True:
                self._more()
        except EOFError:
            pass
        body, self.buf = self.buf, b""
        return Reply(status, headers, body)

    def nothing_more(self, wait=0.3):
        """True when no further byte arrives within `wait` seconds (the connection may stay
        open, or close)."""
        if self.buf:
            return False
        self.sock.settimeout(wait)
        try:
            return self.sock.recv(65536) == b""
        except socket.timeout:
            return True
        finally:
            self.sock.settimeout(15)

    def closed(self, wait=5):
        """True when the server has closed the connection (or reset it) within `wait`."""
        self.sock.settimeout(wait)
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return True
                self.buf += chunk
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False

    def close(self):
        self.sock.close()


def chunked(body, pieces, framing_end=b"\r\n", trailers=b""):
    """body as a chunked body: one chunk per piece, framing lines ended by framing_end."""
    out = b""
    for p in pieces:
        if p:
            out += b"%x" % len(p) + framing_end + p + framing_end
    assert b"".join(pieces) == body
    return out + b"0" + framing_end + trailers + framing_end


def lines_of(body):
    """body cut after each line feed, as a client sending a file line by line does."""
    return body.splitlines(keepends=True)
