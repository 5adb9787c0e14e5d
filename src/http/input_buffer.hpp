// The bytes a connection has received and not yet used. It grows only as far as a caller's
// limit lets it, and an idle connection gives its storage back.
#pragma once

#include <cstring>
#include <memory>
#include <span>
#include <string_view>

namespace kivosh::http {

class input_buffer {
 public:
  std::string_view data() const noexcept { return {p_.get() + begin_, end_ - begin_}; }
  size_t size() const noexcept { return end_ - begin_; }
  bool empty() const noexcept { return begin_ == end_; }
  size_t capacity() const noexcept { return cap_; }

  void consume(size_t n) noexcept {
    begin_ += n < size() ? n : size();
    if (begin_ == end_) begin_ = end_ = 0;
  }

  // Room for n more bytes at the end. The unused bytes move to the front when that makes the
  // room; otherwise the storage doubles, so filling it costs linear time in all.
  std::span<char> prepare(size_t n) {
    if (cap_ - end_ < n) {
      const size_t used = size();
      if (used + n <= cap_ && begin_ >= used) {
        std::memmove(p_.get(), p_.get() + begin_, used);
      } else {
        size_t cap = cap_ ? cap_ : n;
        while (cap < used + n) cap *= 2;
        auto q = std::make_unique_for_overwrite<char[]>(cap);
        if (used) std::memcpy(q.get(), p_.get() + begin_, used);
        p_ = std::move(q);
        cap_ = cap;
      }
      begin_ = 0;
      end_ = used;
    }
    return {p_.get() + end_, cap_ - end_};
  }
  void commit(size_t n) noexcept { end_ += n; }

  // Gives the storage back once everything has been used.
  void release() noexcept {
    if (!empty()) return;
    p_.reset();
    cap_ = begin_ = end_ = 0;
  }

 private:
  std::unique_ptr<char[]> p_;
  size_t cap_ = 0, begin_ = 0, end_ = 0;
};

}  // namespace kivosh::http
