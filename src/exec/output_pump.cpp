#include "exec/output_pump.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kivosh {

namespace asio = boost::asio;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kPipeRead = 32768;
// Roomier pipes let a fast writer run ahead of one read per wake-up. Given only to a program
// that fills a read: most print little, and the call would lengthen every short run.
constexpr int kPipeSize = 1 << 20;
constexpr unsigned kFairRun = 16;

}  // namespace

struct output_pump::state {
  state(const asio::any_io_executor& ex, sys::fd out, sys::fd err, sseWriter& w)
      : out(ex, out.release()),
        err(ex, err.release()),
        w(w),
        output_end(ex, asio::steady_timer::time_point::max()) {}

  asio::posix::stream_descriptor out, err;
  sseWriter& w;
  int copying = 2;
  // Cancelled when both drains are done. It never expires until, after the exit, it is set to
  // the end of the wait delay.
  asio::steady_timer output_end;
};

namespace {

// One output pipe drained into the event stream, a read (at most kPipeRead bytes) per chunk.
// While the pipe has data it is read directly: a read that completes at once would still cost
// a round through the event loop per chunk. The chunks read in one go leave together (the
// sink holds them up to a bound) once the pipe is empty, before every wait. When it is empty,
// the reactor reads the next bytes as they come (its first try costs no more than asking for
// readiness would). Every kFairRun chunks in a row the loop's other work gets a turn. A slow
// client stops this task, and the program then blocks on its full pipe instead of our memory
// growing.
http::task<> drain(asio::posix::stream_descriptor& pipe, std::string_view stream, sseWriter& w) {
  std::unique_ptr<char[]> buf(new char[kPipeRead]);
  streamWriter sink{w, stream};
  auto ex = co_await asio::this_coro::executor;
  bool grown = false;
  auto take = [&](size_t n) -> http::task<> {
    if (n == kPipeRead && !grown) {
      grown = true;
      ::fcntl(pipe.native_handle(), F_SETPIPE_SZ, kPipeSize);  // best effort
    }
    co_await sink.Write(std::string_view(buf.get(), n));
  };
  for (bool more = true; more;) {
    // Ends with an error at the end of the output, or when the pipe is closed under it (the
    // wait delay ran out). A wait cancelled while the pipe is open reads on at once.
    auto [ec, got] = co_await pipe.async_read_some(asio::buffer(buf.get(), kPipeRead), kTuple);
    if (ec == asio::error::operation_aborted && pipe.is_open())
      got = 0;
    else if (ec || got == 0)
      break;
    if (got > 0) co_await take(got);
    for (unsigned run = 1;; ++run) {
      if (!pipe.is_open()) {
        more = false;
        break;
      }
      if (run % kFairRun == 0) {
        co_await sink.Flush();
        co_await asio::post(ex, asio::use_awaitable);
        continue;
      }
      const ssize_t n = ::read(pipe.native_handle(), buf.get(), kPipeRead);
      if (n > 0) {
        co_await take(size_t(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      more = n < 0 && errno == EAGAIN;
      break;
    }
    co_await sink.Flush();
  }
}

}  // namespace

http::task<> output_pump::copy(std::shared_ptr<state> s, bool stdout_pipe) {
  // Chosen first: g++ 12 mishandles conditional expressions inside a co_await.
  auto& pipe = stdout_pipe ? s->out : s->err;
  const std::string_view name = stdout_pipe ? "stdout" : "stderr";
  co_await drain(pipe, name, s->w);
  if (--s->copying == 0) s->output_end.cancel();
}

output_pump::output_pump(const asio::any_io_executor& ex, sys::fd out, sys::fd err, sseWriter& w)
    : s_(std::make_shared<state>(ex, std::move(out), std::move(err), w)) {
  boost::system::error_code nb;
  s_->out.native_non_blocking(true, nb);
  s_->err.native_non_blocking(true, nb);
  asio::co_spawn(ex, copy(s_, true), asio::detached);
  asio::co_spawn(ex, copy(s_, false), asio::detached);
}

http::task<bool> output_pump::finish(std::chrono::steady_clock::duration delay) {
  state& s = *s_;
  boost::system::error_code nb;
  // The output ends with the exit unless something the program started still holds its
  // pipes: what is left is read now, without waiting for the reactor to report the end.
  s.out.cancel(nb);
  s.err.cancel(nb);
  // Usually the drains end in this one turn of the loop, and no timer needs setting.
  if (s.copying > 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  if (s.copying == 0) co_return true;
  s.output_end.expires_after(delay);
  co_await s.output_end.async_wait(kTuple);
  if (s.copying == 0) co_return true;
  close();
  // The drains end at their next turn; a drain waiting for a slow client ends with its write.
  s.output_end.expires_at(asio::steady_timer::time_point::max());
  co_await s.output_end.async_wait(kTuple);
  co_return false;
}

void output_pump::close() noexcept {
  boost::system::error_code ignored;
  s_->out.close(ignored);
  s_->err.close(ignored);
}

}  // namespace kivosh
