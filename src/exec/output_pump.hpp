// The program's two output pipes drained into the event stream, each by a task of its own that
// shares only this pump's record: no task points into its caller's frame, and the pump waits
// for its own tasks before it is done.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>

#include "exec/sse_writer.hpp"
#include "http/message.hpp"
#include "sys/fd.hpp"

namespace kivosh {

class output_pump {
 public:
  // Starts draining; w must outlive finish().
  output_pump(const boost::asio::any_io_executor& ex, sys::fd out, sys::fd err, sseWriter& w);
  ~output_pump() { close(); }
  output_pump(const output_pump&) = delete;
  output_pump& operator=(const output_pump&) = delete;

  // Called once the program has exited: what is left in the pipes is read at once, and the
  // end of the output is awaited for at most `delay` (something the program started may still
  // hold the pipes). False when the delay ran out first: the pipes are then closed. Either way
  // both drains have ended when it returns.
  http::task<bool> finish(std::chrono::steady_clock::duration delay);
  // Closes both pipes.
  void close() noexcept;

 private:
  struct state;
  // One drain: the pipe's output into the stream, then its share of the end.
  static http::task<> copy(std::shared_ptr<state> s, bool stdout_pipe);

  std::shared_ptr<state> s_;
};

}  // namespace kivosh
