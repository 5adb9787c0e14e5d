/*
 * Keeps header fields as records in one string, which lookups walk from the front and compare by
 * name without regard to ASCII case. Additions clean the text before storing it, and the iterator
 * relies on that to find where a name and a record end. Replacing or erasing builds a new string
 * and swaps it in, so views obtained earlier must not be used afterwards.
 */
#include "http/fields.hpp"

#include <cstring>

namespace kivosh::http {

std::string_view trim_ows(std::string_view v) noexcept {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

namespace {

char lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
}

// Each replacement is one character for one, so the sizes reserved by the callers still hold: the
// name "a:b" is stored as "a b".
void append_clean(std::string& out, std::string_view s, bool name) {
  for (char c : s) {
    if (c == '\r' || c == '\n' || (name && c == ':')) c = ' ';
    out += c;
  }
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// For "Host:a\n" the colon is at 4 and the line feed at 6, so the value is one character from 5
// and the record is 7 long. Neither search can fail on a non-empty rest, since every stored record
// has both marks.
void fields::iterator::load() noexcept {
  if (rest_.empty()) {
    len_ = 0;
    cur_ = {};
    return;
  }
  const size_t colon = rest_.find(':');
  const size_t nl = rest_.find('\n', colon);
  cur_.name = rest_.substr(0, colon);
  cur_.value = rest_.substr(colon + 1, nl - colon - 1);
  len_ = nl + 1;
}

std::optional<std::string_view> fields::get(std::string_view name) const noexcept {
  for (const field& f : *this)
    if (iequals(f.name, name)) return f.value;
  return std::nullopt;
}

size_t fields::count(std::string_view name) const noexcept {
  size_t n = 0;
  for (const field& f : *this) n += iequals(f.name, name);
  return n;
}

void fields::add(std::string_view name, std::string_view value) {
  data_.reserve(data_.size() + name.size() + value.size() + 2);
  append_clean(data_, name, true);
  data_ += ':';
  append_clean(data_, value, false);
  data_ += '\n';
}

void fields::set(std::string_view name, std::string_view value) {
  if (!has(name)) {
    add(name, value);
    return;
  }
  std::string out;
  out.reserve(data_.size() + name.size() + value.size() + 2);
  bool placed = false;
  // The loop's views point into data_, which therefore stays untouched until the swap. Setting A
  // to 9 in A:1, B:2, A:3 gives A:9, B:2.
  for (const field& f : *this) {
    if (!iequals(f.name, name)) {
      out.append(f.name).append(1, ':').append(f.value).append(1, '\n');
    } else if (!placed) {
      placed = true;
      append_clean(out, name, true);
      out += ':';
      append_clean(out, value, false);
      out += '\n';
    }
  }
  data_.swap(out);
}

void fields::erase(std::string_view name) {
  if (!has(name)) return;
  std::string out;
  out.reserve(data_.size());
  for (const field& f : *this)
    if (!iequals(f.name, name)) out.append(f.name).append(1, ':').append(f.value).append(1, '\n');
  data_.swap(out);
}

}  // namespace kivosh::http
