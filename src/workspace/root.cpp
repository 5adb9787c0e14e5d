#include "workspace/root.hpp"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sys/error.hpp"

namespace kivosh::workspace {

// Why not openat2(RESOLVE_BENEATH): the kernel follows up to 40 links there, we allow 8, and it
// would give no say over absolute targets that point back inside. So the walk is ours, and it
// holds a descriptor for every directory it passes. Each element is opened relative to its
// parent's descriptor with O_NOFOLLOW, so a program that swaps links or renames directories
// while we resolve can only make the resolution fail, never lead it outside: no path is ever
// looked up again from the top, and the kernel follows no link on our behalf.
namespace {

constexpr std::string_view kEscapes = "path escapes the workspace";
constexpr std::string_view kAbsoluteLink = "symbolic link with an absolute target";
constexpr std::string_view kNotRegular = "not a regular file";

class resolver {
 public:
  resolver(int root, std::string_view op, std::string_view name)
      : root_(root), op_(op), name_(name) {
    push(name);
  }

  // Refuses names the walk must not start on. A NUL byte would end an element early at the
  // system call ("a.txt\0junk" would open a.txt), so a name holding one is invalid.
  sys::status check() const {
    if (name_.empty()) return fail(ENOENT);
    if (name_.find('\0') != std::string_view::npos) return fail(EINVAL);
    if (name_.front() == '/') return fail(kEscapes, EXDEV);
    return {};
  }

