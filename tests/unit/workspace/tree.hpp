// Scratch directory trees for the workspace tests, and running a check in a child process
// (as an unprivileged user when the tests run as root, which would bypass file permissions).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "snapshot_map.hpp"
#include "workspace/snapshot.hpp"

namespace kivosh::workspace::test {

// Builds entries beneath a directory; every failure fails the test at once.
struct tree {
  std::string root;

  std::string at(std::string_view rel) const { return root + "/" + std::string(rel); }

  // Creates the directories a new entry needs, like mkdir -p.
  void parents(std::string_view rel) const {
    const size_t slash = rel.rfind('/');
    if (slash == std::string_view::npos) return;
    std::error_code ec;
    std::filesystem::create_directories(at(rel.substr(0, slash)), ec);
    ASSERT_FALSE(ec) << rel << ": " << ec.message();
  }
  void dir(std::string_view rel, mode_t mode = 0755) const {
    std::error_code ec;
    std::filesystem::create_directories(at(rel), ec);
    ASSERT_FALSE(ec) << rel << ": " << ec.message();
    ASSERT_EQ(::chmod(at(rel).c_str(), mode), 0) << rel;
  }
  void file(std::string_view rel, std::string_view content = {}, mode_t mode = 0644) const {
    parents(rel);
    const int f = ::open(at(rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(f, 0) << rel << ": " << std::strerror(errno);
    ASSERT_EQ(::write(f, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(f);
    ASSERT_EQ(::chmod(at(rel).c_str(), mode), 0) << rel;
  }
  void link(std::string_view rel, const std::string& target) const {
    parents(rel);
    ASSERT_EQ(::symlink(target.c_str(), at(rel).c_str()), 0) << rel << ": " << std::strerror(errno);
  }
  void fifo(std::string_view rel) const { ASSERT_EQ(::mkfifo(at(rel).c_str(), 0644), 0) << rel; }
  void socket(std::string_view rel) const {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string p = at(rel);
    ASSERT_LT(p.size(), sizeof a.sun_path) << p;
    std::memcpy(a.sun_path, p.data(), p.size());
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    ::close(s);
  }
};

// Removes a tree of any depth: walks down by changing directory, so neither path length nor
// descriptors limit it. Permissions are restored on the way (root ignores them, others not).
inline void remove_tree(const std::string& path) {
  const int home = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (home < 0) return;
  std::vector<std::string> down;
  ::chmod(path.c_str(), 0700);
  if (::chdir(path.c_str()) == 0) {
    for (;;) {
      std::string sub;
      if (DIR* d = ::opendir(".")) {
        while (const dirent* e = ::readdir(d)) {
          const std::string_view n = e->d_name;
          if (n == "." || n == "..") continue;
          struct stat st;
          if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
          if (S_ISDIR(st.st_mode)) {
            if (sub.empty()) sub = n;
          } else {
            ::unlinkat(::dirfd(d), e->d_name, 0);
          }
        }
        ::closedir(d);
      }
      if (!sub.empty()) {
        ::chmod(sub.c_str(), 0700);
        if (::chdir(sub.c_str()) != 0) break;
        down.push_back(std::move(sub));
        continue;
      }
      if (down.empty()) break;
      if (::chdir("..") != 0) break;
      ::rmdir(down.back().c_str());
      down.pop_back();
    }
  }
  if (::fchdir(home) != 0) ADD_FAILURE() << "cannot return to the working directory";
  ::close(home);
  ::rmdir(path.c_str());
}

// A fresh directory per test holding "ws" (the workspace) and "outside" (next to it).
class scratch : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    std::string t = (std::filesystem::temp_directory_path(ec) / "kivosh-ws-XXXXXX").string();
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    base = t;
    // Traversable by the unprivileged user of the permission checks.
    ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
    ws = tree{base + "/ws"};
    outside = tree{base + "/outside"};
    ASSERT_EQ(::mkdir(ws.root.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(outside.root.c_str(), 0755), 0);
  }
  void TearDown() override { remove_tree(base); }

  std::string base;
  tree ws, outside;
};

inline std::set<std::string> keys(const snapshot_map& m) {
  std::set<std::string> out;
  for (const auto& [k, _] : m) out.insert(k);
  return out;
}

// Runs `check` in a forked child and returns the text it produced. With `unprivileged`, and
// when we are root, the child first becomes uid/gid 65534 so file permissions apply to it. A
// child that hangs is killed after `timeout_s` seconds; a child that dies says so in the text.
inline std::string in_child(const std::function<std::string()>& check, bool unprivileged,
                            unsigned timeout_s = 20) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(p[0]);
    ::alarm(timeout_s);
    std::string out;
    if (unprivileged && ::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
         ::setresuid(65534, 65534, 65534) != 0)) {
      out = "cannot drop privileges";
    } else {
      out = check();
    }
    for (size_t done = 0; done < out.size();) {
      const ssize_t n = ::write(p[1], out.data() + done, out.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(p[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(p[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) return "child killed by signal " + std::to_string(WTERMSIG(status));
  return out;
}

}  // namespace kivosh::workspace::test
