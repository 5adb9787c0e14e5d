#include "workspace/snapshot.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "sys/blocking.hpp"
#include "sys/error.hpp"
#include "sys/fd.hpp"
#include "workspace/root.hpp"

namespace kivosh::workspace {
namespace {

namespace asio = boost::asio;

// Descriptors one walk holds for directories it still has to come back to. Deeper than that,
// the shallowest are closed, and opened again on the way back up through ".." of the
// directory just finished, checked by device and inode: each level is climbed once, so a tree
// of any depth costs time linear in its entries, and a directory moved away meanwhile is
// noticed (the rest of it is then left out) rather than followed.
constexpr size_t kHeldDirs = 32;
constexpr size_t kDirBuffer = 64 * 1024;

// Depth-first over an explicit stack, so no depth of tree can overflow the thread's stack.
// Every directory is opened relative to its parent's descriptor with O_NOFOLLOW: a link put
// in place of a directory while we walk is not entered.
class walker {
 public:
  // root: the directory to walk, whose entries' keys begin with prefix ("" for the workspace,
  // "sub/dir/" for a subtree).
  walker(int root, const file_visitor& visit, size_t budget, std::string prefix = {})
      : root_(root),
        visit_(visit),
        budget_(budget),
        buf_(std::make_unique_for_overwrite<char[]>(kDirBuffer)),
        key_(std::move(prefix)) {}

  // Whether the walk gave up because it met more names than its budget.
  bool cut() const noexcept { return cut_; }

  // Reads the workspace's own entries; 0 or the errno of a failed read.
  int start() {
    frames_.push_back(frame{sys::fd(), key_.size(), 0, 0, 0, {}});
    return read_dir(root_, frames_.back().subdirs);
  }

  // Reads only the root's own entries: its files go to the visitor, its subdirectories to
  // `subdirs` (the caller walks them, or has them walked).
  int read_root(std::vector<std::string>& subdirs) { return read_dir(root_, subdirs); }

  // Walks the subdirectories found so far, and theirs, to the end.
  void run() {
    while (!frames_.empty() && !cut_) {
      frame& top = frames_.back();
      key_.resize(top.prefix);
      if (top.subdirs.empty()) {
        pop();
        continue;
      }
      const int parent = dir_of_top();
      if (parent < 0) {  // moved or gone while we were deeper: the rest of it is lost
        top.subdirs.clear();
        continue;
      }
      const std::string name = std::move(top.subdirs.back());
      top.subdirs.pop_back();
      const int d = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (d < 0) continue;  // unreadable, or no longer a directory: contributes nothing
      sys::fd child(d);
      struct stat st;
      if (::fstat(d, &st) != 0) continue;
      key_.append(name).push_back('/');
      std::vector<std::string> subdirs;
      read_dir(d, subdirs);  // a failure part-way keeps what was read
      if (subdirs.empty()) continue;
      const size_t depth = top.depth + 1;
      // A parent with nothing left to walk is dropped before its child is held, so a long
      // chain of single subdirectories costs one descriptor rather than one per level. The
      // workspace's own frame stays: its descriptor is borrowed.
      if (top.subdirs.empty() && frames_.size() > 1) pop();
      frames_.push_back(
          frame{std::move(child), key_.size(), depth, st.st_dev, st.st_ino, std::move(subdirs)});
      while (frames_.size() - first_open_ > kHeldDirs) frames_[first_open_++].dir.reset();
    }
  }

 private:
  struct frame {
    sys::fd dir;    // empty for the workspace (borrowed) and while closed for depth
    size_t prefix;  // the keys of its entries start with key_'s first `prefix` bytes
    size_t depth;   // levels below the workspace
    dev_t dev;      // what ".." must lead back to
    ino_t ino;
    std::vector<std::string> subdirs;  // still to walk, next one last
  };

