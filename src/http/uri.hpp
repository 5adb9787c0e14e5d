// Request targets: splitting, percent-decoding and lexical path cleaning.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kivosh::http {

struct target_parts {
  std::string path;          // as sent, escapes kept
  std::string decoded_path;  // escapes decoded
  std::string query;
  bool has_query = false;
};

// Origin form ("/p?q"), absolute form ("scheme://host/p?q") or "*"; nullopt when the target
// is none of these or its path holds a malformed percent-escape.
std::optional<target_parts> parse_target(std::string_view target);

// The value of a hexadecimal digit (either case), or -1.
int hex_digit(char c) noexcept;

// Percent-decoding ("+" stays "+"); nullopt on a malformed escape.
std::optional<std::string> unescape(std::string_view s);

// Lexical cleaning of a request path: "" -> "/", a leading "/" added, "." removed, ".." removes
// the segment before it (never above the root), repeated slashes collapse; a trailing slash
// after a normal segment stays.
std::string clean_path(std::string_view p);

}  // namespace kivosh::http
