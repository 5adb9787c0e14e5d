// The service's coroutine type: work that runs on an event loop and may wait.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace kivosh::sys {

template <class T = void>
using task = boost::asio::awaitable<T>;

}  // namespace kivosh::sys