  // Hands the regular files of directory d to the visitor and collects its subdirectories.
  int read_dir(int d, std::vector<std::string>& subdirs) {
    const size_t prefix = key_.size();
    int err = 0;
    for (;;) {
      const ssize_t n = ::getdents64(d, buf_.get(), kDirBuffer);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      for (ssize_t off = 0; off < n;) {
        const auto* e = reinterpret_cast<const struct dirent64*>(buf_.get() + off);
        off += e->d_reclen;
        if (budget_-- == 0) {
          cut_ = true;
          return 0;
        }
        const char* name = e->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
        // The entry's type spares a metadata read for everything but files: a directory is
        // opened anyway (and refused if it has become a link), and links, pipes, sockets and
        // devices are never keys. Unknown types are looked up.
        if (e->d_type == DT_DIR) {
          subdirs.emplace_back(name);
          continue;
        }
        if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
        struct stat st;
        if (::fstatat(d, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
        if (S_ISREG(st.st_mode)) {
          key_.append(name);
          visit_(file_entry{d, name, key_, prefix, st});
          key_.resize(prefix);
        } else if (S_ISDIR(st.st_mode)) {
          subdirs.emplace_back(name);
        }
      }
    }
    // Taken from the back: ascending byte order. The result does not depend on it; the
    // order just makes the walk repeatable.
    std::sort(subdirs.begin(), subdirs.end(), std::greater<>());
    return err;
  }

  // Finishing a directory keeps its descriptor for the way back up.
  void pop() {
    frame& f = frames_.back();
    if (f.dir) {
      below_ = std::move(f.dir);
      below_depth_ = f.depth;
    }
    frames_.pop_back();
    first_open_ = std::min(first_open_, std::max<size_t>(frames_.size(), 1));
  }

  // The descriptor of the directory on top. One closed for depth is opened again by climbing
  // from the directory finished last (which lies below it) through "..": real parents only,
  // never a link, and it must be the same directory as before.
  int dir_of_top() {
    const size_t i = frames_.size() - 1;
    if (i == 0) return root_;
    frame& f = frames_[i];
    if (f.dir) return f.dir.get();
    if (!below_ || below_depth_ <= f.depth) return -1;
    sys::fd cur = std::move(below_);
    for (size_t level = below_depth_; level > f.depth; --level) {
      const int up = ::openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (up < 0) return -1;
      cur.reset(up);
    }
    struct stat st;
    if (::fstat(cur.get(), &st) != 0 || st.st_dev != f.dev || st.st_ino != f.ino) return -1;
    f.dir = std::move(cur);
    first_open_ = i;
    return f.dir.get();
  }

  int root_;
  const file_visitor& visit_;
  size_t budget_;
  bool cut_ = false;
  std::unique_ptr<char[]> buf_;
  std::string key_;  // the key prefix of the directory being read
  std::vector<frame> frames_;
  size_t first_open_ = 1;  // frames [1, first_open_) are closed for depth; the rest are open
  sys::fd below_;          // the directory finished last, for climbing back
  size_t below_depth_ = 0;
};

// The workspace directory to walk, or nothing when the path holds no workspace files: a
// path that is a file, pipe, device or symbolic link holds none. The walk follows no link,
// the one at the workspace path itself included, though the root handle of a download does.
sys::result<std::optional<root>> open_workspace(std::string_view workdir) {
  // The usual case first, in one call: a directory that opens.
  auto r = root::open_unlinked(workdir);
  if (r) return std::optional<root>(std::move(*r));
  const std::string path(workdir);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return sys::fail(sys::os_error("lstat", path, errno));
  if (!S_ISDIR(st.st_mode)) return std::nullopt;
  return sys::fail(std::move(r.error()));  // a directory that cannot be opened
}

// Appends the files a walk meets to a tree, one record per directory (a directory's files
// arrive together).
file_visitor tree_builder(tree& t) {
  return [&t](const file_entry& f) {
    const std::string_view dir = f.key.substr(0, f.dir_len);
    if (t.dirs.empty() || t.prefix(t.dirs.back()) != dir) {
      t.dirs.push_back(tree::dir{static_cast<std::uint32_t>(t.text.size()),
                                 static_cast<std::uint32_t>(dir.size()),
                                 static_cast<std::uint32_t>(t.files.size()), 0});
      t.text.append(dir);
    }
    const std::string_view name = f.key.substr(f.dir_len);
    t.files.push_back(tree::file{static_cast<std::uint32_t>(t.text.size()),
                                 static_cast<std::uint32_t>(name.size()),
                                 static_cast<std::int64_t>(f.st.st_size), f.st.st_mtim});
    t.text.append(name);
    ++t.dirs.back().count;
  };
}

// Subtrees to share out: the root's subdirectories, and theirs while they are few (a
// workspace holding one project folder still splits below it). Each is opened here, beneath
// the root, and its files on the way down are recorded.
struct subtree {
  sys::fd dir;
  std::string prefix;
};

std::vector<subtree> split(int root, std::vector<std::string> names, const file_visitor& visit) {
  constexpr size_t kEnough = 8;
  constexpr int kMaxLevels = 3;
  std::vector<subtree> out;
  for (auto& n : names) {
    const int d = ::openat(root, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (d >= 0) out.push_back(subtree{sys::fd(d), n + "/"});
  }
  for (int level = 1; level < kMaxLevels && !out.empty() && out.size() < kEnough; ++level) {
    std::vector<subtree> next;
    for (auto& t : out) {
      std::vector<std::string> below;
      walker w(t.dir.get(), visit, SIZE_MAX, t.prefix);
      w.read_root(below);  // a failure part-way keeps what was read
      for (auto& n : below) {
        const int d =
            ::openat(t.dir.get(), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (d >= 0) next.push_back(subtree{sys::fd(d), t.prefix + n + "/"});
      }
    }
    out = std::move(next);
  }
  return out;
}

// Whole subtrees taken in turn by the calling thread and helpers on the file pool. A helper
// that starts late finds nothing left and leaves; the caller waits only for helpers that took
// work, so a busy pool never holds it up.
struct shared_walk {
  std::vector<subtree> work;
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::condition_variable idle;
  int busy = 0;
  bool failed = false;      // a helper lost its part, under mu
  std::vector<tree> parts;  // one per helper that took work, under mu

  void walk_some(tree& into) {
    auto visit = tree_builder(into);
    for (size_t i; (i = next.fetch_add(1)) < work.size();) {
      walker w(work[i].dir.get(), visit, SIZE_MAX, work[i].prefix);
      if (w.start() == 0) w.run();
      work[i].dir.reset();
    }
  }
};

void merge(tree& into, const tree& part) {
  const auto text_at = static_cast<std::uint32_t>(into.text.size());
  const auto file_at = static_cast<std::uint32_t>(into.files.size());
  into.text.append(part.text);
  into.files.reserve(into.files.size() + part.files.size());
  for (tree::file f : part.files) {
    f.name_at += text_at;
    into.files.push_back(f);
  }
  into.dirs.reserve(into.dirs.size() + part.dirs.size());
  for (tree::dir d : part.dirs) {
    d.prefix_at += text_at;
    d.first += file_at;
    into.dirs.push_back(d);
  }
}

sys::result<tree> walk_shared(std::vector<subtree> work, tree own) {
  auto shared = std::make_shared<shared_walk>();
  shared->work = std::move(work);
  const unsigned helpers = std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()) - 1,
                                            shared->work.size() - 1);
  for (unsigned h = 0; h < helpers; ++h) {
    asio::post(sys::blocking_pool(), [shared] {
      {
        std::lock_guard l(shared->mu);
        if (shared->next.load() >= shared->work.size()) return;
        ++shared->busy;
      }
      // Nothing may leave a pool thread: a helper that fails (out of memory) makes the whole
      // walk fail, as the subtrees it took are lost.
      bool failed = false;
      tree part;
      try {
        shared->walk_some(part);
      } catch (...) {
        failed = true;
      }
      std::lock_guard l(shared->mu);
      if (failed) {
        shared->failed = true;
      } else {
        try {
          shared->parts.push_back(std::move(part));
        } catch (...) {
          shared->failed = true;
        }
      }
      if (--shared->busy == 0) shared->idle.notify_all();
    });
  }
  shared->walk_some(own);
  std::unique_lock l(shared->mu);
  shared->idle.wait(l, [&] { return shared->busy == 0; });
  if (shared->failed)
    return sys::fail(sys::error{"out of memory", ENOMEM, sys::error_kind::platform});
  for (const auto& p : shared->parts) merge(own, p);
  shared->parts.clear();
  return own;
}

}  // namespace

std::optional<sys::status> walk_files(std::string_view workdir, size_t names,
                                      const file_visitor& visit) {
  auto ws = open_workspace(workdir);
  if (!ws) return sys::fail(std::move(ws.error()));
  if (!*ws) return sys::status{};
  walker w((*ws)->fd(), visit, names);
  if (const int err = w.start(); err != 0)
    return sys::fail(sys::os_error("readdir", std::string(workdir), err));
  w.run();
  if (w.cut()) return std::nullopt;
  return sys::status{};
}

std::optional<sys::result<tree>> read_tree_within(std::string_view workdir, size_t names) {
  tree t;
  auto walked = walk_files(workdir, names, tree_builder(t));
  if (!walked) return std::nullopt;
  if (!*walked) return sys::fail(std::move(walked->error()));
  return t;
}

sys::result<tree> read_tree(std::string_view workdir) {
  auto ws = open_workspace(workdir);
  if (!ws) return sys::fail(std::move(ws.error()));
  tree t;
  if (!*ws) return t;
  const int root = (*ws)->fd();
  auto visit = tree_builder(t);
  walker top(root, visit, SIZE_MAX);
  std::vector<std::string> subdirs;
  if (const int err = top.read_root(subdirs); err != 0)
    return sys::fail(sys::os_error("readdir", std::string(workdir), err));
  auto work = split(root, std::move(subdirs), visit);
  if (work.empty()) return t;
  return walk_shared(std::move(work), std::move(t));
}

std::optional<sys::result<snapshot_map>> snapshot_within(std::string_view workdir, size_t names) {
  auto t = read_tree_within(workdir, names);
  if (!t) return std::nullopt;
  if (!*t) return sys::fail(std::move(t->error()));
  return to_map(**t);
}

sys::result<snapshot_map> snapshot(std::string_view workdir) {
  auto t = read_tree(workdir);
  if (!t) return sys::fail(std::move(t.error()));
  return to_map(*t);
}

snapshot_map to_map(const tree& t) {
  snapshot_map out;
  out.reserve(t.files.size());
  for (const auto& d : t.dirs) {
    for (const auto& f : t.files_of(d)) {
      std::string key(t.prefix(d));
      key.append(t.name(f));
      out.try_emplace(std::move(key), fileState{f.size, f.mod});
    }
  }
  return out;
}

}  // namespace kivosh::workspace
