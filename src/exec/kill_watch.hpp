// The run's kill: one SIGKILL to the program's whole process group at the deadline or when the
// client leaves, until the watch stands down. Plain handlers on a record of their own rather
// than a task: nothing has to wait for them, and once stood down they do nothing, since the
// group's number may be another's by then.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>

#include "exec/child.hpp"
#include "exec/deadline.hpp"
#include "http/message.hpp"

namespace kivosh {

// What ended a run other than its own exit.
enum class kill_cause { none, deadline, client_gone };

class kill_watch {
 public:
  // Watches from now on; child must outlive the watch's standing.
  kill_watch(const boost::asio::any_io_executor& ex, child_process& child,
             run_clock::time_point deadline, http::event& gone);
  // Stands down on every way out.
  ~kill_watch() { stand_down(); }
  kill_watch(const kill_watch&) = delete;
  kill_watch& operator=(const kill_watch&) = delete;

  // From now on nothing is killed.
  void stand_down() noexcept;
  // Why the group was killed, if it was.
  kill_cause struck() const noexcept { return s_->cause; }

 private:
  struct state {
    child_process* child;
    kill_cause cause = kill_cause::none;
    bool over = false;
    boost::asio::cancellation_signal stop_gone;
  };
  static void strike(state& s, kill_cause why) noexcept;

  std::shared_ptr<state> s_;
  boost::asio::steady_timer deadline_;
};

}  // namespace kivosh
