// The service's JSON encoding: compact text, HTML-sensitive characters and invalid UTF-8
// escaped, for every reply, event payload and the build information.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kivosh::json {

// Appends the escaped characters of s (no quotes) by the reply rules.
void append_escaped(std::string& out, std::string_view s);
// Appends s as a quoted JSON string by the reply rules.
void append_string(std::string& out, std::string_view s);
// Appends s as a quoted JSON string by the log-line rules.
void append_log_string(std::string& out, std::string_view s);

// Builds one compact JSON text. Callers emit object members in the order the rules want
// (record fields in declaration order, map keys sorted).
class writer {
 public:
  writer& begin_object();
  writer& end_object();
  writer& begin_array();
  writer& end_array();
  writer& key(std::string_view k);
  writer& value(std::string_view s);
  writer& value(const char* s) { return value(std::string_view(s)); }
  writer& value(std::int64_t v);
  writer& value(int v) { return value(std::int64_t(v)); }
  writer& value(bool v);
  writer& value(const std::vector<std::string>& list);  // never null
  writer& null();
  // Appends an already encoded JSON text as the next value.
  writer& raw(std::string_view json);

  const std::string& str() const noexcept { return out_; }
  std::string take() noexcept { return std::move(out_); }

 private:
  void sep();
  std::string out_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool after_key_ = false;
};

}  // namespace kivosh::json
