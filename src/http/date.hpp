// The Date header of every reply, made once a second rather than once a reply.
#pragma once

#include <string_view>

namespace kivosh::http {

// The current time as an IMF-fixdate ("Tue, 15 Dec 2026 04:08:56 GMT"), cached per second
// and per thread.
std::string_view http_date();

}  // namespace kivosh::http