  // Walks every element but the last, which it leaves in last(): the name of the final
  // element within dir(), or "." when the name ends on a directory.
  sys::status walk() {
    while (!todo_.empty()) {
      std::string e = std::move(todo_.back());
      todo_.pop_back();
      if (e == ".") continue;
      if (e == "..") {
        // Back to the directory we came through, not the kernel's "..": a directory renamed
        // elsewhere meanwhile cannot take us out.
        if (held_.empty()) return fail(kEscapes, EXDEV);
        held_.pop_back();
        continue;
      }
      if (todo_.empty()) {
        last_ = std::move(e);
        return {};
      }
      const int d = ::openat(dir(), e.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (d >= 0) {
        held_.emplace_back(d);
        continue;
      }
      // O_NOFOLLOW with O_DIRECTORY reports a link as "not a directory".
      if (errno != ENOTDIR) return fail(errno);
      if (auto s = follow(e, ENOTDIR); !s) return s;
    }
    // (assign, not operator=: g++ 12 at -O2 warns falsely about a literal assigned here.)
    last_.assign(1, '.');
    return {};
  }

  // The last element turned out to be a link: continue with its target; walk() again next.
  sys::status follow_last() { return follow(last_, ELOOP); }

  int dir() const noexcept { return held_.empty() ? root_ : held_.back().get(); }
  const std::string& last() const noexcept { return last_; }

  std::unexpected<sys::error> fail(int err) const {
    return sys::fail(sys::os_error(op_, name_, err));
  }
  std::unexpected<sys::error> fail(std::string_view reason, int err) const {
    return sys::fail(sys::os_error(op_, name_, reason, err));
  }

 private:
  // Reads the link `e` in the current directory and queues its target's elements in front of
  // what remains, so they resolve from the link's own directory. `why` is the failure that
  // sent us here, reported when `e` is no link (or no longer one: the tree may be changing).
  sys::status follow(const std::string& e, int why) {
    char target[PATH_MAX];
    const ssize_t n = ::readlinkat(dir(), e.c_str(), target, sizeof target);
    if (n < 0) return fail(errno == EINVAL ? why : errno);
    if (static_cast<size_t>(n) >= sizeof target) return fail(ENAMETOOLONG);
    if (++links_ > root::kMaxLinks) return fail(ELOOP);
    const std::string_view t(target, static_cast<size_t>(n));
    if (t.empty()) return fail(ENOENT);
    if (t.front() == '/') return fail(kAbsoluteLink, EXDEV);
    push(t);
    return {};
  }

  // Queues a path's elements, first one on top. A trailing "/" asks for a directory, as it
  // does for the kernel: it becomes a final "." that must be opened within the element.
  void push(std::string_view p) {
    if (!p.empty() && p.back() == '/') todo_.emplace_back(".");
    size_t end = p.size();
    while (end > 0) {
      const size_t slash = p.rfind('/', end - 1);
      const size_t start = slash == std::string_view::npos ? 0 : slash + 1;
      if (start < end) todo_.emplace_back(p.substr(start, end - start));
      if (start == 0) break;
      end = start - 1;
    }
  }

  int root_;
  std::string_view op_;
  std::string_view name_;
  std::vector<std::string> todo_;  // elements still to resolve, next one last
  std::vector<sys::fd> held_;      // directories walked through below the root
  std::string last_;
  int links_ = 0;
};

// A name with no link on its way, opened by the kernel: confined beneath the root and following
// no link at all, it reaches what our walk reaches, without a system call per element (a file
// deep in a tree costs no more than one near the top). A name longer than the kernel takes in
// one call goes in pieces, each beneath the directory the one before it reached. Anything
// else, a link on the way or a kernel without openat2, fails here and takes the walk, which
// also words the errors.
int open_without_links(int root, std::string_view name) {
  constexpr std::uint64_t kResolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  constexpr size_t kPiece = PATH_MAX - 1;
  auto open_at = [](int dir, std::string_view part, std::uint64_t flags) {
    const std::string path(part);
    open_how how{};
    how.flags = flags;
    how.resolve = kResolve;
    return int(::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how));
  };
  sys::fd held;
  int dir = root;
  while (name.size() > kPiece) {
    const size_t cut = name.rfind('/', kPiece);
    if (cut == std::string_view::npos || cut == 0) return -1;
    const int next = open_at(dir, name.substr(0, cut), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (next < 0) return -1;
    held.reset(next);
    dir = next;
    name.remove_prefix(cut + 1);
  }
  return open_at(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}

}  // namespace

sys::result<root> root::open_with(std::string_view workdir, int flags) {
  const std::string path(workdir);
  const int d = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags);
  if (d < 0) return sys::fail(sys::os_error("open", path, errno));
  return root(sys::fd(d));
}

sys::result<root> root::open(std::string_view workdir) {
  return open_with(workdir, 0);
}

sys::result<root> root::open_unlinked(std::string_view workdir) {
  return open_with(workdir, O_NOFOLLOW);
}

sys::result<struct stat> root::lstat(std::string_view name) const {
  resolver r(fd(), "lstat", name);
  if (auto s = r.check(); !s) return sys::fail(std::move(s.error()));
  if (auto s = r.walk(); !s) return sys::fail(std::move(s.error()));
  struct stat st;
  if (::fstatat(r.dir(), r.last().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return r.fail(errno);
  return st;
}

sys::result<sys::fd> root::open_read(std::string_view name) const {
  resolver r(fd(), "open", name);
  if (auto s = r.check(); !s) return sys::fail(std::move(s.error()));
  if (const int f = open_without_links(fd(), name); f >= 0) return sys::fd(f);
  for (;;) {
    if (auto s = r.walk(); !s) return sys::fail(std::move(s.error()));
    // O_NOFOLLOW: a link put in place after the walk is refused rather than followed blindly.
    // O_NONBLOCK: a named pipe without a writer must not hang the caller.
    const int f = ::openat(r.dir(), r.last().c_str(),
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (f >= 0) return sys::fd(f);
    if (errno != ELOOP) return r.fail(errno);
    if (auto s = r.follow_last(); !s) return sys::fail(std::move(s.error()));
  }
}

sys::result<root::regular_file> root::open_regular(std::string_view name) const {
  auto st = lstat(name);
  if (!st) return sys::fail(std::move(st.error()));
  if (!S_ISREG(st->st_mode)) return sys::fail(sys::os_error("open", name, kNotRegular, EINVAL));
  auto f = open_read(name);
  if (!f) return sys::fail(std::move(f.error()));
  // The name may have been given to another file since it was looked at.
  struct stat fst;
  if (::fstat(f->get(), &fst) != 0) return sys::fail(sys::os_error("fstat", name, errno));
  if (!S_ISREG(fst.st_mode)) return sys::fail(sys::os_error("open", name, kNotRegular, EINVAL));
  return regular_file{std::move(*f), std::uint64_t(fst.st_size)};
}

}  // namespace kivosh::workspace
