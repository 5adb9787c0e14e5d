#include "exec/handle_exec.hpp"

#include <array>
#include <boost/asio/this_coro.hpp>
#include <limits>
#include <vector>

#include "exec/languages.hpp"
#include "exec/phases.hpp"
#include "exec/run.hpp"
#include "exec/sse_writer.hpp"
#include "json/encoder.hpp"
#include "json/exec_request.hpp"
#include "json/write_json.hpp"
#include "text/unicode.hpp"

namespace kivosh {

namespace {

constexpr size_t kBodyLimit = 4 * 1024 * 1024;
constexpr size_t kReadPiece = 64 * 1024;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// The decoder ran out of input: more of the body could complete the value.
bool needs_more(const sys::result<execRequest>& r) {
  return !r && (r.error().kind == sys::error_kind::eof ||
                r.error().kind == sys::error_kind::unexpected_eof);
}

// Decodes the first JSON value of the body. The decoder sees the end of input at the limit,
// whatever follows; reading stops as soon as the first value is complete, so a client that
// sends more (or holds the rest back) is not waited for. A body broken in transport ends
// with its own error.
http::task<sys::result<execRequest>> decode_body(http::request& r) {
  std::string body;
  // Re-decoding after every read would cost quadratic time on a large body: try when the
  // sender seems to have paused, or when the body has doubled since the last try.
  size_t next_try = kReadPiece;
  for (;;) {
    if (body.size() >= kBodyLimit) break;
    const size_t want = std::min(kReadPiece, kBodyLimit - body.size());
    const size_t old = body.size();
    sys::result<size_t> n = 0;
    // Read straight into the body's own storage: no second copy of a large body.
    body.resize_and_overwrite(old + want, [](char*, size_t m) { return m; });
    n = co_await r.read_body(std::span<char>(body.data() + old, want));
    body.resize(old + (n ? *n : 0));
    if (!n) {
      auto partial = json::decode_exec_request(body);
      if (needs_more(partial)) co_return sys::fail(n.error());
      co_return partial;
    }
    if (*n == 0) break;
    if (*n < want || body.size() >= next_try) {
      auto attempt = json::decode_exec_request(body);
      if (!needs_more(attempt)) co_return attempt;
      next_try = body.size() * 2;
    }
  }
  co_return json::decode_exec_request(body);
}

}  // namespace

std::chrono::nanoseconds run_time(std::int64_t asked_seconds, std::chrono::nanoseconds max) {
  if (asked_seconds > 0 && asked_seconds < max.count() / kNanosPerSecond)
    return std::chrono::seconds(asked_seconds);
  return max;
}

http::task<> handleExec(const exec_context& x, http::request& r, http::response& w) {
  phase_clock::start();
  auto req = co_await decode_body(r);
  phase_clock::lap(phase::request);
  if (!req) {
    co_await writeError(w, 400, "invalid request: " + req.error().text);
    co_return;
  }
  // A request may wait long for its turn, and many may wait: each keeps its decoded request
  // and nothing more.
  req->Code.shrink_to_fit();
  req->Language.shrink_to_fit();
  if (text::trim_space(req->Code).empty()) {
    co_await writeError(w, 400, "code is required");
    co_return;
  }
  const auto lang = find_runnable(x.langs, req->Language);
  if (!lang) {
    json::writer j;
    j.begin_object()
        .key("error")
        .value("unsupported language " + text::quote(req->Language))
        .key("languages")
        .value(languages(x.langs))
        .end_object();
    co_await writeJSON(w, 400, j.str());
    co_return;
  }
  if (req->TimeoutSeconds < 0) {
    co_await writeError(w, 400, "timeoutSeconds must be >= 0");
    co_return;
  }
  const auto timeout = run_time(req->TimeoutSeconds, x.max_timeout);

  // Watch for the client leaving from now on: a request that is given up while it waits for
  // the lock still runs in its turn, and is killed at once.
  http::event& gone = r.client_gone();
  co_await x.mu.lock();
  phase_clock::lap(phase::lock);
  struct unlock_on_exit {
    run_lock& l;
    ~unlock_on_exit() { l.unlock(); }
  } guard{x.mu};

  w.header().set("Content-Type", "text/event-stream");
  w.header().set("Cache-Control", "no-store");
  w.write_header(200);
  sseWriter events(co_await boost::asio::this_coro::executor, w, x.max_output);
  const run_identity as{x.run_as ? &*x.run_as : nullptr, x.run_limits};
  auto ran = co_await run(x.workdir, gone, events, *lang->interpreter, lang->lang->ext, timeout,
                          req->Code, as);
  if (!ran) {
    x.log.warn("exec failed", {{"err", std::string_view(ran.error().text)}});
    co_await events.error(ran.error().text);
    co_return;
  }
  ran->Truncated = events.truncated();
  co_await events.result(*ran);
  phase_clock::lap(phase::result);
  phase_clock::report();
}

}  // namespace kivosh
