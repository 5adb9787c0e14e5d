// Runs blocking work (file walks, digests) on a small shared pool and resumes the caller on
// its own executor, so a long listing never stalls another client's stream.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

#include "http/message.hpp"

namespace kivosh::http {

boost::asio::thread_pool& blocking_pool();

template <class F>
auto offload(F f) -> task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  co_return co_await asio::co_spawn(
      blocking_pool(), [fn = std::move(f)]() mutable -> task<R> { co_return fn(); },
      asio::use_awaitable);
}

}  // namespace kivosh::http
