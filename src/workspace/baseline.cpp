#include "workspace/baseline.hpp"

#include <atomic>
#include <boost/asio/post.hpp>

#include "sys/blocking.hpp"
#include "workspace/changes.hpp"
#include "workspace/digest.hpp"
#include "workspace/root.hpp"

namespace kivosh::workspace {

namespace {

namespace asio = boost::asio;

// Workspaces up to this many directory entries are walked on the event loop's own thread, and
// the changed files digested there when they hold no more than this many bytes in all: well
// under a millisecond of work either way, less than a hand-off to the file pool costs.
constexpr size_t kInlineNames = 256;
constexpr std::int64_t kInlineDigestBytes = 256 * 1024;

// Whether the workspace was small when last walked. A walk tried here and given up half-way
// is wasted, so a workspace that was large goes straight to the file pool; only where a walk
// runs depends on it, never what it finds.
std::atomic<bool> small_workspace{true};

bool is_small(const tree& t) {
  return t.size() <= kInlineNames;
}

sys::result<tree> in_context(sys::result<tree> t) {
  if (!t) return sys::fail(sys::wrap("workspace", std::move(t.error())));
  return t;
}

// A file that can no longer be digested (gone, replaced, unreadable) is left out; one the
// service ran short of descriptors or memory for fails the run, as it is still there.
sys::result<std::vector<changed_file>> digest(std::string_view workdir,
                                              std::vector<change> changed) {
  std::vector<changed_file> list;
  if (changed.empty()) return list;
  auto ws = root::open(workdir);
  if (!ws) {
    if (sys::starved(ws.error().sys)) return sys::fail(sys::wrap("workspace", ws.error()));
    return list;  // digests fail alike when the workspace cannot be opened
  }
  for (auto& c : changed) {
    auto d = fileSHA256(*ws, c.path);
    if (d)
      list.push_back(changed_file{std::move(c.path), d->size, std::move(d->sha256)});
    else if (sys::starved(d.error().sys))
      return sys::fail(sys::wrap("workspace", std::move(d.error())));
  }
  return list;
}

// Giving the blocks of a large walk's records back to the system takes a millisecond or two
// at 100,000 files; on the file pool it does not hold up the result.
void release_later(tree t) {
  try {
    asio::post(sys::blocking_pool(), [t = std::move(t)]() mutable { t = tree(); });
  } catch (...) {
    // Not posted: released here, as `t` goes.
  }
}

sys::result<std::vector<changed_file>> walk_and_digest(std::string_view workdir, const tree& before,
                                                       const std::function<void()>& walked) {
  auto changed = read_changes(workdir, before);
  if (walked) walked();
  if (!changed) return sys::fail(sys::wrap("workspace", std::move(changed.error())));
  return digest(workdir, std::move(*changed));
}

}  // namespace

sys::task<sys::result<baseline>> baseline::take(std::string_view workdir) {
  std::string dir(workdir);
  if (small_workspace.load(std::memory_order_relaxed)) {
    if (auto small = read_tree_within(dir, kInlineNames)) {
      auto t = in_context(std::move(*small));
      if (!t) co_return sys::fail(std::move(t.error()));
      co_return baseline(std::move(dir), std::move(*t));
    }
  }
  auto t = co_await sys::offload([&] { return in_context(read_tree(dir)); });
  small_workspace.store(t && is_small(*t), std::memory_order_relaxed);
  if (!t) co_return sys::fail(std::move(t.error()));
  co_return baseline(std::move(dir), std::move(*t));
}

sys::task<sys::result<std::vector<changed_file>>> baseline::changes_since(
    const std::function<void()>& walked) && {
  if (is_small(before_)) {
    if (auto small = read_changes_within(workdir_, before_, kInlineNames)) {
      if (walked) walked();
      if (!*small) co_return sys::fail(sys::wrap("workspace", std::move(small->error())));
      std::int64_t bytes = 0;
      for (const auto& c : **small) bytes += c.size;
      if (bytes <= kInlineDigestBytes) co_return digest(workdir_, std::move(**small));
    }
  }
  // On the pool the workspace is walked again with the digests, as the files may have changed
  // since a walk here.
  auto list = co_await sys::offload([&] { return walk_and_digest(workdir_, before_, walked); });
  release_later(std::move(before_));
  co_return list;
}

}  // namespace kivosh::workspace
