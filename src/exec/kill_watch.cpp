/*
 * Two waits, on a timer and on the client's event, share one record, where the first to strike
 * kills the group and fixes the cause.
 */
#include "exec/kill_watch.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>

namespace kivosh {

kill_watch::kill_watch(const boost::asio::any_io_executor& ex, child_process& child,
                       run_clock::time_point deadline, http::event& gone)
    : s_(std::make_shared<state>(&child)), deadline_(ex, deadline) {
  deadline_.async_wait([s = s_](boost::system::error_code ec) {
    if (!ec) strike(*s, kill_cause::deadline);
  });
  gone.async_wait(boost::asio::bind_cancellation_slot(
      s_->stop_gone.slot(),
      [s = s_](boost::system::error_code) { strike(*s, kill_cause::client_gone); }));
}

void kill_watch::strike(state& s, kill_cause why) noexcept {
  if (s.over || s.cause != kill_cause::none) return;
  s.cause = why;
  s.child->kill_group();
}

// Sets over before cancelling: an expiry already queued can't be cancelled and still arrives
// without an error, so only the flag stops its strike.
void kill_watch::stand_down() noexcept {
  if (s_->over) return;
  s_->over = true;
  deadline_.cancel();
  s_->stop_gone.emit(boost::asio::cancellation_type::terminal);
}

}  // namespace kivosh
