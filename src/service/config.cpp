#include "service/config.hpp"

#include <fcntl.h>
#include <pwd.h>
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

// Decimal digits only, at most max.
std::optional<std::uint64_t> parse_count(std::string_view s, std::uint64_t max) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v > max) return std::nullopt;
  return v;
}

struct limit_kind {
  std::string_view name;
  int resource;
  bool size;  // a size in bytes, which may carry a unit
};
constexpr limit_kind kLimitKinds[] = {
    {"procs", RLIMIT_NPROC, false},
    // The data size counts what a program writes to (heap and private mappings) but not the
    // address space it merely reserves, which interpreters such as node reserve in gigabytes.
    {"memory", RLIMIT_DATA, true},
    {"fsize", RLIMIT_FSIZE, true},
    {"nofile", RLIMIT_NOFILE, false},
};

// Positive; a size may end in K, M, G or T (powers of 1024).
std::optional<rlim_t> parse_limit_value(std::string_view v, bool size) {
  std::uint64_t unit = 1;
  constexpr std::string_view kUnits = "KMGT";  // each 1024 times the one before
  if (size && !v.empty()) {
    if (const size_t i = kUnits.find(v.back()); i != std::string_view::npos) {
      unit = std::uint64_t(1) << (10 * (i + 1));
      v.remove_suffix(1);
    }
  }
  // Below RLIM_INFINITY, which would mean no limit at all.
  auto n = parse_count(v, (RLIM_INFINITY - 1) / unit);
  if (!n || *n == 0) return std::nullopt;
  return rlim_t(*n * unit);
}

}  // namespace

sys::result<run_user> parseRunAs(std::string_view text) {
  constexpr std::string_view kName = "KIVOSH_EXEC_RUN_AS";
  const size_t colon = text.find(':');
  // (uid_t)-1 means "unchanged" to the system calls, so it is no user.
  constexpr std::uint64_t kMaxId = std::uint64_t(uid_t(-1)) - 1;
  auto uid = parse_count(text.substr(0, colon), kMaxId);
  if (!uid) return sys::fail(std::string(kName) + " must be uid or uid:gid (numbers)");
  run_user u{uid_t(*uid), gid_t(*uid)};
  if (colon != std::string_view::npos) {
    auto gid = parse_count(text.substr(colon + 1), kMaxId);
    if (!gid) return sys::fail(std::string(kName) + " must be uid or uid:gid (numbers)");
    u.gid = gid_t(*gid);
  } else {
    struct passwd pw, *found = nullptr;
    char buf[4096];
    if (::getpwuid_r(u.uid, &pw, buf, sizeof buf, &found) == 0 && found) u.gid = pw.pw_gid;
  }
  return u;
}

sys::result<std::vector<run_limit>> parseRunLimits(std::string_view text) {
  constexpr std::string_view kName = "KIVOSH_EXEC_RUN_LIMITS";
  std::vector<run_limit> out;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const size_t eq = item.find('=');
    const std::string_view name = item.substr(0, eq);
    const limit_kind* kind = nullptr;
    for (const auto& k : kLimitKinds)
      if (k.name == name) kind = &k;
    if (!kind || eq == std::string_view::npos)
      return sys::fail(std::string(kName) + ": unknown limit \"" + std::string(item) +
                       "\" (known: procs, memory, fsize, nofile)");
    for (const auto& l : out)
      if (l.resource == kind->resource)
        return sys::fail(std::string(kName) + ": " + std::string(name) + " given twice");
    auto v = parse_limit_value(item.substr(eq + 1), kind->size);
    if (!v)
      return sys::fail(
          std::string(kName) + ": " + std::string(name) + " must be a positive " +
          (kind->size ? "size (bytes, or a number ending in K, M, G or T)" : "integer"));
    out.push_back(run_limit{kind->resource, *v, kind->name});
    if (comma != std::string_view::npos && text.empty())
      return sys::fail(std::string(kName) + ": empty limit after the last comma");
  }
  if (!out.empty()) out.push_back(run_limit{RLIMIT_CORE, 0, "core"});
  return out;
}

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

  if (std::string_view as = env("KIVOSH_EXEC_RUN_AS"); !as.empty()) {
    auto u = parseRunAs(as);
    if (!u) return sys::fail(std::move(u.error()));
    c.runAs = *u;
  }
  if (std::string_view limits = env("KIVOSH_EXEC_RUN_LIMITS"); !limits.empty()) {
    auto l = parseRunLimits(limits);
    if (!l) return sys::fail(std::move(l.error()));
    c.runLimits = std::move(*l);
  }
  return c;
}

}  // namespace kivosh
