// The few Unicode rules the service applies to text: White_Space trimming, printable
// characters, simple lower-casing and the double-quoted form of a value.
#pragma once

#include <string>
#include <string_view>

namespace kivosh::text {

// Decodes one UTF-8 character at s[i]; on an invalid or truncated sequence returns
// U+FFFD with len = 1. Overlong forms, surrogates and values above U+10FFFF are invalid.
struct decoded {
  char32_t cp;
  unsigned len;
  bool valid;
};
decoded decode_utf8(std::string_view s, size_t i) noexcept;
bool valid_utf8(std::string_view s) noexcept;
void append_utf8(std::string& out, char32_t cp);

bool is_space(char32_t c) noexcept;  // Unicode White_Space
bool is_print(char32_t c) noexcept;  // letters, marks, numbers, punctuation, symbols, ASCII space

// Leading and trailing White_Space removed.
std::string_view trim_space(std::string_view s) noexcept;
// Unicode simple lower-case mapping, character by character; invalid bytes become U+FFFD.
std::string to_lower(std::string_view s);
// The value in double quotes with backslash escapes: \" \\ \a \b \f \n \r \t \v, \xhh for
// other controls, DEL and each byte of invalid UTF-8, \uhhhh / \Uhhhhhhhh for characters
// that are not printable; printable characters kept as UTF-8.
std::string quote(std::string_view s);

}  // namespace kivosh::text
