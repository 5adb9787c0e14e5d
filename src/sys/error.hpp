// Errors as values: every fallible operation returns result<T>.
#pragma once

#include <cerrno>
#include <cstring>
#include <expected>
#include <string>
#include <utility>

namespace kivosh::sys {

struct error {
  std::string text;  // what a caller shows: context first, cause last
  int sys = 0;       // errno of the cause, 0 when not a platform error
};

template <class T>
using result = std::expected<T, error>;

using status = std::expected<void, error>;

// "call path: reason", the way platform errors name what failed.
inline error errno_error(std::string_view what, int err = errno) {
  std::string text(what);
  text += ": ";
  text += std::strerror(err);
  return error{std::move(text), err};
}

inline std::unexpected<error> fail(error e) {
  return std::unexpected<error>(std::move(e));
}
inline std::unexpected<error> fail(std::string text) {
  return std::unexpected<error>(error{std::move(text), 0});
}

// Puts a layer's context in front of an error it passes on.
inline error wrap(std::string_view context, error e) {
  e.text.insert(0, std::string(context) + ": ");
  return e;
}

}  // namespace kivosh::sys
