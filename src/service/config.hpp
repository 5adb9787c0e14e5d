// The configuration, read once from the environment at start-up.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/error.hpp"

namespace kivosh {

// The user a program runs as when it is not the service's own (opt-in): it then cannot
// signal, trace or read the service.
struct run_user {
  uid_t uid = 0;
  gid_t gid = 0;
};

// A resource limit set in the child before the exec: soft and hard alike.
struct run_limit {
  int resource = 0;  // RLIMIT_*
  rlim_t value = 0;
  std::string_view name;  // as configured ("procs", "memory", ...)
};

struct config {
  std::string listen;
  std::string workdir;
  std::int64_t maxTimeout = 0;  // nanoseconds
  std::int64_t maxOutput = 0;   // bytes
  std::string key;              // empty: no access key required
  std::optional<run_user> runAs;
  std::vector<run_limit> runLimits;  // empty: the service's own limits are inherited
};

// "uid[:gid]"; without a gid, the user's group from the password database, else the uid.
sys::result<run_user> parseRunAs(std::string_view text);
// "name=value,..." of procs, memory (data size), fsize and nofile; sizes may end in K, M, G
// or T (powers of 1024). Core files are turned off whenever limits are given.
sys::result<std::vector<run_limit>> parseRunLimits(std::string_view text);

// A positive decimal integer from the variable `name`, or `def` when it is unset or empty.
sys::result<std::int64_t> envInt(std::string_view name, std::int64_t def);
// The first error met wins; later variables are not read after it.
sys::result<config> loadConfig();

}  // namespace kivosh
