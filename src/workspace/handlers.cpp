#include "workspace/handlers.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "json/encoder.hpp"
#include "json/write_json.hpp"
#include "sys/blocking.hpp"
#include "text/time.hpp"
#include "text/unicode.hpp"
#include "workspace/digest.hpp"
#include "workspace/root.hpp"
#include "workspace/snapshot.hpp"

namespace kivosh {

namespace {

std::string error_json(std::string_view text) {
  json::writer j;
  j.begin_object().key("error").value(text).end_object();
  return j.take();
}

// One file of the listing, filled in by whichever thread digests it.
struct listed {
  std::string path;
  struct timespec mod;
  workspace::file_digest digest;  // sha256 empty when the digest failed
};

// Files opened by the walk, waiting for a thread to digest them. Bounded: the walk digests a
// file itself rather than wait for room, so few descriptors are ever open at once.
class digest_queue {
 public:
  struct job {
    sys::fd file;
    listed* into;
  };

  // Queues a job, or gives it back when the queue is full.
  std::optional<job> offer(job j) {
    std::lock_guard l(mu_);
    if (jobs_.size() >= kRoom) return j;
    jobs_.push_back(std::move(j));
    ready_.notify_one();
    return std::nullopt;
  }
  std::optional<job> take() {
    std::unique_lock l(mu_);
    ready_.wait(l, [&] { return !jobs_.empty() || closed_; });
    if (jobs_.empty()) return std::nullopt;
    job j = std::move(jobs_.front());
    jobs_.pop_front();
    return j;
  }
  void close() {
    std::lock_guard l(mu_);
    closed_ = true;
    ready_.notify_all();
  }
  size_t waiting() {
    std::lock_guard l(mu_);
    return jobs_.size();
  }

