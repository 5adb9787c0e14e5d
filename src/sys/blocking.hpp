// Runs blocking work (file walks, digests) on a small shared pool and resumes the caller on
// its own executor, so a long listing never stalls another client's stream.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <type_traits>
#include <utility>

namespace kivosh::sys {

namespace asio = boost::asio;

boost::asio::thread_pool& blocking_pool();

// f runs on the pool while the calling coroutine is suspended, so it may use the caller's
// locals by reference. It is taken by reference: g++ 12 copies a by-value coroutine parameter
// that holds a std::string byte for byte, corrupting it.
template <class F>
auto offload(F&& f) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> out;
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [&](auto handler) {
        asio::post(blocking_pool(), [&, h = std::move(handler)]() mutable {
          if constexpr (std::is_void_v<R>) {
            f();
            out.emplace(true);
          } else {
            out.emplace(f());
          }
          // Back to the caller's own executor (its event loop).
          asio::post(std::move(h));
        });
      },
      asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out);
}

}  // namespace kivosh::sys
