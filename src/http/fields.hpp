// Header fields in arrival order: first-occurrence lookups, duplicates kept, no size limits
// beyond the header block's own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kivosh::http {

bool iequals(std::string_view a, std::string_view b) noexcept;

struct field {
  std::string name;
  std::string value;
};

class fields {
 public:
  // The first field of that name (case-insensitive), or nullptr.
  const std::string* get(std::string_view name) const noexcept;
  bool has(std::string_view name) const noexcept { return get(name) != nullptr; }
  size_t count(std::string_view name) const noexcept;
  // Replaces every field of that name with one.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void erase(std::string_view name);
  void clear() noexcept { v_.clear(); }
  const std::vector<field>& all() const noexcept { return v_; }

 private:
  std::vector<field> v_;
};

}  // namespace kivosh::http
