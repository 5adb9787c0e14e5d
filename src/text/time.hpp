// RFC 3339 times: UTC for listings, local time for log lines.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace kivosh::text {

// "2026-12-15T04:08:56.5Z": up to nine fraction digits, trailing zeros dropped. Years outside
// 0..9999 have no RFC 3339 form; they are written in the extended ISO 8601 form with a sign
// and at least six year digits ("+010000-01-01T00:00:00Z", "-000001-...").
std::string format_utc(std::int64_t sec, long nsec);
// Local time with "Z" for a zero offset, else "+hh:mm" / "-hh:mm".
std::string format_local(std::int64_t sec, long nsec);

}  // namespace kivosh::text
