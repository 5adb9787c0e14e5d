#include "workspace/snapshot.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "sys/fd.hpp"
#include "workspace/path_error.hpp"
#include "workspace/root.hpp"

namespace kivosh::workspace {
namespace {

// Descriptors one walk may hold for directories it still has to come back to. Beyond that the
// shallowest are closed and opened again from the top when the walk returns to them, so a
// deep tree cannot exhaust the process's descriptors (the server needs them for its clients).
constexpr size_t kHeldDirs = 32;
constexpr size_t kDirBuffer = 64 * 1024;

// Depth-first over an explicit stack, so no depth of tree can overflow the thread's stack.
// Every directory is opened relative to its parent's descriptor with O_NOFOLLOW: a link put
// in place of a directory while we walk is not entered, and no path is resolved from the top
// through anything but real directories.
class walker {
 public:
  walker(int root, snapshot_map& out, size_t budget)
      : root_(root),
        out_(out),
        budget_(budget),
        buf_(std::make_unique_for_overwrite<char[]>(kDirBuffer)) {}

  // Whether the walk gave up because it met more names than its budget.
  bool cut() const noexcept { return cut_; }

  // Reads the workspace's own entries; 0 or the errno of a failed read.
  int start() {
    frames_.push_back(frame{sys::fd(), 0, {}});
    return read_dir(root_, frames_.back().subdirs);
  }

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
      if (parent < 0) {  // it vanished while we were deeper: the rest of it is lost
        top.subdirs.clear();
        continue;
      }
      const std::string name = std::move(top.subdirs.back());
      top.subdirs.pop_back();
      const int d = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (d < 0) continue;  // unreadable, or no longer a directory: contributes nothing
      sys::fd child(d);
      key_.append(name).push_back('/');
      std::vector<std::string> subdirs;
      read_dir(child.get(), subdirs);  // a failure part-way keeps what was read
      if (subdirs.empty()) continue;
      // A parent with nothing left to walk is dropped before its child is held, so a long
      // chain of single subdirectories costs one descriptor rather than one per level. The
      // workspace's own frame stays: its descriptor is borrowed.
      if (top.subdirs.empty() && frames_.size() > 1) pop();
      frames_.push_back(frame{std::move(child), key_.size(), std::move(subdirs)});
      while (frames_.size() - first_open_ > kHeldDirs) frames_[first_open_++].dir.reset();
    }
  }

 private:
  struct frame {
    sys::fd dir;    // empty for the workspace (borrowed) and while closed for depth
    size_t prefix;  // the keys of its entries start with key_'s first `prefix` bytes
    std::vector<std::string> subdirs;  // still to walk, next one last
  };

  // Records the regular files of directory d under key_ and collects its subdirectories.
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
          out_.try_emplace(key_, fileState{static_cast<std::int64_t>(st.st_size), st.st_mtim});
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

  void pop() {
    frames_.pop_back();
    first_open_ = std::min(first_open_, std::max<size_t>(frames_.size(), 1));
  }

  // The descriptor of the directory on top, opened again from the workspace when it was
  // closed for depth. Only real directories are passed on the way, never links.
  int dir_of_top() {
    const size_t i = frames_.size() - 1;
    if (i == 0) return root_;
    frame& f = frames_[i];
    if (f.dir) return f.dir.get();
    std::string path = key_.substr(0, f.prefix);
    std::replace(path.begin(), path.end(), '/', '\0');
    sys::fd cur;
    for (size_t at = 0; at < path.size(); at += std::char_traits<char>::length(&path[at]) + 1) {
      const int d = ::openat(cur ? cur.get() : root_, &path[at],
                             O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (d < 0) return -1;
      cur.reset(d);
    }
    f.dir = std::move(cur);
    first_open_ = i;
    return f.dir.get();
  }

  int root_;
  snapshot_map& out_;
  size_t budget_;
  bool cut_ = false;
  std::unique_ptr<char[]> buf_;
  std::vector<frame> frames_;
  size_t first_open_ = 1;  // frames [1, first_open_) are closed for depth; the rest are open
  std::string key_;        // the key prefix of the directory being read
};

sys::result<snapshot_map> walk(std::string_view workdir, size_t budget, bool& cut) {
  const std::string path(workdir);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(path_error("lstat", path, errno));
  snapshot_map out;
  // A workspace path that is a file, pipe or device holds no files of the workspace. A link
  // to a directory is followed like the root handle follows it: a workspace mounted through a
  // link must not look empty. A link to anything else, or to nothing, is like such a file.
  if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) return out;
  if (S_ISLNK(st.st_mode)) {
    struct stat target;
    if (::stat(path.c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) return out;
  }
  auto r = root::open(workdir);
  if (!r) return std::unexpected(std::move(r.error()));
  walker w(r->fd(), out, budget);
  if (const int err = w.start(); err != 0) {
    return std::unexpected(path_error("readdir", path, err));
  }
  w.run();
  cut = w.cut();
  return out;
}

}  // namespace

sys::result<snapshot_map> snapshot(std::string_view workdir) {
  bool cut = false;
  return walk(workdir, SIZE_MAX, cut);
}

std::optional<sys::result<snapshot_map>> snapshot_within(std::string_view workdir, size_t names) {
  bool cut = false;
  auto r = walk(workdir, names, cut);
  if (cut) return std::nullopt;
  return r;
}

std::vector<const std::string*> sorted_paths(const snapshot_map& m) {
  std::vector<const std::string*> v;
  v.reserve(m.size());
  for (const auto& [k, _] : m) v.push_back(&k);
  std::sort(v.begin(), v.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  return v;
}

}  // namespace kivosh::workspace
