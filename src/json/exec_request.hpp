// The body of POST /exec and its decoder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sys/error.hpp"

namespace kivosh {

struct execRequest {
  std::string Code;
  std::string Language;
  std::int64_t TimeoutSeconds = 0;
};

}  // namespace kivosh

namespace kivosh::json {

// Decodes the first JSON value of body into an execRequest; whatever follows that value is
// not looked at. Keys match a field exactly, else without regard to letter case; the last of
// several keys for one field wins; null leaves a field as it was; an unknown key, a value of
// the wrong type or a timeout that is not a whole int64 fails. The error text describes the
// failure: "EOF" for a body of white space only, "unexpected EOF" for one that ends inside
// the value. The caller applies the body size limit.
sys::result<execRequest> decode_exec_request(std::string_view body);

}  // namespace kivosh::json