 private:
  static constexpr size_t kRoom = 64;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<job> jobs_;
  bool closed_ = false;
};

void digest(digest_queue::job& j) {
  if (auto d = workspace::digest_file(j.file.get(), j.into->path)) j.into->digest = std::move(*d);
  j.file.reset();
}

// The walk opens each regular file in its directory as it meets it, and hands it to the
// digests, which run on every core meanwhile: a file costs no second look-up from the top,
// whatever its depth. The reply is then written in path order, the same bytes as a sequential
// listing. Helpers are extra hands only: one that cannot be started (the process limit may be
// spent by a program) leaves the work to the walk's own thread.
sys::result<std::string> list_workspace(const std::string& workdir) {
  std::deque<listed> files;  // stable addresses while it grows
  digest_queue queue;
  std::atomic<bool> helper_failed{false};
  std::vector<std::jthread> helpers;
  // On every way out, the queue is closed before the helpers are joined.
  struct close_first {
    digest_queue& q;
    ~close_first() { q.close(); }
  } closing{queue};
  const unsigned max_helpers = std::max(1u, std::thread::hardware_concurrency()) - 1;
  bool may_add_helpers = true;
  auto walked = workspace::walk_files(workdir, SIZE_MAX, [&](const workspace::file_entry& f) {
    files.push_back(listed{std::string(f.key), f.st.st_mtim, {}});
    // A link put in the file's place meanwhile is not followed; a pipe does not block.
    const int fd =
        ::openat(f.dir, f.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return;  // gone or unreadable: left out
    auto left = queue.offer({sys::fd(fd), &files.back()});
    if (left) digest(*left);
    // Helpers only once there is a backlog: a small workspace is not worth a thread.
    if (may_add_helpers && helpers.size() < max_helpers && queue.waiting() > 4) {
      try {
        helpers.emplace_back([&] {
          try {
            while (auto j = queue.take()) digest(*j);
          } catch (...) {
            // A file whose digest was lost would be left out without a word: the listing fails.
            helper_failed = true;
            queue.close();
          }
        });
      } catch (const std::system_error&) {
        may_add_helpers = false;
      }
    }
  });
  queue.close();
  while (auto j = queue.take()) digest(*j);
  helpers.clear();  // joins
  if (!*walked) return sys::fail(std::move(walked->error()));
  if (helper_failed) return sys::fail("out of memory");

  std::vector<const listed*> order;
  order.reserve(files.size());
  for (const auto& f : files)
    if (!f.digest.sha256.empty()) order.push_back(&f);
  std::sort(order.begin(), order.end(),
            [](const listed* a, const listed* b) { return a->path < b->path; });
  json::writer j;
  j.begin_object().key("files").begin_array();
  for (const listed* f : order) {
    j.begin_object()
        .key("path")
        .value(f->path)
        .key("size")
        .value(f->digest.size)
        .key("modTime")
        .value(text::format_utc(f->mod.tv_sec, f->mod.tv_nsec))
        .key("sha256")
        .value(f->digest.sha256)
        .end_object();
  }
  j.end_array().end_object();
  return j.take();
}

// A download path: non-empty, no backslash, valid UTF-8, and either "." or elements that are
// neither empty, "." nor "..".
bool valid_path(std::string_view p) {
  if (p.empty() || p.find('\\') != std::string_view::npos || !text::valid_utf8(p)) return false;
  if (p == ".") return true;
  for (;;) {
    size_t slash = p.find('/');
    std::string_view el = p.substr(0, slash);
    if (el.empty() || el == "." || el == "..") return false;
    if (slash == std::string_view::npos) return true;
    p.remove_prefix(slash + 1);
  }
}

struct opened {
  enum { ok, root_failed, not_found } state = not_found;
  std::string error;
  sys::fd file;
  std::uint64_t size = 0;
};

opened open_download(const std::string& workdir, const std::string& rel) {
  opened o;
  auto ws = workspace::root::open(workdir);
  if (!ws) {
    o.state = opened::root_failed;
    o.error = ws.error().text;
    return o;
  }
  if (rel == ".") return o;  // the workspace itself, a directory
  // A link named directly is refused; links on the way are followed within the workspace.
  auto st = ws->lstat(rel);
  if (!st || !S_ISREG(st->st_mode)) return o;
  auto f = ws->open_read(rel);
  if (!f) return o;
  struct stat fst;
  if (::fstat(f->get(), &fst) != 0 || !S_ISREG(fst.st_mode)) return o;
  o.state = opened::ok;
  o.file = std::move(*f);
  o.size = std::uint64_t(fst.st_size);
  return o;
}

}  // namespace

http::task<> handleList(std::string_view ws, http::request&, http::response& w) {
  std::string workdir(ws);
  auto l = co_await sys::offload([&] { return list_workspace(workdir); });
  // Not one conditional expression: g++ 12 destroys a temporary of a conditional inside a
  // co_await twice.
  if (!l) {
    co_await writeJSON(w, 500, error_json(l.error().text));
    co_return;
  }
  co_await writeJSON(w, 200, *l);
}

http::task<> handleGet(std::string_view ws, http::request& r, http::response& w) {
  std::string rel(r.param("path"));
  if (!valid_path(rel)) {
    co_await writeJSON(w, 400, R"({"error":"invalid path"})");
    co_return;
  }
  std::string workdir(ws);
  auto opening =
      co_await sys::offload([&]() -> sys::result<opened> { return open_download(workdir, rel); });
  if (!opening) {
    co_await writeJSON(w, 500, error_json(opening.error().text));
    co_return;
  }
  opened& o = *opening;
  if (o.state == opened::root_failed) {
    co_await writeJSON(w, 500, error_json(o.error));
    co_return;
  }
  if (o.state == opened::not_found) {
    co_await writeJSON(w, 404, R"({"error":"not found"})");
    co_return;
  }
  std::string_view base = rel;
  if (size_t slash = base.rfind('/'); slash != std::string_view::npos)
    base.remove_prefix(slash + 1);
  w.header().set("Content-Type", "application/octet-stream");
  w.header().set("Content-Length", std::to_string(o.size));
  w.header().set("Content-Disposition", "attachment; filename=" + text::quote(base));
  w.header().set("X-Content-Type-Options", "nosniff");
  co_await w.send_file(o.file.get(), o.size);
}

}  // namespace kivosh
