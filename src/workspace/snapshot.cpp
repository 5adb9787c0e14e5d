#include "workspace/snapshot.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "sys/error.hpp"
#include "sys/fd.hpp"
#include "workspace/root.hpp"

namespace kivosh::workspace {
namespace {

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
  walker(int root, const file_visitor& visit, size_t budget)
      : root_(root),
        visit_(visit),
        budget_(budget),
        buf_(std::make_unique_for_overwrite<char[]>(kDirBuffer)) {}

  // Whether the walk gave up because it met more names than its budget.
  bool cut() const noexcept { return cut_; }

  // Reads the workspace's own entries; 0 or the errno of a failed read.
  int start() {
    frames_.push_back(frame{sys::fd(), 0, 0, 0, 0, {}});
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
          visit_(file_entry{d, name, key_, st});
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
  std::vector<frame> frames_;
  size_t first_open_ = 1;  // frames [1, first_open_) are closed for depth; the rest are open
  sys::fd below_;          // the directory finished last, for climbing back
  size_t below_depth_ = 0;
  std::string key_;  // the key prefix of the directory being read
};

}  // namespace

std::optional<sys::status> walk_files(std::string_view workdir, size_t names,
                                      const file_visitor& visit) {
  const std::string path(workdir);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(sys::os_error("lstat", path, errno));
  // A workspace path that is a file, pipe or device holds no files of the workspace. A link
  // to a directory is followed like the root handle follows it: a workspace mounted through a
  // link must not look empty. A link to anything else, or to nothing, is like such a file.
  if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) return sys::status{};
  if (S_ISLNK(st.st_mode)) {
    struct stat target;
    if (::stat(path.c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) return sys::status{};
  }
  auto r = root::open(workdir);
  if (!r) return std::unexpected(std::move(r.error()));
  walker w(r->fd(), visit, names);
  if (const int err = w.start(); err != 0) {
    return std::unexpected(sys::os_error("readdir", path, err));
  }
  w.run();
  if (w.cut()) return std::nullopt;
  return sys::status{};
}

std::optional<sys::result<snapshot_map>> snapshot_within(std::string_view workdir, size_t names) {
  snapshot_map out;
  auto walked = walk_files(workdir, names, [&](const file_entry& f) {
    out.try_emplace(std::string(f.key),
                    fileState{static_cast<std::int64_t>(f.st.st_size), f.st.st_mtim});
  });
  if (!walked) return std::nullopt;
  if (!*walked) return std::unexpected(std::move(walked->error()));
  return out;
}

sys::result<snapshot_map> snapshot(std::string_view workdir) {
  return *snapshot_within(workdir, SIZE_MAX);
}

}  // namespace kivosh::workspace
