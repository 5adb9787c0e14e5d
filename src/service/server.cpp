#include "service/server.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kivosh {

namespace asio = boost::asio;

std::vector<std::string> languages(const interpreter_map& langs) {
  std::vector<std::string> names;
  names.reserve(langs.size());
  for (const auto& [name, path] : langs) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

run_lock::run_lock() : ch_(home_.get_executor(), 1) {}

sys::task<> run_lock::lock() {
  // Free: taken at once, without a round through the event loop.
  if (ch_.try_send(boost::system::error_code())) co_return;
  // The wait is shielded from cancellation: lock() either returns holding the lock or not at
  // all, so its callers never have to find out which. The channel is never closed, so the
  // send cannot fail.
  co_await ch_.async_send(
      boost::system::error_code(),
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
}

void run_lock::unlock() {
  ch_.try_receive([](boost::system::error_code) {});
}

}  // namespace kivosh
