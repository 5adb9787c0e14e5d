/*
 * Turns a listen address into one listening socket, shares it among single-threaded event loops
 * and starts a connection for each accepted client. serve() opens the socket on loop 0, gives the
 * other loops duplicated descriptors, queues an accept_loop per acceptor and then runs the loops
 * until they are stopped. The accept loops share one failure slot behind a mutex: the first
 * permanent accept error is stored there and stops every loop, and serve() returns it once the
 * threads have joined. The loops, acceptors, handler and failure slot live in serve()'s frame and
 * are passed by reference, so that frame must outlast the threads.
 */
#include "http/server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "http/connection.hpp"

namespace kivosh::http {

using asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

sys::error listen_error(std::string_view addr, std::string_view op, const error_code& ec) {
  std::string text = "listen tcp ";
  text += addr;
  text += ": ";
  if (!op.empty()) {
    text += op;
    text += ": ";
  }
  text += sys::reason(ec);
  return sys::error{std::move(text), ec.value()};
}

// host:port, with [v6] brackets; an empty host means every address.
std::optional<std::pair<std::string, std::string>> split_host_port(std::string_view a) {
  // The last colon separates the port, so "[::1]:8080" gives "[::1]" and "8080".
  size_t colon = a.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = a.substr(0, colon), port = a.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    // Without brackets, the end of an IPv6 address cannot be told from a port: "::1:80" is
    // refused, "[::1]:80" accepted.
    return std::nullopt;
  }
  // A port is a decimal number up to 65535 or a service name; nothing else is guessed at.
  bool digits = !port.empty() && port.find_first_not_of("0123456789") == std::string_view::npos;
  if (digits) {
    unsigned long v = 0;
    // The limit is tested after each digit, so v never exceeds 65535 * 10 + 9 and a long run of
    // digits cannot overflow it.
    for (char c : port)
      if ((v = v * 10 + unsigned(c - '0')) > 65535) return std::nullopt;
  } else if (!port.empty() &&
             port.find_first_not_of(
                 "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-") !=
                 std::string_view::npos) {
    return std::nullopt;
  }
  // An empty port becomes "0", which lets the system pick a free one.
  return std::pair{std::string(host), std::string(port.empty() ? "0" : port)};
}

// Tries the endpoints in order and returns the first that opens, binds and listens; an acceptor
// abandoned by continue closes its socket when it goes out of scope.
sys::result<tcp::acceptor> open_listener(asio::io_context& ioc, const std::string& addr) {
  auto hp = split_host_port(addr);
  if (!hp)
    return sys::fail(
        "listen tcp " + addr + ": address " + addr +
        (addr.find(':') == std::string::npos ? ": missing port in address" : ": invalid port"));
  std::vector<tcp::endpoint> eps;
  error_code ec;
  if (hp->first.empty()) {
    tcp::resolver r(ioc);
    auto res = r.resolve(tcp::v6(), "::", hp->second, tcp::resolver::passive, ec);
    if (ec) return sys::fail(listen_error(addr, "lookup", ec));
    eps.push_back(res.begin()->endpoint());
    // The IPv4 wildcard on the same port is the fallback for hosts where the IPv6 socket cannot be
    // opened or bound.
    eps.emplace_back(tcp::v4(), eps.back().port());
  } else {
    tcp::resolver r(ioc);
    auto res = r.resolve(hp->first, hp->second, tcp::resolver::passive, ec);
    if (ec) return sys::fail(listen_error(addr, "lookup " + hp->first, ec));
    for (const auto& e : res) eps.push_back(e.endpoint());
  }
  // Open, bind and listen report into last, which after the loop holds the error of the final
  // endpoint tried. Option results go into ec and do not end an attempt.
  error_code last;
  for (const auto& ep : eps) {
    tcp::acceptor acc(ioc);
    acc.open(ep.protocol(), last);
    if (last) continue;
    acc.set_option(asio::socket_base::reuse_address(true), ec);
    // Must come before bind: with v6_only off, the one "::" socket takes IPv4 clients as well.
    if (ep.address().is_v6() && hp->first.empty()) acc.set_option(asio::ip::v6_only(false), ec);
    acc.bind(ep, last);
    // A taken port ends the search, since moving on could leave the server listening on a
    // different address than the one in conflict.
    if (last == asio::error::address_in_use) return sys::fail(listen_error(addr, "bind", last));
    if (last) continue;
    acc.listen(asio::socket_base::max_listen_connections, last);
    if (last) continue;
    return acc;
  }
  return sys::fail(listen_error(addr, "bind", last));
}

// Accept errors that leave the listening socket usable, such as a shortage of descriptors or
// memory, or a client gone before it was accepted. accept_loop waits and retries on these and
// treats the rest as permanent.
bool temporary(const error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EINTR:
    case EAGAIN:
    case EPERM:
      return true;
    default:
      return false;
  }
}

