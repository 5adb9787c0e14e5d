/*
 * Formats the wall clock in two forms: GMT text for reply headers, kept per thread so that another
 * call within the same second skips the formatting, and a local-time stamp that starts a
 * diagnostic line on stderr.
 */
#include "http/date.hpp"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "http/message.hpp"

namespace kivosh::http {

std::string_view http_date() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // No present-day time equals -1, so a thread's first call fills its buffer.
  thread_local time_t last = -1;
  thread_local char buf[40];
  thread_local size_t len = 0;
  time_t now = ::time(nullptr);
  if (now != last) {
    struct tm tm;
    ::gmtime_r(&now, &tm);
    len = size_t(std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                               kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900,
                               tm.tm_hour, tm.tm_min, tm.tm_sec));
    last = now;
  }
  // The view points into this thread's buffer, which a call in a later second overwrites: use or
  // copy it before then.
  return std::string_view(buf, len);
}

void diag(std::string_view text) {
  time_t now = ::time(nullptr);
  struct tm tm;
  ::localtime_r(&now, &tm);
  char stamp[32];
  int n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line(stamp, size_t(n));
  line += text;
  line += '\n';
  // One write, so concurrent diagnostics never interleave within a line.
  ssize_t r = ::write(2, line.data(), line.size());
  (void)r;
}

}  // namespace kivosh::http
