// Errors as values, one vocabulary for the whole service: a kind that callers test, the
// system's error number when the platform failed, and a text for people, context first and
// cause last ("workspace: open /w: permission denied").
#pragma once

#include <boost/system/error_code.hpp>
#include <cerrno>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace kivosh::sys {

enum class error_kind {
  other,           // described by its text alone
  platform,        // a system call failed; `sys` holds its error number
  eof,             // the input ended before anything was read (a blank body)
  unexpected_eof,  // the input ended inside what was being read
};

struct error {
  std::string text;
  int sys = 0;
  error_kind kind = error_kind::other;
};

template <class T>
using result = std::expected<T, error>;
using status = std::expected<void, error>;

// The system's description of err as such messages are shown: first letter lowered
// ("no such file or directory"), acronyms kept. Thread-safe, unlike strerror.
std::string reason(int err);
// The same for an error code of a library's (Boost.Asio's resolver, for one): the system's
// description for a system error, else the library's message in the same form.
std::string reason(const boost::system::error_code& ec);

// "op path: reason" (or "op: reason" without a path), the one form of platform failures.
error os_error(std::string_view op, std::string_view path, int err = errno);
// The same form with a reason of our own, for refusals the system has no words for.
error os_error(std::string_view op, std::string_view path, std::string_view why, int err);

inline std::unexpected<error> fail(error e) {
  return std::unexpected<error>(std::move(e));
}
inline std::unexpected<error> fail(std::string text, error_kind kind = error_kind::other) {
  return std::unexpected<error>(error{std::move(text), 0, kind});
}

// Whether a failed call says that the service itself ran short of descriptors or memory,
// rather than that what it asked for is missing or refused: work over the workspace then
// fails, as what it would leave out is still there.
inline bool starved(int err) {
  return err == EMFILE || err == ENFILE || err == ENOMEM;
}

// Puts a layer's context in front of an error it passes on; the kind stays.
inline error wrap(std::string_view context, error e) {
  e.text.insert(0, std::string(context) + ": ");
  return e;
}

}  // namespace kivosh::sys