// One accepting task per event loop, each on its own duplicate of the listening socket: a
// connection is accepted by the loop that then serves it, so no request ever crosses threads.
task<> accept_loop(std::vector<std::unique_ptr<asio::io_context>>& loops, tcp::acceptor& acc,
                   const handler& h, connection_limits lim, std::optional<sys::error>& failure,
                   std::mutex& failure_mu) {
  asio::steady_timer backoff(acc.get_executor());
  std::chrono::milliseconds delay(0);
  for (;;) {
    auto [ec, sock] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;  // another loop failed
      if (temporary(ec) || ec == asio::error::would_block) {
        // The wait doubles from 5 ms: 5, 10, 20 and so on to 640, then 1000, where it stays until
        // an accept succeeds. Without it, a lasting shortage of descriptors would make this loop
        // spin.
        delay = delay.count() == 0 ? std::chrono::milliseconds(5)
                                   : std::min(delay * 2, std::chrono::milliseconds(1000));
        if (ec != asio::error::would_block)
          diag("http: Accept error: " + ec.message() + "; retrying in " +
               std::to_string(delay.count()) + "ms");
        backoff.expires_after(delay);
        co_await backoff.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      {
        std::lock_guard l(failure_mu);
        // Several loops can fail at about the same time on different threads; only the first error
        // is kept.
        if (!failure) failure = sys::error{"accept: " + sys::reason(ec), ec.value()};
      }
      // stop() may be called from another thread. It makes each run() return, this loop's
      // included, which lets serve() go on to join.
      for (auto& l : loops) l->stop();
      co_return;
    }
    delay = std::chrono::milliseconds(0);
    auto c = std::make_shared<connection>(std::move(sock), h, lim);
    // The function object keeps the connection alive until its task has taken a reference of
    // its own, however co_spawn schedules the start.
    asio::co_spawn(
        c->executor(), [c] { return c->run(); },
        [](std::exception_ptr e) {
          // A null pointer means the task ended without an exception. Otherwise the exception is
          // rethrown just to read its message and goes no further, so it ends one connection and
          // not the loop.
          if (!e) return;
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& x) {
            diag(std::string("http: connection ended by an error: ") + x.what());
          } catch (...) {
            diag("http: connection ended by an error");
          }
        });
  }
}

}  // namespace

sys::error serve(const server_options& opt, handler h) {
  // hardware_concurrency() may return 0 when the count is unknown, hence the minimum of one.
  unsigned threads = opt.threads ? opt.threads : std::max(1u, std::thread::hardware_concurrency());
  // One single-threaded event loop per core: a loop's tasks need no strand and no locks, and
  // a run's copying tasks, its watcher and its connection wake one thread, not two.
  std::vector<std::unique_ptr<asio::io_context>> loops;
  for (unsigned i = 0; i < threads; ++i) loops.push_back(std::make_unique<asio::io_context>(1));
  auto first = open_listener(*loops[0], opt.listen);
  if (!first) return first.error();
  std::vector<tcp::acceptor> acceptors;
  acceptors.push_back(std::move(*first));
  for (unsigned i = 1; i < threads; ++i) {
    // An acceptor belongs to one io_context, so each further loop needs a descriptor of its own;
    // the duplicates still draw from the same queue of pending connections. Close-on-exec keeps
    // them out of programs started by exec.
    int fd = ::fcntl(acceptors[0].native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) break;  // fewer loops accept; all still serve what they accepted
    error_code ec;
    tcp::acceptor a(*loops[i]);
    a.assign(acceptors[0].local_endpoint().protocol(), fd, ec);
    // The acceptor owns fd only after a successful assign, so on failure it is closed here.
    if (ec) {
      ::close(fd);
      break;
    }
    acceptors.push_back(std::move(a));
  }
  std::optional<sys::error> failure;
  std::mutex failure_mu;
  connection_limits lim{opt.header_timeout, opt.max_header_bytes};
  // The tasks hold references to elements of acceptors, so the vector must not grow from here on.
  // They first run when their loops do.
  for (auto& a : acceptors)
    asio::co_spawn(a.get_executor(), accept_loop(loops, a, h, lim, failure, failure_mu),
                   asio::detached);
  std::vector<std::thread> pool;
  // A loop left without an acceptor has no work, so its run() returns at once and its thread just
  // waits to be joined.
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&, i] { loops[i]->run(); });
  loops[0]->run();
  // Joining first means no other thread can still write failure, so it is read below without the
  // mutex.
  for (auto& t : pool) t.join();
  return failure.value_or(sys::error{"serve: stopped", 0});
}

}  // namespace kivosh::http
