// Owning file descriptor: closed exactly once, on every way out.
#pragma once

#include <unistd.h>

#include <utility>

namespace kivosh::sys {

// Move-only owner of one descriptor, with -1 for none; a move leaves the source at -1, so only one
// owner closes it.
class fd {
 public:
  fd() = default;
  explicit fd(int v) noexcept : v_(v) {}
  fd(fd&& o) noexcept : v_(std::exchange(o.v_, -1)) {}
  fd& operator=(fd&& o) noexcept {
    // On self-move, reset() would close the descriptor and leave -1 behind.
    if (this != &o) {
      reset();
      v_ = std::exchange(o.v_, -1);
    }
    return *this;
  }
  fd(const fd&) = delete;
  fd& operator=(const fd&) = delete;
  ~fd() { reset(); }

  int get() const noexcept { return v_; }
  explicit operator bool() const noexcept { return v_ >= 0; }
  int release() noexcept { return std::exchange(v_, -1); }
  void reset(int v = -1) noexcept {
    if (v_ >= 0) ::close(v_);
    v_ = v;
  }

 private:
  int v_ = -1;
};

}  // namespace kivosh::sys
