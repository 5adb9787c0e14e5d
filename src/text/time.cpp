#include "text/time.hpp"

#include <charconv>

namespace kivosh::text {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr long kNanosPerSecond = 1'000'000'000;

struct civil {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// Proleptic Gregorian date of a day count from 1970-01-01. Pure integer arithmetic over
// 400-year eras, so it covers every day an int64 count of seconds can reach, far beyond what
// gmtime's int year can hold.
civil civil_from_days(std::int64_t z) noexcept {
  z += 719468;  // days from 0000-03-01, the start of an era's first year
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;                                       // [0, 146096]
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  const std::int64_t mp = (5 * doy + 2) / 153;                                     // March = 0
  const auto day = unsigned(doy - (153 * mp + 2) / 5 + 1);
  const auto month = unsigned(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

void append_digits(std::string& out, std::uint64_t v, int width) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  for (auto len = res.ptr - buf; len < width; ++len) out += '0';
  out.append(buf, res.ptr);
}

// Normalises nsec into [0, 1e9), carrying whole seconds into sec where that cannot overflow.
void normalise(std::int64_t& sec, long& nsec) noexcept {
  if (nsec >= 0 && nsec < kNanosPerSecond) return;
  std::int64_t carry = nsec / kNanosPerSecond;
  nsec %= kNanosPerSecond;
  if (nsec < 0) {
    nsec += kNanosPerSecond;
    --carry;
  }
  if (__builtin_add_overflow(sec, carry, &sec)) nsec = 0;
}

// Date, time of day and fraction of a wall-clock second count; the zone suffix is the
// caller's.
std::string format_wall(std::int64_t sec, long nsec) {
  std::int64_t days = sec / kSecondsPerDay;
  std::int64_t rem = sec % kSecondsPerDay;
  if (rem < 0) {
    rem += kSecondsPerDay;
    --days;
  }
  const civil d = civil_from_days(days);

  std::string out;
  out.reserve(36);
  if (d.year >= 0 && d.year <= 9999) {
    append_digits(out, std::uint64_t(d.year), 4);
  } else {
    out += d.year < 0 ? '-' : '+';
    append_digits(out, d.year < 0 ? std::uint64_t(-d.year) : std::uint64_t(d.year), 6);
  }
  out += '-';
  append_digits(out, d.month, 2);
  out += '-';
  append_digits(out, d.day, 2);
  out += 'T';
  append_digits(out, std::uint64_t(rem / 3600), 2);
  out += ':';
  append_digits(out, std::uint64_t(rem / 60 % 60), 2);
  out += ':';
  append_digits(out, std::uint64_t(rem % 60), 2);
  if (nsec != 0) {
    char frac[9];
    long v = nsec;
    for (int k = 8; k >= 0; --k) {
      frac[k] = char('0' + v % 10);
      v /= 10;
    }
    int len = 9;
    while (frac[len - 1] == '0') --len;
    out += '.';
    out.append(frac, len);
  }
  return out;
}

}  // namespace

std::string format_utc(std::int64_t sec, long nsec) {
  normalise(sec, nsec);
  std::string out = format_wall(sec, nsec);
  out += 'Z';
  return out;
}

std::string format_local(std::int64_t sec, long nsec) {
  normalise(sec, nsec);
  long offset = 0;
  const auto t = static_cast<std::time_t>(sec);
  std::tm tm{};
  // Beyond the years the C library can represent there is no zone information: UTC then.
  if (localtime_r(&t, &tm) != nullptr) offset = tm.tm_gmtoff;
  std::int64_t wall;
  if (__builtin_add_overflow(sec, std::int64_t(offset), &wall)) {
    wall = sec;
    offset = 0;
  }
  std::string out = format_wall(wall, nsec);
  if (offset == 0) {
    out += 'Z';
    return out;
  }
  // Whole minutes of the offset; seconds of historical local mean times are dropped.
  long minutes = offset / 60;
  out += minutes < 0 ? '-' : '+';
  if (minutes < 0) minutes = -minutes;
  append_digits(out, std::uint64_t(minutes / 60), 2);
  out += ':';
  append_digits(out, std::uint64_t(minutes % 60), 2);
  return out;
}

}  // namespace kivosh::text
