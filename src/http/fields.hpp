// Header fields in arrival order, with first-occurrence lookups and duplicates kept. Stored as
// one text of "name:value\n" records: a header block of a million tiny fields costs about
// its own size, not a pair of heap strings per field.
#pragma once

#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace kivosh::http {

bool iequals(std::string_view a, std::string_view b) noexcept;
// v without the optional white space (blanks and tabs) around it, as field values and list
// elements are read.
std::string_view trim_ows(std::string_view v) noexcept;

class fields {
 public:
  struct field {
    std::string_view name;
    std::string_view value;
  };

  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = field;
    using difference_type = std::ptrdiff_t;
    using pointer = const field*;
    using reference = const field&;

    iterator() = default;
    reference operator*() const noexcept { return cur_; }
    pointer operator->() const noexcept { return &cur_; }
    iterator& operator++() noexcept {
      rest_.remove_prefix(len_);
      load();
      return *this;
    }
    iterator operator++(int) noexcept {
      iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const iterator& a, const iterator& b) noexcept {
      return a.rest_.data() == b.rest_.data() && a.rest_.size() == b.rest_.size();
    }

   private:
    friend class fields;
    explicit iterator(std::string_view rest) noexcept : rest_(rest) { load(); }
    void load() noexcept;

    std::string_view rest_;  // this record and those after it
    size_t len_ = 0;         // this record's length, line feed included
    field cur_;
  };

  iterator begin() const noexcept { return iterator(data_); }
  iterator end() const noexcept { return iterator(std::string_view(data_).substr(data_.size())); }
  bool empty() const noexcept { return data_.empty(); }

  // The value of the first field of that name (case-insensitive).
  std::optional<std::string_view> get(std::string_view name) const noexcept;
  bool has(std::string_view name) const noexcept { return get(name).has_value(); }
  size_t count(std::string_view name) const noexcept;

  // A line break in a name or value would end the header line early and let the rest pass
  // for a header of its own: it is stored as a blank (so is a colon in a name).
  void add(std::string_view name, std::string_view value);
  // Replaces every field of that name with one, in the place of the first.
  void set(std::string_view name, std::string_view value);
  void erase(std::string_view name);

  void clear() noexcept { data_.clear(); }
  // Clears and gives the storage back.
  void release() noexcept { std::string().swap(data_); }
  // Bytes held, for accounting.
  size_t capacity() const noexcept { return data_.capacity(); }

 private:
  std::string data_;
};

}  // namespace kivosh::http
