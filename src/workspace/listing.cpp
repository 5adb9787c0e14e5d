#include "workspace/listing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "json/encoder.hpp"
#include "sys/blocking.hpp"
#include "sys/fd.hpp"
#include "text/time.hpp"
#include "workspace/digest.hpp"
#include "workspace/snapshot.hpp"

namespace kivosh::workspace {

namespace asio = boost::asio;

namespace {

// Files of one directory per piece, and pieces walked in one step: small enough that both
// cores share even a few large files, large enough that a piece's hand-offs cost nothing
// beside its system calls.
constexpr size_t kPieceFiles = 64;
constexpr size_t kStepPieces = 4;
// Pieces produced but not yet written, per worker: the bound on what a listing holds while a
// slow client reads.
constexpr size_t kAheadPerWorker = 8;

// Consecutive files of one directory, in path order, and then their entries.
struct batch {
  sys::fd dir;  // a duplicate of the directory's descriptor: the walk moves on meanwhile
  std::string prefix;
  std::vector<std::string> names;
  bool claimed = false;
  bool done = false;
  std::string out;
};

void append_entry(std::string& out, std::string_view path, const struct stat& st,
                  const file_digest& d) {
  // The members of the listing's fileView, as the JSON writer puts them.
  out += ",{\"path\":";
  json::append_string(out, path);
  out += ",\"size\":";
  char num[24];
  const auto res = std::to_chars(num, num + sizeof num, d.size);
  out.append(num, res.ptr);
  out += ",\"modTime\":";
  json::append_string(out, text::format_utc(st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
  out += ",\"sha256\":";
  json::append_string(out, d.sha256);
  out += '}';
}

// Opens each file of the piece in its directory (a link put in its place meanwhile is not
// followed; a pipe does not block) and digests it; a file that cannot be opened, read, or is
// no longer regular is left out. False when the service ran short of descriptors or memory
// for one: that file is still there, so the listing fails rather than leave it out.
bool digest_batch(batch& b) {
  std::string path = b.prefix;
  for (const auto& name : b.names) {
    const int fd = ::openat(b.dir.get(), name.c_str(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
      if (sys::starved(errno)) return false;
      continue;
    }
    sys::fd file(fd);
    path.resize(b.prefix.size());
    path.append(name);
    struct stat st;
    auto d = digest_file(fd, path, st);
    if (d)
      append_entry(b.out, path, st, *d);
    else if (sys::starved(d.error().sys))
      return false;
  }
  b.dir.reset();
  std::vector<std::string>().swap(b.names);
  return true;
}

}  // namespace

struct listing::state : std::enable_shared_from_this<listing::state> {
  std::mutex mu;
  ordered_walk walk;  // advanced by one thread at a time: the one that set `walking`
  bool walking = false;
  bool walked = false;
  bool failed = false;
  std::deque<std::unique_ptr<batch>> window;  // in path order
  unsigned running = 0;
  unsigned workers = 1;
  std::function<void()> waiter;  // the reply, waiting for the front piece

  explicit state(ordered_walk w) : walk(std::move(w)) {}

  bool ready_locked() const {
    return failed || (!window.empty() && window.front()->done) || (window.empty() && walked);
  }
  bool work_locked() const {
    if (failed) return false;
    for (const auto& b : window)
      if (!b->claimed) return true;
    return !walked && !walking && window.size() < workers * kAheadPerWorker;
  }
  void wake_locked() {
    if (waiter && ready_locked()) std::exchange(waiter, nullptr)();
  }

  // Pool threads for the work there is, up to one per core. A thread that starts late and
  // finds nothing to do leaves at once.
  void kick_locked() {
    while (running < workers && work_locked()) {
      ++running;
      asio::post(sys::blocking_pool(), [self = shared_from_this()] { self->work(); });
    }
  }

  // One pool thread's share: digests the first piece nobody has taken, or walks on when none
  // is left and the window has room, until there is nothing to do. Never waits for the reply.
  void work() noexcept {
    std::unique_lock l(mu);
    try {
      while (!failed) {
        batch* b = nullptr;
        for (auto& p : window) {
          if (!p->claimed) {
            b = p.get();
            break;
          }
        }
        if (b) {
          b->claimed = true;
          l.unlock();
          const bool whole = digest_batch(*b);
          l.lock();
          b->done = true;
          if (!whole) {
            failed = true;
            break;
          }
          wake_locked();
          continue;
        }
        if (walked || walking || window.size() >= workers * kAheadPerWorker) break;
        walking = true;
        l.unlock();
        auto fresh = walk_on();
        l.lock();
        walking = false;
        if (!fresh) {
          failed = true;
          break;
        }
        for (auto& p : fresh->second) window.push_back(std::move(p));
        walked = !fresh->first;
        wake_locked();
      }
    } catch (...) {
      if (!l.owns_lock()) l.lock();
      walking = false;
      failed = true;
    }
    --running;
    wake_locked();
    // Given up: the last thread out drops what was produced.
    if (failed && running == 0) window.clear();
  }

  // The next few pieces of the walk; false first once the walk has ended; nullopt when the
  // walk or a piece's hold on its directory ran out of descriptors or memory.
  std::optional<std::pair<bool, std::vector<std::unique_ptr<batch>>>> walk_on() {
    std::vector<std::unique_ptr<batch>> fresh;
    bool lost = false;
    const file_visitor visit = [&](const file_entry& f) {
      const std::string_view dir = f.key.substr(0, f.dir_len);
      if (fresh.empty() || fresh.back()->names.size() >= kPieceFiles ||
          fresh.back()->prefix != dir) {
        auto b = std::make_unique<batch>();
        const int d = ::fcntl(f.dir, F_DUPFD_CLOEXEC, 0);
        if (d < 0) lost = true;
        b->dir.reset(d);
        b->prefix.assign(dir);
        fresh.push_back(std::move(b));
      }
      fresh.back()->names.emplace_back(f.name);
    };
    // A file at a time, so that a step of directories holding a file or two each still
    // makes a few pieces rather than hundreds (each holding a descriptor).
    bool more = true;
    for (size_t files = 0; more && files < kPieceFiles * kStepPieces && fresh.size() <= kStepPieces;
         ++files) {
      auto stepped = walk.step(1, visit);
      if (!stepped) return std::nullopt;
      more = *stepped;
    }
    if (lost) return std::nullopt;
    return std::pair{more, std::move(fresh)};
  }
};

namespace {

// The listings walking now, and those waiting for a turn (first come, first served).
struct turns {
  std::mutex mu;
  unsigned walking = 0;
  std::deque<std::function<void()>> waiting;
};

turns& listing_turns() {
  static turns t;
  return t;
}

}  // namespace

listing::turn::~turn() {
  auto& t = listing_turns();
  std::function<void()> next;
  {
    std::lock_guard l(t.mu);
    if (t.waiting.empty()) {
      --t.walking;
      return;
    }
    next = std::move(t.waiting.front());  // the turn passes on
    t.waiting.pop_front();
  }
  next();
}

http::task<> listing::wait_turn() {
  // Not a coroutine of its own: the awaitable of one asynchronous operation.
  return asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [](auto handler) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        std::function<void()> resume = [h] { asio::post(std::move(*h)); };
        auto& t = listing_turns();
        std::unique_lock l(t.mu);
        if (t.walking < std::max(1u, std::thread::hardware_concurrency())) {
          ++t.walking;
          l.unlock();
          resume();
          return;
        }
        t.waiting.push_back(std::move(resume));
      },
      asio::use_awaitable);
}

listing::~listing() {
  cancel();
}

sys::result<std::shared_ptr<listing>> listing::open(std::string_view workdir) {
  auto w = ordered_walk::open(workdir);
  if (!w) return sys::fail(std::move(w.error()));
  auto s = std::make_shared<state>(std::move(*w));
  s->workers = std::max(1u, std::thread::hardware_concurrency());
  return std::make_shared<listing>(std::move(s));
}

void listing::cancel() noexcept {
  std::lock_guard l(s_->mu);
  s_->failed = true;
  s_->waiter = nullptr;
  if (s_->running == 0) s_->window.clear();
}

http::task<> listing::ready() {
  // Not a coroutine of its own: the awaitable of one asynchronous operation.
  return asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [s = s_](auto handler) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        // Back to the reply's own executor (its event loop).
        std::function<void()> resume = [h] { asio::post(std::move(*h)); };
        std::unique_lock l(s->mu);
        if (s->ready_locked()) {
          l.unlock();
          resume();
          return;
        }
        s->waiter = std::move(resume);
        s->kick_locked();
      },
      asio::use_awaitable);
}

listing::piece listing::take() {
  std::lock_guard l(s_->mu);
  piece out;
  if (s_->failed) {
    out.kind = piece::failed;
  } else if (!s_->window.empty() && s_->window.front()->done) {
    out.body = std::move(s_->window.front()->out);
    s_->window.pop_front();
  } else if (s_->window.empty() && s_->walked) {
    out.kind = piece::end;
  } else {
    out.kind = piece::failed;  // taken before it was ready: a misuse, reported as a failure
  }
  // Room in the window: the walk may go on while this piece is written.
  s_->kick_locked();
  return out;
}

}  // namespace kivosh::workspace
