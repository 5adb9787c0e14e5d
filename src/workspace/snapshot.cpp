#include "workspace/snapshot.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <utility>

#include "sys/blocking.hpp"
#include "sys/error.hpp"
#include "sys/fd.hpp"
#include "workspace/root.hpp"

#ifdef KIVOSH_HAVE_LIBURING
#include <liburing.h>
#endif

namespace kivosh::workspace {
namespace {

namespace asio = boost::asio;

// While a thread waits for a batch, the kernel's workers answering it wake it as answers
// arrive. Woken in the usual policy, it preempts the worker on its processor, takes the few
// answers there are and sleeps again: some 65,000 context switches in a walk of 100,000 files.
// A thread in SCHED_BATCH does not preempt on waking; it runs once the worker has finished the
// batch or used its time slice (a tenth of the switches, a fifth less time a walk). Its weight
// is the usual one, so it gets no less of a busy machine. Held by the walking thread for its
// walk and set back after; where the policy cannot be changed the walk is the same, slower.
class batch_scheduling {
 public:
  batch_scheduling() noexcept {
    const int policy = ::sched_getscheduler(0);
    if (policy < 0 || (policy & ~SCHED_RESET_ON_FORK) != SCHED_OTHER) return;
    keep_ = policy & SCHED_RESET_ON_FORK;
    const sched_param none{};
    set_ = ::sched_setscheduler(0, SCHED_BATCH | keep_, &none) == 0;
  }
  ~batch_scheduling() {
    const sched_param none{};
    if (set_) ::sched_setscheduler(0, SCHED_OTHER | keep_, &none);
  }
  batch_scheduling(const batch_scheduling&) = delete;
  batch_scheduling& operator=(const batch_scheduling&) = delete;

 private:
  int keep_ = 0;
  bool set_ = false;
};

// The metadata of the files a large walk meets, read in batches: one system call submits a
// batch of look-ups and the kernel answers them together, where a plain walk makes one call
// per file. Each thread taking part in a large walk sets up a ring for that walk and closes it
// at its end, so that nothing is held between walks (a descriptor and the ring's memory per
// thread); where the kernel or the container refuses io_uring (or the service was built without
// it), or a look-up comes back with an error other than "gone", the walk makes the plain call
// instead. Only where a look-up is made changes; what the walk records does not. A batch is
// made, used and dropped on one thread.
class stat_batch {
 public:
  // A directory of up to this many files is looked up in one batch.
  static constexpr unsigned kDepth = 256;
  static constexpr int kUnanswered = -1;

  struct item {
    const char* name;
    struct stat st;
    int err;  // 0, or the look-up's error
  };

  // A batch for one walk on one thread, or null where io_uring is not to be had.
  static std::unique_ptr<stat_batch> make() {
#ifdef KIVOSH_HAVE_LIBURING
    // Refused once, refused for good: the kernel or the container does not offer it.
    static std::atomic<bool> refused{false};
    if (refused.load(std::memory_order_relaxed)) return nullptr;
    auto b = std::unique_ptr<stat_batch>(new stat_batch);
    // Only this thread submits, and it waits for a whole batch: the kernel then wakes it once
    // a batch rather than once a look-up (about a tenth less time on a walk of 100,000 files).
    // Kernels before 6.1 refuse the flags; the plain ring is the same walk there.
    if (io_uring_queue_init(kDepth, &b->ring_,
                            IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN) == 0 ||
        io_uring_queue_init(kDepth, &b->ring_, 0) == 0) {
      b->scheduling_.emplace();
      return b;
    }
    b->ready_ = false;
    refused.store(true, std::memory_order_relaxed);
#endif
    return nullptr;
  }

  bool full() const noexcept {
    return count_ == kDepth;
  }
  bool empty() const noexcept {
    return count_ == 0;
  }

