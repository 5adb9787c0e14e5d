// Runs blocking work (file walks, digests) on a small shared pool and resumes the caller on
// its own executor, so a long listing never stalls another client's stream.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <expected>
#include <optional>
#include <type_traits>
#include <utility>

#include "sys/error.hpp"

namespace kivosh::sys {

namespace asio = boost::asio;

// Starts the pool's threads. Called once at start-up, where a failure to start them is a
// failure to start: the threads are never created while a program runs, when the process
// limit may be spent.
void start_blocking_pool();
boost::asio::thread_pool& blocking_pool();

// What an exception escaping offloaded work means for the request that waited for it.
error error_of(std::exception_ptr e) noexcept;

namespace detail {
template <class T>
inline constexpr bool is_result = false;
template <class T>
inline constexpr bool is_result<std::expected<T, error>> = true;
}  // namespace detail

// f runs on the pool while the calling coroutine is suspended, so it may use the caller's
// locals by reference. It is taken by reference: g++ 12 copies a by-value coroutine parameter
// that holds a std::string byte for byte, corrupting it.
//
// An exception never leaves a pool thread (that would end the process): it is handed back. A
// result type gets it as its error; any other is rethrown in the awaiting coroutine.
template <class F>
auto offload(F&& f) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> out;
  std::exception_ptr failed;
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [&](auto handler) {
        asio::post(blocking_pool(), [&, h = std::move(handler)]() mutable {
          try {
            if constexpr (std::is_void_v<R>) {
              f();
              out.emplace(true);
            } else {
              out.emplace(f());
            }
          } catch (...) {
            failed = std::current_exception();
          }
          // Back to the caller's own executor (its event loop).
          asio::post(std::move(h));
        });
      },
      asio::use_awaitable);
  if (failed) {
    if constexpr (detail::is_result<R>)
      co_return R(fail(error_of(failed)));
    else
      std::rethrow_exception(failed);
  }
  if constexpr (!std::is_void_v<R>) co_return std::move(*out);
}

}  // namespace kivosh::sys
