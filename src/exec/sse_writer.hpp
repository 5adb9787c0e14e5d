// The event stream of one exec request: frames events, pushes each to the client at once,
// counts program output against the run's budget, and stops writing for good after the first
// failed write. Output past the budget or after the client has gone is read and dropped, so
// the program's pipes are always drained.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "exec/result.hpp"
#include "http/message.hpp"

namespace kivosh {

class sseWriter {
 public:
  sseWriter(const boost::asio::any_io_executor& ex, http::response& w, std::int64_t budget);

  // Writes one event whose payload is an encoded JSON text.
  http::task<> event(std::string_view name, std::string_view payload);
  // The stream's last event: it goes out together with the end of the response.
  http::task<> last_event(std::string_view name, std::string_view payload);
  // The two ways a stream ends: the run's result, or why it failed.
  http::task<> result(const execResult& r);
  http::task<> error(std::string_view message);
  // Counts a chunk of output against the budget and frames what the budget allows as one
  // "stdout" or "stderr" event at the end of buf; send_output() sends what buf holds. Apart,
  // so that chunks the program had written by then go out in one write: on a busy stream each
  // write to the socket costs more than framing the bytes it carries. buf is the caller's, kept
  // from one chunk to the next: a fresh frame of up to six times a chunk per event churns the
  // heap. Nothing is framed once the budget is spent or the client has gone.
  void output(std::string_view stream, std::string_view chunk, std::string& buf);
  http::task<> send_output(std::string& buf);

  // The program has ended: from now on a client that takes no bytes for `limit` is gone, so
  // that it cannot hold the run (and the run lock) once there is nothing left to throttle.
  void limit_stalls(std::chrono::steady_clock::duration limit) { w_.limit_stalls(limit); }

  bool truncated() const noexcept { return trunc_; }

  // "event: NAME\ndata: PAYLOAD\n\n", the one frame shape of the stream.
  static void frame(std::string& out, std::string_view name, std::string_view payload);
  // The frame of an output event, with the chunk escaped straight into it.
  static void output_frame(std::string& out, std::string_view stream, std::string_view chunk);
  // {"exitCode":...,"durationMs":...,"timedOut":...,"truncated":...,"artefacts":[...]}
  static std::string result_payload(const execResult& r);
  // {"message":...}
  static std::string error_payload(std::string_view message);

 private:
  http::task<> send(const std::string& frame, bool last = false);

  http::response& w_;
  std::int64_t budget_;
  bool trunc_ = false;
  bool failed_ = false;
  // The writer's lock: serialises the writes of both output streams and the final event. Its
  // users all run on the request's event loop, so a flag suffices; a writer that finds it
  // taken waits on the timer, which is cancelled (never expires) when the lock is let go.
  bool busy_ = false;
  int waiting_ = 0;
  boost::asio::steady_timer turn_;
};

// The byte sink of one output stream; every chunk counts as fully written. Each chunk is one
// event, framed at once; the events go out when kHeld bytes of them wait, or at Flush(), which
// its feeder calls as soon as it has no more output at hand.
struct streamWriter {
  static constexpr size_t kHeld = 65536;

  sseWriter& e;
  std::string_view stream;
  std::string buf{};
  http::task<size_t> Write(std::string_view chunk) {
    e.output(stream, chunk, buf);
    if (buf.size() >= kHeld) co_await e.send_output(buf);
    co_return chunk.size();
  }
  http::task<> Flush() {
    if (!buf.empty()) co_await e.send_output(buf);
  }
};

}  // namespace kivosh
