// The listing of the workspace (GET /files) produced piece by piece, in path order, on the
// file pool, while the reply is written: what is held at any time is a bounded window of
// pieces and the sorted names of the directories on the way down, however large the tree.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "http/message.hpp"
#include "sys/error.hpp"

namespace kivosh::workspace {

class listing {
 public:
  struct piece {
    enum kind_t { text, end, failed } kind = text;
    // For text: whole entries of the "files" array, each preceded by a comma (the reply drops
    // the first one). May be empty (every file of a piece left out).
    std::string body;
  };

  // Opens the workspace and reads its own entries (blocking: on the file pool). Fails as the
  // snapshot does, before anything has been sent.
  static sys::result<std::shared_ptr<listing>> open(std::string_view workdir);

  // Waits until the next piece, in order, is ready: produced meanwhile by pool threads, never
  // more than a few pieces per core ahead of the reply. Resumes on the caller's executor.
  http::task<> ready();
  // The next piece, once ready.
  piece take();
  // The reply is not wanted any more: the pool threads stop at their next step.
  void cancel() noexcept;

  // A turn to list: at most one listing per processor walks at a time, and the others wait
  // in wait_turn, in order, holding nothing but their request. Once it returns, the caller
  // holds a turn, which it hands to a `turn` at once: the turn passes on when that ends.
  static http::task<> wait_turn();
  class turn {
   public:
    turn() = default;
    turn(const turn&) = delete;
    turn& operator=(const turn&) = delete;
    ~turn();
  };

  struct state;
  explicit listing(std::shared_ptr<state> s) : s_(std::move(s)) {}
  ~listing();

 private:
  std::shared_ptr<state> s_;
};

}  // namespace kivosh::workspace
