#include "http/client_watch.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "http/socket_read.hpp"
#include "sys/fd.hpp"

namespace kivosh::http {

using asio::ip::tcp;

void client_watch::start(std::weak_ptr<void> owner) {
  gone_.reset();
  watching_ = false;
  owner_ = std::move(owner);
}

void client_watch::finish() {
  if (watching_) {
    watching_ = false;
    cancel_->emit(asio::cancellation_type::all);
    cancel_.reset();
  }
}

event& client_watch::gone(bool body_done) {
  if (!gone_) gone_.emplace(sock_.get_executor());
  if (!watching_ && !gone_->fired() && body_done) {
    if (auto keep = owner_.lock()) {
      watching_ = true;
      cancel_ = std::make_shared<asio::cancellation_signal>();
      asio::co_spawn(sock_.get_executor(), watch(std::move(keep), ++round_, cancel_),
                     asio::detached);
    }
  }
  return *gone_;
}

void client_watch::left() {
  if (!gone_) gone_.emplace(sock_.get_executor());
  gone_->fire();
}

task<> client_watch::watch(std::shared_ptr<void> keep, std::uint64_t round,
                           std::shared_ptr<asio::cancellation_signal> cancel) {
  (void)keep;  // the connection lives while it is watched
  // A later exchange may be watched by then: this watch's news is for its own exchange only.
  auto current = [&] { return watching_ && round_ == round; };
  if (in_.empty()) {
    // A peek of one byte: the end of the stream or an error means the client has gone. The
    // usual case, and the cheapest watch.
    char c;
    auto [ec, n] =
        co_await sock_.async_receive(asio::buffer(&c, 1), tcp::socket::message_peek,
                                     asio::bind_cancellation_slot(cancel->slot(), kTuple));
    // The wait is over: nothing may cancel it any more.
    cancel->slot().clear();
    if (ec == asio::error::operation_aborted || !current()) co_return;
    if (ec || n == 0) {
      gone_->fire();
      co_return;
    }
  }
  // Bytes of a next request are waiting (they stay where they are, for that request): the
  // socket reads as ready from now on whether or not the client is there, and is no sign of
  // life. Its end and its reset are watched for on their own, through an epoll instance that
  // reports the peer's hang-up and nothing else.
  sys::fd ep(::epoll_create1(EPOLL_CLOEXEC));
  if (!ep) co_return;  // no descriptor to spare: the client is not watched
  epoll_event ev{};
  ev.events = EPOLLRDHUP;
  if (::epoll_ctl(ep.get(), EPOLL_CTL_ADD, sock_.native_handle(), &ev) != 0) co_return;
  asio::posix::stream_descriptor hangup(sock_.get_executor(), ep.release());
  auto [ec] = co_await hangup.async_wait(asio::posix::stream_descriptor::wait_read,
                                         asio::bind_cancellation_slot(cancel->slot(), kTuple));
  // Before the descriptor goes, with this frame: a later cancel must not reach its wait.
  cancel->slot().clear();
  if (ec == asio::error::operation_aborted || !current()) co_return;
  if (!ec) gone_->fire();
}

}  // namespace kivosh::http
