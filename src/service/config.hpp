// The configuration, read once from the environment at start-up.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sys/error.hpp"

namespace kivosh {

struct config {
  std::string listen;
  std::string workdir;
  std::int64_t maxTimeout = 0;  // nanoseconds
  std::int64_t maxOutput = 0;   // bytes
  std::string key;              // empty: no access key required
};

// A positive decimal integer from the variable `name`, or `def` when it is unset or empty.
sys::result<std::int64_t> envInt(std::string_view name, std::int64_t def);
// The first error met wins; later variables are not read after it.
sys::result<config> loadConfig();

}  // namespace kivosh
