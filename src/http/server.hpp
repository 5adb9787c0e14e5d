// The HTTP/1.x server: one event loop per core, one coroutine per connection on its loop.
#pragma once

#include <chrono>
#include <string>

#include "http/message.hpp"
#include "sys/error.hpp"

namespace kivosh::http {

struct server_options {
  std::string listen;  // host:port; an empty host listens on every address
  std::chrono::steady_clock::duration header_timeout = std::chrono::seconds(10);
  size_t max_header_bytes = 1 << 20;
  unsigned threads = 0;  // 0: one per core
};

// Serves until the listener fails; returns only with that error.
sys::error serve(const server_options& opt, handler h);

}  // namespace kivosh::http
