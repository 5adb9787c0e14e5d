/*
 * Frames events and passes them one at a time to the HTTP response. Program output takes two
 * steps: output() charges the budget and appends to the caller's buffer without suspending, and
 * send_output() sends that buffer later. Other events are framed and sent in one call. Both ways
 * meet in send(), which holds the lock across the write and drops frames once a write has failed.
 */
#include "exec/sse_writer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "json/encoder.hpp"

namespace kivosh {

namespace asio = boost::asio;

sseWriter::sseWriter(const asio::any_io_executor& ex, http::response& w, std::int64_t budget)
    : w_(w), budget_(budget), turn_(ex, asio::steady_timer::time_point::max()) {}

void sseWriter::frame(std::string& out, std::string_view name, std::string_view payload) {
  // 16 is the fixed text exactly: 7 for "event: ", 7 for the data label with its line break, 2 for
  // the closing line ends.
  out.reserve(out.size() + name.size() + payload.size() + 16);
  out += "event: ";
  out += name;
  out += "\ndata: ";
  out += payload;
  out += "\n\n";
}

void sseWriter::output_frame(std::string& out, std::string_view stream, std::string_view chunk) {
  // An eighth more leaves room for escapes: 800 bytes of stdout reserve 6 + 800 + 100 + 32 = 938.
  // Heavier escaping merely grows the string.
  out.reserve(out.size() + stream.size() + chunk.size() + chunk.size() / 8 + 32);
  out += "event: ";
  out += stream;
  out += "\ndata: {\"text\":\"";
  json::append_escaped(out, chunk);
  out += "\"}\n\n";
}

std::string sseWriter::result_payload(const execResult& r) {
  json::writer j;
  j.begin_object()
      .key("exitCode")
      .value(r.ExitCode)
      .key("durationMs")
      .value(r.DurationMs)
      .key("timedOut")
      .value(r.TimedOut)
      .key("truncated")
      .value(r.Truncated)
      .key("artefacts")
      .begin_array();
  for (const auto& a : r.Artefacts) {
    j.begin_object()
        .key("path")
        .value(a.Path)
        .key("size")
        .value(a.Size)
        .key("sha256")
        .value(a.SHA256)
        .end_object();
  }
  j.end_array().end_object();
  return j.take();
}

std::string sseWriter::error_payload(std::string_view message) {
  json::writer j;
  j.begin_object().key("message").value(message).end_object();
  return j.take();
}

http::task<> sseWriter::result(const execResult& r) {
  const std::string payload = result_payload(r);
  co_await last_event("result", payload);
}

http::task<> sseWriter::error(std::string_view message) {
  const std::string payload = error_payload(message);
  co_await last_event("error", payload);
}

http::task<> sseWriter::send(const std::string& frame, bool last) {
  // A loop, since one cancel wakes all waiters: the first to resume takes the lock, the others
  // find it taken and wait again.
  while (busy_) {
    ++waiting_;
    co_await turn_.async_wait(asio::as_tuple(asio::use_awaitable));
    --waiting_;
  }
  busy_ = true;
  if (!failed_) {
    // One write per event; the flush only matters for the first one, which also carries the
    // status line and headers.
    // Plain statements: g++ 12 miscompiles co_await inside a conditional expression.
    bool ok;
    if (last) {
      ok = co_await w_.write_last(frame);
    } else {
      ok = co_await w_.write(frame);
      if (ok) ok = co_await w_.flush();
    }
    if (!ok) failed_ = true;
  }
  // Let go after a failed write too, or the waiters would never wake.
  busy_ = false;
  if (waiting_ > 0) turn_.cancel();
}

http::task<> sseWriter::event(std::string_view name, std::string_view payload) {
  std::string f;
  frame(f, name, payload);
  co_await send(f);
}

http::task<> sseWriter::last_event(std::string_view name, std::string_view payload) {
  std::string f;
  frame(f, name, payload);
  co_await send(f, true);
}

void sseWriter::output(std::string_view stream, std::string_view chunk, std::string& buf) {
  if (budget_ <= 0) {
    trunc_ = true;
    return;  // past the budget: neither encoded nor written
  }
  std::int64_t n = std::int64_t(chunk.size());
  // With 100 bytes left, chunks of 60 and 60 go out as 60 and 40, and only the second sets trunc_.
  // A chunk that just fits does not.
  if (n > budget_) {
    n = budget_;
    trunc_ = true;
  }
  budget_ -= n;
  if (failed_) return;  // counted, never to be written
  output_frame(buf, stream, chunk.substr(0, size_t(n)));
}

http::task<> sseWriter::send_output(std::string& buf) {
  // send() keeps a reference to buf while suspended, so nothing may be appended until it returns.
  // The buffer is cleared even if the frames were dropped.
  co_await send(buf);
  buf.clear();
}

}  // namespace kivosh