  // Queues the look-up of a name in directory d (the name must stay valid until run()).
  void add(int d, const char* name) {
    item& it = items_[count_++];
    it.name = name;
    it.err = kUnanswered;
#ifdef KIVOSH_HAVE_LIBURING
    io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
    io_uring_prep_statx(sqe, d, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                        STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_MTIME, &bufs_[count_ - 1]);
    io_uring_sqe_set_data64(sqe, count_ - 1);
#else
    (void)d;
#endif
  }

  // Runs the queued look-ups and gives their results, in the order they were queued.
  std::span<item> run(int d) {
#ifdef KIVOSH_HAVE_LIBURING
    unsigned done = 0;
    int submitted = io_uring_submit_and_wait(&ring_, count_);
    if (submitted < 0) submitted = 0;  // answered one by one below
    while (done < static_cast<unsigned>(submitted)) {
      io_uring_cqe* cqe = nullptr;
      const int rc = io_uring_wait_cqe(&ring_, &cqe);
      if (rc == -EINTR) continue;
      if (rc < 0) break;
      const auto i = static_cast<unsigned>(io_uring_cqe_get_data64(cqe));
      if (i < count_) fill(i, cqe->res);
      io_uring_cqe_seen(&ring_, cqe);
      ++done;
    }
#endif
    // Whatever the ring did not answer (not submitted, refused, or the wait failed) is looked
    // up plainly.
    for (unsigned i = 0; i < count_; ++i)
      if (items_[i].err == kUnanswered) plain(d, items_[i]);
    const std::span<item> out(items_, count_);
    count_ = 0;
    return out;
  }

  ~stat_batch() {
#ifdef KIVOSH_HAVE_LIBURING
    if (ready_) io_uring_queue_exit(&ring_);
#endif
  }

 private:
  stat_batch() = default;

