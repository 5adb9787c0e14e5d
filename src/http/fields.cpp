#include "http/fields.hpp"

#include <algorithm>

namespace kivosh::http {

namespace {
char lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
}
}  // namespace

bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

const std::string* fields::get(std::string_view name) const noexcept {
  for (const auto& f : v_)
    if (iequals(f.name, name)) return &f.value;
  return nullptr;
}

size_t fields::count(std::string_view name) const noexcept {
  return size_t(
      std::count_if(v_.begin(), v_.end(), [&](const field& f) { return iequals(f.name, name); }));
}

void fields::set(std::string_view name, std::string_view value) {
  erase(name);
  add(name, value);
}

void fields::add(std::string_view name, std::string_view value) {
  v_.push_back(field{std::string(name), std::string(value)});
}

void fields::erase(std::string_view name) {
  std::erase_if(v_, [&](const field& f) { return iequals(f.name, name); });
}

}  // namespace kivosh::http
