#include "workspace/snapshot.hpp"

#include <limits.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tree.hpp"
#include "workspace/changes.hpp"
#include "workspace/digest.hpp"

namespace kivosh::workspace {
namespace {

using test::keys;
using Snapshot = test::scratch;
using Set = std::set<std::string>;

std::string join(const Set& s) {
  std::string out;
  for (const auto& k : s) out += k + "\n";
  return out;
}

// "" when equal, else a short account of the difference (keys here can be thousands of bytes).
std::string difference(const Set& got, const Set& want) {
  std::string out;
  auto report = [&](const char* what, const Set& a, const Set& b) {
    size_t n = 0;
    for (const auto& k : a) {
      if (b.count(k) != 0) continue;
      if (n++ < 3)
        out += std::string(what) + " " + k.substr(0, 60) + (k.size() > 60 ? "...\n" : "\n");
    }
    if (n > 3) out += std::to_string(n) + " " + what + " in all\n";
  };
  report("missing", want, got);
  report("extra", got, want);
  return out;
}

TEST_F(Snapshot, RecordsRegularFilesOnly) {
  struct tree_case {
    const char* name;
    std::function<void(const test::tree&)> build;
    Set want;
  };
  const std::string outside_dir = outside.root;
  const tree_case cases[] = {
      {"empty", [](auto&) {}, {}},
      {"nested files, directories are no keys",
       [](auto& t) {
         t.file("a.txt", "a");
         t.dir("sub/dir");
         t.file("sub/dir/b.txt", "b");
         t.dir("empty/deeper");
       },
       {"a.txt", "sub/dir/b.txt"}},
      {"dot names are walked",
       [](auto& t) {
         t.file(".hidden");
         t.dir(".config");
         t.file(".config/x");
       },
       {".config/x", ".hidden"}},
      {"links, pipes and sockets are no keys and links are never entered",
       [&](auto& t) {
         t.file("a.txt", "a");
         t.dir("sub");
         t.file("sub/f", "f");
         t.link("to_file", "a.txt");
         t.link("to_dir", "sub");
         t.link("to_outside", outside_dir);
         t.link("dangling", "nowhere");
         t.fifo("pipe");
         t.socket("sock");
       },
       {"a.txt", "sub/f"}},
      {"names keep their raw bytes",
       [](auto& t) {
         t.dir("d\xff");
         t.file("d\xff/n\xc3\x28 x\n");
       },
       {"d\xff/n\xc3\x28 x\n"}},
      {"mode bits play no part",
       [](auto& t) {
         t.file("none", "", 0);
         t.file("setid", "", 06755);
         t.dir("sticky", 01777);
         t.file("sticky/x");
       },
       {"none", "setid", "sticky/x"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test::tree t{ws.at("case" + std::to_string(n++))};
    t.dir("");
    c.build(t);
    auto snap = snapshot(t.root);
    ASSERT_TRUE(snap) << snap.error().text;
    EXPECT_EQ(keys(*snap), c.want);
  }
}

TEST_F(Snapshot, RecordsSizeAndModificationTime) {
  ws.file("f.bin", "12345");
  const struct timespec when[2] = {{1700000000, 5}, {1700000001, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, ws.at("f.bin").c_str(), when, 0), 0);
  auto snap = snapshot(ws.root);
  ASSERT_TRUE(snap) << snap.error().text;
  ASSERT_EQ(snap->count("f.bin"), 1u);
  const fileState& s = snap->at("f.bin");
  EXPECT_EQ(s.size, 5);
  EXPECT_EQ(s.mod.tv_sec, 1700000001);
  EXPECT_EQ(s.mod.tv_nsec, 123456789);
}

// The workspace path itself: a link is not followed, whatever it leads to (a trailing "/"
// makes the path the directory itself); anything else that cannot be walked either errs or
// holds no files.
TEST_F(Snapshot, WorkspacePathItself) {
  outside.file("real/a.txt");
  outside.file("real/sub/b.txt");
  outside.file("plain", "x");
  const std::string real = outside.at("real");
  struct path_case {
    const char* name;
    std::function<std::string()> make;  // returns the workspace path to use
    Set want;
    std::string error;  // expected error text, empty when the snapshot succeeds
  };
  const std::string missing = base + "/missing";
  const path_case cases[] = {
      {"link to a directory is not followed",
       [&] {
         ws.link("lws", real);
         return ws.at("lws");
       },
       {},
       ""},
      {"link to a directory, with a trailing slash",
       [&] {
         ws.link("lws2", real);
         return ws.at("lws2") + "/";
       },
       {"a.txt", "sub/b.txt"},
       ""},
      {"missing", [&] { return missing; }, {}, "lstat " + missing + ": no such file or directory"},
      // A link that leads to no directory is like a file: nothing to list, and no error.
      {"dangling link",
       [&] {
         ws.link("dangling", missing);
         return ws.at("dangling");
       },
       {},
       ""},
      {"link to a file",
       [&] {
         ws.link("lfile", outside.at("plain"));
         return ws.at("lfile");
       },
       {},
       ""},
      {"a file holds no workspace files", [&] { return outside.at("plain"); }, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.make();
    auto snap = snapshot(path);
    if (c.error.empty()) {
      ASSERT_TRUE(snap) << snap.error().text;
      EXPECT_EQ(keys(*snap), c.want);
    } else {
      ASSERT_FALSE(snap);
      EXPECT_EQ(snap.error().text, c.error);
      EXPECT_NE(snap.error().sys, 0);
    }
  }
}

// The walk must only look at a pipe's metadata: opening it could block forever.
TEST_F(Snapshot, NeverOpensAPipe) {
  ws.fifo("pipe");
  ws.file("f");
  const int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(in, 0);
  ASSERT_GE(::inotify_add_watch(in, ws.root.c_str(), IN_OPEN), 0);
  const std::string got = test::in_child(
      [&] {
        auto snap = snapshot(ws.root);
        return snap ? join(keys(*snap)) : snap.error().text;
      },
      false, 5);
  EXPECT_EQ(got, "f\n");
  alignas(inotify_event) char buf[4096];
  const ssize_t n = ::read(in, buf, sizeof buf);
  for (ssize_t off = 0; off < n;) {
    const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
    if (e->len > 0) {
      EXPECT_STRNE(e->name, "pipe");
    }
    off += static_cast<ssize_t>(sizeof *e + e->len);
  }
  ::close(in);
}

// Depth is not limited: not by the thread's stack, not by path length, not by descriptors.
TEST_F(Snapshot, DeepTrees) {
  // A chain far longer than PATH_MAX, built one level at a time through descriptors.
  constexpr int kChain = 200;
  constexpr const char* kLevel = "a-level-of-a-deep-tree";
  std::string deep_key;
  {
    int d = ::open(ws.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(d, 0);
    for (int i = 0; i < kChain; ++i) {
      ASSERT_EQ(::mkdirat(d, kLevel, 0755), 0);
      const int next = ::openat(d, kLevel, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(d);
      ASSERT_GE(next, 0);
      d = next;
      deep_key.append(kLevel).push_back('/');
    }
    const int f = ::openat(d, "leaf", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(f, 0);
    ::close(f);
    ::close(d);
    deep_key += "leaf";
    ASSERT_GT(deep_key.size(), size_t{PATH_MAX});
  }
  // A bushy tree deeper than the walk keeps descriptors for: at every level the way down
  // ("a") comes first and a sibling ("b") must still be walked when the walk comes back up.
  constexpr int kBushy = 100;
  Set want{deep_key};
  std::string rel = "bushy";
  for (int i = 0; i < kBushy; ++i) {
    ws.file(rel + "/b/f", "");
    ws.file(rel + "/x", "");
    want.insert(rel + "/b/f");
    want.insert(rel + "/x");
    rel += "/a";
  }
  // Run with few descriptors: a walk that held one per level would lose subtrees.
  const std::string got = test::in_child(
      [&] {
        const rlimit few{64, 64};
        if (::setrlimit(RLIMIT_NOFILE, &few) != 0) return std::string("setrlimit failed");
        auto snap = snapshot(ws.root);
        return snap ? difference(keys(*snap), want) : snap.error().text;
      },
      false, 60);
  EXPECT_EQ(got, "");
}

// Permissions, checked as an unprivileged user: unreadable parts are left out quietly, an
// unreadable workspace is an error.
TEST_F(Snapshot, UnreadablePartsAsUnprivilegedUser) {
  ws.file("a.txt", "a");
  ws.file("secret.txt", "s", 0600);  // metadata readable: still a key, but no digest
  ws.dir("locked");
  ws.file("locked/hidden.txt");
  ASSERT_EQ(::chmod(ws.at("locked").c_str(), 0700), 0);
  ws.dir("search_only");
  ws.file("search_only/h.txt");
  ASSERT_EQ(::chmod(ws.at("search_only").c_str(), 0711), 0);
  ws.dir("list_only");  // names readable, metadata not: the entries are left out
  ws.file("list_only/m.txt");
  ASSERT_EQ(::chmod(ws.at("list_only").c_str(), 0744), 0);
  ws.dir("open");
  ws.file("open/b.txt");
  const test::tree closed{base + "/closed"}, blind{base + "/blind"};
  closed.dir("", 0700);
  blind.dir("", 0711);

  const std::string got = test::in_child(
      [&] {
        std::string out;
        auto snap = snapshot(ws.root);
        out += snap ? join(keys(*snap)) : "error " + snap.error().text + "\n";
        auto ok = fileSHA256(ws.root, "a.txt");
        out += ok ? "a.txt " + ok->sha256 + "\n" : "a.txt error\n";
        auto denied = fileSHA256(ws.root, "secret.txt");
        out += denied ? "secret.txt readable\n" : denied.error().text + "\n";
        for (const auto* t : {&closed, &blind}) {
          auto s = snapshot(t->root);
          out += s ? "no error for " + t->root + "\n" : s.error().text + "\n";
        }
        return out;
      },
      true);
  EXPECT_EQ(got,
            "a.txt\nopen/b.txt\nsecret.txt\n"
            "a.txt ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb\n"
            "open secret.txt: permission denied\n"
            "open " +
                closed.root +
                ": permission denied\n"
                "open " +
                blind.root + ": permission denied\n");
}

// In path order the walk visits files in ascending byte order of their keys, a directory's
// name counting as if it ended in "/"; it visits the regular files a snapshot records, step by
// step, and leaves their metadata to the visitor.
TEST_F(Snapshot, OrderedWalkInKeyOrder) {
  for (const char* f : {"a.txt", "a/b.txt", "a-b/c", "a0/d", "B.txt", "\xff", "a/z/deep/e",
                        "a/b/c.txt", "x/.hidden", "zz"})
    ws.file(f, "x");
  ws.fifo("pipe");
  ws.link("link", "a.txt");
  ws.dir("empty/dir");
  auto snap = snapshot(ws.root);
  ASSERT_TRUE(snap);
  std::vector<std::string> want;
  for (const auto& [k, _] : *snap) want.push_back(k);
  std::sort(want.begin(), want.end());
  for (size_t per_step : {size_t(1), size_t(3), SIZE_MAX}) {
    auto w = ordered_walk::open(ws.root);
    ASSERT_TRUE(w) << w.error().text;
    std::vector<std::string> got;
    const file_visitor visit = [&](const file_entry& f) {
      EXPECT_EQ(f.st, nullptr);
      got.emplace_back(f.key);
    };
    for (;;) {
      auto more = w->step(per_step, visit);
      ASSERT_TRUE(more) << more.error().text;
      if (!*more) break;
    }
    EXPECT_EQ(got, want) << per_step;
  }
  auto missing = ordered_walk::open(ws.at("nothing"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text.find(ws.at("nothing")), std::string::npos);
}

// Out of descriptors part-way, a walk fails rather than report part of the workspace: what it
// would leave out is still there. Here each walk may open the workspace and nothing more.
TEST_F(Snapshot, FailsWhenDescriptorsRunOut) {
  for (const char* f : {"top.txt", "a/f", "b/f", "c/d/f"}) ws.file(f, "x");
  const std::string got = test::in_child(
      [&] {
        const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::close(lowest_free);
        rlimit lim{};
        ::getrlimit(RLIMIT_NOFILE, &lim);
        lim.rlim_cur = static_cast<rlim_t>(lowest_free) + 1;
        if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return std::string("setrlimit failed");
        // Complete, or why not (which directory it stopped at does not matter).
        const auto outcome = [](const auto& r) {
          if (r) return std::string("complete");
          const std::string& t = r.error().text;
          return t.substr(t.rfind(": ") + 2);
        };
        const tree none;
        std::string out;
        out += "parallel: " + outcome(read_tree(ws.root)) + "\n";
        out += "changes: " + outcome(read_changes(ws.root, none)) + "\n";
        auto small = read_tree_within(ws.root, 256);
        out += "small: " + (small ? outcome(*small) : "cut") + "\n";
        auto ordered = ordered_walk::open(ws.root);
        if (!ordered) return "ordered: " + ordered.error().text;
        const file_visitor skip = [](const file_entry&) {};
        sys::result<bool> more = true;
        while (more && *more) more = ordered->step(1, skip);
        out += "ordered: " + outcome(more) + "\n";
        return out;
      },
      false);
  EXPECT_EQ(got,
            "parallel: too many open files\n"
            "changes: too many open files\n"
            "small: too many open files\n"
            "ordered: too many open files\n");
}

// A large walk changes how its threads are scheduled while it lasts; after it every thread of
// the process is scheduled as before, the kernel's own workers for its batches aside.
TEST_F(Snapshot, LeavesThreadsScheduledAsBefore) {
  for (int i = 0; i < 400; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "d%d/f%d", i / 20, i % 20);
    ws.file(name, "");
  }
  auto before = read_tree(ws.root);
  ASSERT_TRUE(before);
  ASSERT_TRUE(read_changes(ws.root, *before));
  size_t threads = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    // The kernel's workers end on their own once idle: one may be gone by the time it is read.
    if (!std::getline(comm, name) || name.starts_with("iou-")) continue;
    const pid_t tid = std::stoi(task.path().filename().string());
    const int policy = ::sched_getscheduler(tid);
    if (policy == -1 && errno == ESRCH) continue;
    ++threads;
    EXPECT_EQ(policy, SCHED_OTHER) << name << " " << tid;
  }
  EXPECT_GE(threads, size_t{2});  // this one and the file pool's
}

TEST(Changes, InAscendingByteOrderOfPaths) {
  snapshot_map m;
  for (const char* k : {"a/b.txt", "\xff", "a.txt", "B.txt", "a"}) m[k] = {};
  std::vector<std::string> got;
  for (const auto& c : changes(tree{}, to_tree(m))) got.push_back(c.path);
  EXPECT_EQ(got, (std::vector<std::string>{"B.txt", "a", "a.txt", "a/b.txt", "\xff"}));
}

}  // namespace
}  // namespace kivosh::workspace