  static void plain(int d, item& it) {
    it.err = ::fstatat(d, it.name, &it.st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
  }

#ifdef KIVOSH_HAVE_LIBURING
  void fill(unsigned i, int res) {
    item& it = items_[i];
    if (res == -ENOENT || res == -ENOTDIR) {
      it.err = -res;  // gone meanwhile
      return;
    }
    if (res < 0) {
      it.err = kUnanswered;  // refused by the ring (cancelled, not supported, ...)
      return;
    }
    const struct statx& x = bufs_[i];
    it.st = {};
    it.st.st_mode = x.stx_mode;
    it.st.st_size = static_cast<off_t>(x.stx_size);
    it.st.st_mtim.tv_sec = x.stx_mtime.tv_sec;
    it.st.st_mtim.tv_nsec = x.stx_mtime.tv_nsec;
    it.err = 0;
  }
  io_uring ring_{};
  bool ready_ = true;  // the ring was set up
  std::optional<batch_scheduling> scheduling_;
  struct statx bufs_[kDepth];
#endif
  item items_[kDepth];
  unsigned count_ = 0;
};

// Descriptors one walk holds for directories it still has to come back to. Deeper than that,
// the shallowest are closed, and opened again on the way back up through ".." of the
// directory just finished, checked by device and inode: each level is climbed once, so a tree
// of any depth costs time linear in its entries, and a directory moved away meanwhile is
// noticed (the rest of it is then left out) rather than followed.
constexpr size_t kHeldDirs = 32;
constexpr size_t kDirBuffer = 64 * 1024;

// A directory beneath `parent`; a link in its place is not followed.
sys::fd open_dir(int parent, const char* name) {
  return sys::fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool dot_or_dotdot(const char* name) {
  return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

// Depth-first over an explicit stack, so no depth of tree can overflow the thread's stack.
// Every directory is opened relative to its parent's descriptor with O_NOFOLLOW: a link put
// in place of a directory while we walk is not entered.
//
// In any order (a snapshot), a directory's files are visited as its entries are read, with
// their metadata, and its subdirectories are walked after it. In path order (a listing), a
// directory's entries are read whole and sorted, a subdirectory's name counting as if it ended
// in "/"; files and subdirectories are then taken in that order, which is the ascending byte
// order of the files' keys. There the visitor gets no metadata: it opens the file anyway, and
// one look at the open file replaces a look-up by name.
class walker {
 public:
  // root: the directory to walk, whose entries' keys begin with prefix ("" for the workspace,
  // "sub/dir/" for a subtree).
  // batch: where the metadata of files is looked up in batches (a large walk's), or null.
  walker(int root, const file_visitor& visit, size_t budget, std::string prefix = {},
         bool ordered = false, stat_batch* batch = nullptr)
      : root_(root),
        visit_(&visit),
        budget_(budget),
        ordered_(ordered),
        buf_(std::make_unique_for_overwrite<char[]>(kDirBuffer)),
        key_(std::move(prefix)),
        batch_(ordered ? nullptr : batch) {}

  // Whether the walk gave up because it met more names than its budget.
  bool cut() const noexcept { return cut_; }
  // Why the walk stopped short, when the service ran out of descriptors or memory.
  const std::optional<sys::error>& failure() const noexcept { return failure_; }
  bool done() const noexcept { return frames_.empty() || cut_ || failure_; }
  void set_visitor(const file_visitor& visit) noexcept { visit_ = &visit; }

  // Reads the workspace's own entries; 0 or the errno of a failed read.
  int start() {
    frames_.push_back(frame{sys::fd(), key_.size(), 0, 0, 0, {}});
    return read_dir(root_, frames_.back().names);
  }

  // Reads only the root's own entries: its files go to the visitor, its subdirectories to
  // `subdirs` (the caller walks them, or has them walked). In any order only.
  int read_root(std::vector<std::string>& subdirs) { return read_dir(root_, subdirs); }

  // Walks on to the end, or (in path order) until `files` more files have been visited.
  void run(size_t files = SIZE_MAX) {
    while (!frames_.empty() && !cut_ && !failure_) {
      frame& top = frames_.back();
      key_.resize(top.prefix);
      if (top.names.empty()) {
        pop();
        continue;
      }
      const int parent = dir_of_top();
      if (parent < 0) {  // moved or gone while we were deeper: the rest of it is lost
        if (failure_) return;
        top.names.clear();
        continue;
      }
      std::string name = std::move(top.names.back());
      top.names.pop_back();
      if (ordered_ && name.back() != '/') {
        if (files == 0) {
          top.names.push_back(std::move(name));
          return;
        }
        --files;
        key_.append(name);
        (*visit_)(file_entry{parent, name.c_str(), key_, top.prefix, nullptr});
        continue;
      }
      if (ordered_) name.pop_back();
      sys::fd child = open_dir(parent, name.c_str());
      struct stat st;
      if (!child || ::fstat(child.get(), &st) != 0) {
        // Unreadable, or no longer a directory: contributes nothing.
        if (sys::starved(errno)) starve("open", name, errno);
        continue;
      }
      key_.append(name).push_back('/');
      std::vector<std::string> names;
      read_dir(child.get(), names);  // a failure part-way keeps what was read
      if (failure_) return;
      if (names.empty()) continue;
      const size_t depth = top.depth + 1;
      // A parent with nothing left to walk is dropped before its child is held, so a long
      // chain of single subdirectories costs one descriptor rather than one per level. The
      // workspace's own frame stays: its descriptor is borrowed.
      if (top.names.empty() && frames_.size() > 1) pop();
      frames_.push_back(
          frame{std::move(child), key_.size(), depth, st.st_dev, st.st_ino, std::move(names)});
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
    std::vector<std::string> names;  // still to take, next one last
  };

  // In any order, hands the regular files of directory d to the visitor and collects its
  // subdirectories; in path order, collects both, subdirectories with a "/" appended. Gives
  // the errno of a failed read of the directory, else 0 (a walk stopped short by a look-up
  // says so in `failure()`).
  int read_dir(int d, std::vector<std::string>& names) {
    const size_t prefix = key_.size();
    int err = 0;
    for (;;) {
      const ssize_t n = ::getdents64(d, buf_.get(), kDirBuffer);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        err = errno;
        if (sys::starved(err)) starve("readdir", "", err);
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
        if (dot_or_dotdot(name)) continue;
        // The entry's type spares a metadata read for everything but files: a directory is
        // opened anyway (and refused if it has become a link), and links, pipes, sockets and
        // devices are never keys. Unknown types are looked up.
        unsigned char type = e->d_type;
        if (type == DT_DIR) {
          add_dir(names, name);
          continue;
        }
        if (type != DT_REG && type != DT_UNKNOWN) continue;
        if (ordered_ && type == DT_REG) {
          names.emplace_back(name);
          continue;
        }
        if (batch_) {
          batched_.push_back({e->d_ino, name});
          continue;
        }
        struct stat st;
        if (::fstatat(d, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
          take(d, name, st, names, prefix);
        else if (sys::starved(errno))
          starve("stat", name, errno);
        // else gone meanwhile
        if (failure_) return 0;
      }
      // The names live in the buffer that the next read overwrites. They are looked up in
      // the order of their inode numbers, which on the usual file systems is close to the order
      // their records lie in memory: a few per cent less time than in the directory's order.
      if (batch_) {
        std::sort(batched_.begin(), batched_.end());
        for (const auto& [ino, entry] : batched_) {
          batch_->add(d, entry);
          if (batch_->full()) take_batch(d, names, prefix);
        }
        batched_.clear();
        if (!batch_->empty()) take_batch(d, names, prefix);
        if (failure_) return 0;
      }
    }
    // Taken from the back: ascending byte order. In any order the result does not depend on
    // it; the order just makes the walk repeatable.
    std::sort(names.begin(), names.end(), std::greater<>());
    return err;
  }

  // An entry whose metadata has been read: a file is visited (or, in path order, kept for
  // later), a directory kept for walking; anything else is not a key.
  void take(int d, const char* name, const struct stat& st, std::vector<std::string>& names,
            size_t prefix) {
    if (S_ISDIR(st.st_mode)) {
      add_dir(names, name);
    } else if (!S_ISREG(st.st_mode)) {
      return;
    } else if (ordered_) {
      names.emplace_back(name);
    } else {
      key_.append(name);
      (*visit_)(file_entry{d, name, key_, prefix, &st});
      key_.resize(prefix);
    }
  }

  void take_batch(int d, std::vector<std::string>& names, size_t prefix) {
    for (const auto& it : batch_->run(d)) {
      if (it.err == 0)
        take(d, it.name, it.st, names, prefix);
      else if (sys::starved(it.err) && !failure_)
        starve("stat", it.name, it.err);
      // else gone meanwhile
    }
  }

  // The walk stops: the directory being read, or one of its entries, could not be looked at.
  void starve(const char* op, std::string_view name, int err) {
    std::string path = key_ + std::string(name);
    if (!path.empty() && path.back() == '/') path.pop_back();
    failure_ = sys::os_error(op, path, err);
  }

  void add_dir(std::vector<std::string>& names, const char* name) const {
    names.emplace_back(name);
    if (ordered_) names.back().push_back('/');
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
      if (up < 0) {
        if (sys::starved(errno)) starve("open", "", errno);
        return -1;
      }
      cur.reset(up);
    }
    struct stat st;
    if (::fstat(cur.get(), &st) != 0 || st.st_dev != f.dev || st.st_ino != f.ino) return -1;
    f.dir = std::move(cur);
    first_open_ = i;
    return f.dir.get();
  }

  int root_;
  const file_visitor* visit_;
  size_t budget_;
  bool ordered_;
  bool cut_ = false;
  std::optional<sys::error> failure_;
  std::unique_ptr<char[]> buf_;
  std::string key_;  // the key prefix of the directory being read
  stat_batch* batch_;
  std::vector<std::pair<ino64_t, const char*>> batched_;  // of the directory being read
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

file_visitor visitor_of(walk_part& p) {
  return [&p](const file_entry& f) { p.visit(f); };
}

// Subtrees to share out: the root's subdirectories, and theirs while they are few (a
// workspace holding one project folder still splits below it); the files met on the way down
// are recorded. A subtree is opened by the thread that takes it: however many there are, the
// split holds only the few directories it went down through.
struct subtree {
  int parent;  // the workspace, or one of `opened`
  std::string name;
  std::string prefix;  // of its entries' keys: "a/b/"

  std::string_view path() const { return std::string_view(prefix).substr(0, prefix.size() - 1); }
};

struct shares {
  std::vector<sys::fd> opened;
  std::vector<subtree> subtrees;
};

sys::result<shares> split(int root, std::vector<std::string> names, const file_visitor& visit,
                          stat_batch* batch) {
  constexpr size_t kEnough = 8;
  constexpr int kMaxLevels = 3;
  shares out;
  for (auto& n : names) {
    std::string prefix = n + "/";
    out.subtrees.push_back(subtree{root, std::move(n), std::move(prefix)});
  }
  for (int level = 1; level < kMaxLevels && !out.subtrees.empty() && out.subtrees.size() < kEnough;
       ++level) {
    std::vector<subtree> next;
    for (const auto& t : out.subtrees) {
      sys::fd d = open_dir(t.parent, t.name.c_str());
      if (!d) {
        if (sys::starved(errno)) return sys::fail(sys::os_error("open", t.path(), errno));
        continue;  // unreadable, or no longer a directory: contributes nothing
      }
      std::vector<std::string> below;
      walker w(d.get(), visit, SIZE_MAX, t.prefix, false, batch);
      w.read_root(below);  // a failure part-way keeps what was read
      if (w.failure()) return sys::fail(*w.failure());
      for (auto& n : below) {
        std::string prefix = t.prefix + n + "/";
        next.push_back(subtree{d.get(), std::move(n), std::move(prefix)});
      }
      out.opened.push_back(std::move(d));
    }
    out.subtrees = std::move(next);
  }
  return out;
}

// Whole subtrees taken in turn by the calling thread and helpers on the file pool. A helper
// that starts late finds nothing left and leaves; the caller waits only for helpers that took
// work, so a busy pool never holds it up. A helper's failure (no memory for its records)
// stops the others early and fails the walk: the helper itself never throws into the pool.
struct shared_walk {
  shares work;
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mu;
  std::condition_variable idle;
  int busy = 0;
  std::vector<std::unique_ptr<walk_part>> parts;  // one per helper that took work, under mu
  std::optional<sys::error> shortage;             // the first, under mu

  void walk_some(walk_part& into, stat_batch* batch) {
    auto visit = visitor_of(into);
    const auto& all = work.subtrees;
    for (size_t i; !failed.load() && (i = next.fetch_add(1)) < all.size();) {
      const sys::fd d = open_dir(all[i].parent, all[i].name.c_str());
      if (!d) {
        if (sys::starved(errno)) stop(sys::os_error("open", all[i].path(), errno));
        continue;
      }
      walker w(d.get(), visit, SIZE_MAX, all[i].prefix, false, batch);
      if (w.start() == 0) w.run();
      if (w.failure()) stop(*w.failure());
    }
    into.finish();
  }

  void stop(sys::error why) {
    failed = true;
    std::lock_guard l(mu);
    if (!shortage) shortage = std::move(why);
  }
};

}  // namespace

// --- block_store -----------------------------------------------------------------------------

namespace {
constexpr size_t kBlock = 256 * 1024;
constexpr size_t kFirstBlock = 4096;
// Blocks from this size on are mapped (and unmapped) directly; smaller ones come from the
// allocator.
constexpr size_t kMapped = 64 * 1024;
constexpr size_t kAlign = alignof(std::max_align_t);
}  // namespace

block_store::block_store(block_store&& o) noexcept
    : blocks_(std::move(o.blocks_)),
      next_(std::exchange(o.next_, nullptr)),
      left_(std::exchange(o.left_, 0)),
      taken_(std::exchange(o.taken_, 0)) {
  o.blocks_.clear();
}

block_store& block_store::operator=(block_store&& o) noexcept {
  if (this != &o) {
    release();
    blocks_ = std::move(o.blocks_);
    o.blocks_.clear();
    next_ = std::exchange(o.next_, nullptr);
    left_ = std::exchange(o.left_, 0);
    taken_ = std::exchange(o.taken_, 0);
  }
  return *this;
}

block_store::~block_store() {
  release();
}

void block_store::release() noexcept {
  for (const auto& b : blocks_) {
    if (b.size < kMapped)
      std::free(b.at);
    else
      ::munmap(b.at, b.size);
  }
  blocks_.clear();
  next_ = nullptr;
  left_ = 0;
  taken_ = 0;
}

void* block_store::take(size_t n) {
  n = (n + kAlign - 1) & ~(kAlign - 1);
  if (n > left_) {
    // Blocks grow with what the store holds, from a few KiB (a small workspace costs one
    // allocation, no mapping) to kBlock. A request of more than a quarter of kBlock gets a
    // block of its own, so that the rest of the current one is not wasted.
    const bool own = n > kBlock / 4;
    const size_t size =
        own ? ((n + 4095) & ~size_t(4095)) : std::max(n, std::clamp(taken_, kFirstBlock, kBlock));
    void* at;
    if (size < kMapped) {
      at = std::malloc(size);
      if (!at) throw std::bad_alloc();
    } else {
      at = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (at == MAP_FAILED) throw std::bad_alloc();
    }
    try {
      blocks_.push_back(block{at, size});
    } catch (...) {
      if (size < kMapped)
        std::free(at);
      else
        ::munmap(at, size);
      throw;
    }
    if (own) {
      taken_ += n;
      return at;
    }
    next_ = static_cast<char*>(at);
    left_ = size;
  }
  void* out = next_;
  next_ += n;
  left_ -= n;
  taken_ += n;
  return out;
}

// --- tree ------------------------------------------------------------------------------------

void tree::add(std::string_view prefix, std::span<const file> files) {
  if (files.empty()) return;
  size_t text = prefix.size();
  for (const auto& f : files) text += f.len;
  auto* recs = static_cast<file*>(store_.take(files.size() * sizeof(file) + text));
  char* names = reinterpret_cast<char*>(recs + files.size());
  std::memcpy(names, prefix.data(), prefix.size());
  const std::string_view stored(names, prefix.size());
  names += prefix.size();
  for (size_t i = 0; i < files.size(); ++i) {
    recs[i] = files[i];
    std::memcpy(names, files[i].name, files[i].len);
    recs[i].name = names;
    names += files[i].len;
  }
  dirs_.push_back(dir{stored, std::span<const file>(recs, files.size())});
  files_ += files.size();
}

void tree::append(tree&& part) {
  dirs_.insert(dirs_.end(), part.dirs_.begin(), part.dirs_.end());
  files_ += part.files_;
  more_.push_back(std::move(part.store_));
  for (auto& s : part.more_) more_.push_back(std::move(s));
  part = tree();
}

void tree::index() {
  std::sort(dirs_.begin(), dirs_.end(),
            [](const dir& a, const dir& b) { return a.prefix < b.prefix; });
}

const tree::dir* tree::find(std::string_view prefix) const {
  auto it = std::lower_bound(dirs_.begin(), dirs_.end(), prefix,
                             [](const dir& d, std::string_view p) { return d.prefix < p; });
  if (it == dirs_.end() || it->prefix != prefix) return nullptr;
  return &*it;
}

namespace {

// One thread's share of a tree: a directory's files gathered while it is read (they arrive
// together), then stored as one record.
class tree_part : public walk_part {
 public:
  void visit(const file_entry& f) override {
    const std::string_view dir = f.key.substr(0, f.dir_len);
    if (dir != prefix_) {
      flush();
      prefix_.assign(dir);
    }
    const std::string_view name = f.key.substr(f.dir_len);
    files_.push_back(tree::file{nullptr, static_cast<std::int64_t>(f.st->st_size),
                                static_cast<std::int64_t>(f.st->st_mtim.tv_sec),
                                static_cast<std::uint32_t>(f.st->st_mtim.tv_nsec),
                                static_cast<std::uint16_t>(name.size())});
    names_.append(name);
  }
  void finish() override {
    flush();
    std::vector<tree::file>().swap(files_);
    std::string().swap(names_);
  }
  tree t;

 private:
  void flush() {
    if (files_.empty()) return;
    const char* at = names_.data();
    for (auto& f : files_) {
      f.name = at;
      at += f.len;
    }
    t.add(prefix_, files_);
    files_.clear();
    names_.clear();
  }
  std::string prefix_;
  std::vector<tree::file> files_;
  std::string names_;
};

}  // namespace

// --- the walks -------------------------------------------------------------------------------

namespace {

// The walk on this thread alone, calling visit for every regular file; given up (nullopt) once
// it has met more than `names` directory entries.
std::optional<sys::status> walk_files(std::string_view workdir, size_t names,
                                      const file_visitor& visit) {
  auto ws = open_workspace(workdir);
  if (!ws) return sys::fail(std::move(ws.error()));
  if (!*ws) return sys::status{};
  // A walk without a budget is a large one's, worth batches.
  const auto batch = names == SIZE_MAX ? stat_batch::make() : nullptr;
  walker w((*ws)->fd(), visit, names, {}, false, batch.get());
  if (const int err = w.start(); err != 0)
    return sys::fail(sys::os_error("readdir", std::string(workdir), err));
  w.run();
  if (w.failure()) return sys::fail(*w.failure());
  if (w.cut()) return std::nullopt;
  return sys::status{};
}

}  // namespace

std::optional<sys::status> walk_within(std::string_view workdir, size_t names, walk_part& part) {
  auto r = walk_files(workdir, names, visitor_of(part));
  part.finish();
  return r;
}

sys::result<std::vector<std::unique_ptr<walk_part>>> walk_parallel(std::string_view workdir,
                                                                   const part_maker& make) {
  std::vector<std::unique_ptr<walk_part>> parts;
  auto ws = open_workspace(workdir);
  if (!ws) return sys::fail(std::move(ws.error()));
  parts.push_back(make());
  if (!*ws) {
    parts.back()->finish();
    return parts;
  }
  const int root = (*ws)->fd();
  auto visit = visitor_of(*parts.back());
  // Were this the pool's first use, its threads would inherit the scheduling this thread
  // takes for the walk: they are started before.
  auto& pool = sys::blocking_pool();
  // Batches pay for a large walk only: a small one is over before a ring is set up.
  const auto batch = stat_batch::make();
  walker top(root, visit, SIZE_MAX, {}, false, batch.get());
  std::vector<std::string> subdirs;
  if (const int err = top.read_root(subdirs); err != 0)
    return sys::fail(sys::os_error("readdir", std::string(workdir), err));
  if (top.failure()) return sys::fail(*top.failure());
  auto work = split(root, std::move(subdirs), visit, batch.get());
  if (!work) return sys::fail(std::move(work.error()));
  if (work->subtrees.empty()) {
    parts.back()->finish();
    return parts;
  }

  auto shared = std::make_shared<shared_walk>();
  shared->work = std::move(*work);
  const unsigned helpers = std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()) - 1,
                                            shared->work.subtrees.size() - 1);
  for (unsigned h = 0; h < helpers; ++h) {
    // `make` lives on the caller's stack, which outlives every helper that takes work.
    asio::post(pool, [shared, &make] {
      {
        std::lock_guard l(shared->mu);
        if (shared->next.load() >= shared->work.subtrees.size()) return;
        ++shared->busy;
      }
      std::unique_ptr<walk_part> part;
      try {
        part = make();
        const auto batch = stat_batch::make();
        shared->walk_some(*part, batch.get());
      } catch (...) {
        shared->failed = true;
        part.reset();
      }
      std::lock_guard l(shared->mu);
      if (part) {
        try {
          shared->parts.push_back(std::move(part));
        } catch (...) {
          shared->failed = true;
        }
      }
      if (--shared->busy == 0) shared->idle.notify_all();
    });
  }
  std::exception_ptr own_failure;
  try {
    shared->walk_some(*parts.front(), batch.get());
  } catch (...) {
    shared->failed = true;
    own_failure = std::current_exception();
  }
  std::unique_lock l(shared->mu);
  shared->idle.wait(l, [&] { return shared->busy == 0; });
  if (own_failure) std::rethrow_exception(own_failure);
  if (shared->shortage) return sys::fail(std::move(*shared->shortage));
  // The subtrees a failed helper took are lost: the whole walk fails.
  if (shared->failed)
    return sys::fail(sys::error{"out of memory", ENOMEM, sys::error_kind::platform});
  for (auto& p : shared->parts) parts.push_back(std::move(p));
  shared->parts.clear();
  return parts;
}

std::optional<sys::result<tree>> read_tree_within(std::string_view workdir, size_t names) {
  tree_part part;
  auto walked = walk_within(workdir, names, part);
  if (!walked) return std::nullopt;
  if (!*walked) return sys::fail(std::move(walked->error()));
  part.t.index();
  return std::move(part.t);
}

sys::result<tree> read_tree(std::string_view workdir) {
  try {
    auto parts = walk_parallel(workdir, [] { return std::make_unique<tree_part>(); });
    if (!parts) return sys::fail(std::move(parts.error()));
    tree t;
    for (auto& p : *parts) t.append(std::move(static_cast<tree_part&>(*p).t));
    t.index();
    return t;
  } catch (const std::exception& e) {
    return sys::fail(std::string("walk: ") + e.what());
  }
}

// --- ordered_walk ----------------------------------------------------------------------------

struct ordered_walk::state {
  std::optional<root> ws;
  file_visitor none;
  std::unique_ptr<walker> w;
};

ordered_walk::ordered_walk() : s_(std::make_unique<state>()) {}
ordered_walk::ordered_walk(ordered_walk&&) noexcept = default;
ordered_walk& ordered_walk::operator=(ordered_walk&&) noexcept = default;
ordered_walk::~ordered_walk() = default;

sys::result<ordered_walk> ordered_walk::open(std::string_view workdir) {
  auto ws = open_workspace(workdir);
  if (!ws) return sys::fail(std::move(ws.error()));
  ordered_walk out;
  if (!*ws) return out;
  out.s_->ws = std::move(**ws);
  out.s_->w =
      std::make_unique<walker>(out.s_->ws->fd(), out.s_->none, SIZE_MAX, std::string(), true);
  if (const int err = out.s_->w->start(); err != 0)
    return sys::fail(sys::os_error("readdir", std::string(workdir), err));
  if (out.s_->w->failure()) return sys::fail(*out.s_->w->failure());
  return out;
}

sys::result<bool> ordered_walk::step(size_t files, const file_visitor& visit) {
  if (!s_->w) return false;
  walker& w = *s_->w;
  if (!w.done()) {
    w.set_visitor(visit);
    w.run(files);
    w.set_visitor(s_->none);
  }
  if (w.failure()) return sys::fail(*w.failure());
  return !w.done();
}

void give_back_memory() noexcept {
  ::malloc_trim(0);
}

}  // namespace kivosh::workspace
