#include "service/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "sys/fd.hpp"
#include "text/unicode.hpp"

namespace kivosh {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// The variable's value; unset and empty read alike.
std::string_view env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::string_view(v) : std::string_view();
}

sys::error not_positive(std::string_view name) {
  return sys::error{std::string(name) + " must be a positive integer", 0};
}

// An optional sign, then decimal digits only, within the signed 64-bit range. Nothing else
// (blanks, separators, base prefixes) is accepted, so a typo never turns into a number.
std::optional<std::int64_t> parse_int(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  // Parsed as the magnitude so that the most negative value still fits.
  std::uint64_t mag = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr auto kMax = std::uint64_t(std::numeric_limits<std::int64_t>::max());
  if (neg) {
    if (mag > kMax + 1) return std::nullopt;
    return mag == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -std::int64_t(mag);
  }
  if (mag > kMax) return std::nullopt;
  return std::int64_t(mag);
}

sys::result<std::string> read_file(const std::string& path) {
  sys::fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) return sys::fail(sys::os_error("open", path));
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys::fail(sys::os_error("read", path));
    }
    if (n == 0) return out;
    out.append(buf, size_t(n));
  }
}

}  // namespace

sys::result<std::int64_t> envInt(std::string_view name, std::int64_t def) {
  std::string_view v = env(std::string(name));
  if (v.empty()) return def;
  auto n = parse_int(v);
  if (!n || *n <= 0) return sys::fail(not_positive(name));
  return *n;
}

sys::result<config> loadConfig() {
  config c;
  c.listen = env("KIVOSH_EXEC_LISTEN");
  if (c.listen.empty()) c.listen = ":8888";
  c.workdir = env("KIVOSH_EXEC_WORKDIR");
  if (c.workdir.empty()) c.workdir = "/workspace";

  constexpr std::string_view kTimeout = "KIVOSH_EXEC_MAX_TIMEOUT_SECONDS";
  auto secs = envInt(kTimeout, 300);
  if (!secs) return sys::fail(std::move(secs.error()));
  // The limit is kept in nanoseconds; a count of seconds that cannot be held that way is
  // refused rather than silently clamped to a limit nobody asked for.
  if (*secs > std::numeric_limits<std::int64_t>::max() / kNanosPerSecond)
    return sys::fail(not_positive(kTimeout));
  c.maxTimeout = *secs * kNanosPerSecond;

  auto out = envInt("KIVOSH_EXEC_MAX_OUTPUT_BYTES", 10 << 20);
  if (!out) return sys::fail(std::move(out.error()));
  c.maxOutput = *out;

  std::string key_file(env("KIVOSH_EXEC_KEY_FILE"));
  if (!key_file.empty()) {
    auto content = read_file(key_file);
    if (!content) return sys::fail(sys::wrap("KIVOSH_EXEC_KEY_FILE", std::move(content.error())));
    c.key = text::trim_space(*content);
    if (c.key.empty()) return sys::fail("KIVOSH_EXEC_KEY_FILE is empty");
  }
  return c;
}

}  // namespace kivosh
