/*
 * Checks which language names are known, how look_path searches PATH for an interpreter, and how
 * newServer and find_runnable turn the interpreters found into languages that can be asked for.
 * PATH and the working directory belong to the whole process, so the path tests lay out their
 * files first, then set PATH, then search, and the fixture restores both. The permission cases
 * count on running as root: they change file owners and drop privileges in a forked child, which
 * leaves the test process as it was.
 */
#include "exec/languages.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kivosh {
namespace {

namespace asio = boost::asio;

TEST(KnownLanguages, ExactlyTheSixNamesWithTheirEntries) {
  struct Row {
    const char* key;
    language want;
  };
  const Row rows[] = {
      {"bash", {"bash", "bash", ".sh"}},         {"javascript", {"javascript", "node", ".js"}},
      {"node", {"javascript", "node", ".js"}},   {"python", {"python", "python3", ".py"}},
      {"python3", {"python", "python3", ".py"}}, {"sh", {"sh", "sh", ".sh"}},
  };
  const auto& table = knownLanguages();
  // With equal sizes and every distinct row key found below, the table can hold no further name.
  ASSERT_EQ(table.size(), std::size(rows));
  for (const Row& r : rows) {
    SCOPED_TRACE(r.key);
    auto it = table.find(std::string_view(r.key));
    ASSERT_NE(it, table.end());
    EXPECT_EQ(it->second.name, r.want.name);
    EXPECT_EQ(it->second.bin, r.want.bin);
    EXPECT_EQ(it->second.ext, r.want.ext);
  }
}

// Each test gets a scratch directory as its working directory and its own PATH; both are put
// back afterwards.
class PathTest : public ::testing::Test {
 public:
  // The old PATH and directory are noted before makeScratch, which already changes the directory.
  // PATH is copied because a later setenv may invalidate the pointer from getenv.
  void SetUp() override {
    const char* p = ::getenv("PATH");
    if (p) oldPath_ = p;
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    oldCwd_ = cwd;
    makeScratch();
  }
  void TearDown() override {
    if (oldPath_)
      ::setenv("PATH", oldPath_->c_str(), 1);
    else
      ::unsetenv("PATH");
    dropScratch();
  }

  // mkdtemp replaces the X's to give an unused directory with mode 0700, which is why the mode has
  // to be widened afterwards.
  void makeScratch() {
    char tmpl[] = "/tmp/kivosh-path-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Other users must be able to reach the programs in the privilege-dropping cases.
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    ASSERT_EQ(::chdir(root_.c_str()), 0);
  }
  // Leaves the directory before removing it, so the process is never left standing in a deleted
  // one.
  void dropScratch() {
    EXPECT_EQ(::chdir(oldCwd_.c_str()), 0);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    EXPECT_FALSE(ec) << ec.message();
  }

  // dir below the scratch directory, created with its parents; its absolute path.
  std::string dir(const std::string& rel) {
    // Grows the path one component at a time: "a/python3" makes root_/a, then root_/a/python3. The
    // result of mkdir is not looked at, so parents that already exist do no harm.
    std::string path = root_;
    size_t i = 0;
    while (i < rel.size()) {
      size_t j = rel.find('/', i);
      if (j == std::string::npos) j = rel.size();
      path += "/" + rel.substr(i, j - i);
      ::mkdir(path.c_str(), 0755);
      // Steps over the slash. After the last component j is rel.size(), so i passes the end and
      // the loop stops.
      i = j + 1;
    }
    return path;
  }
  // A small program at rel (below the scratch directory) with the given mode.
  std::string program(const std::string& rel, mode_t mode = 0755) {
    size_t slash = rel.rfind('/');
    if (slash != std::string::npos) dir(rel.substr(0, slash));
    std::string path = root_ + "/" + rel;
    // The temporary stream closes at the end of this statement, so the content is on file before
    // the mode changes.
    std::ofstream(path) << "#!/bin/sh\nexit 0\n";
    // An explicit chmod gives exactly the mode asked for, whatever the umask took away at
    // creation.
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }
  void setPath(const std::string& p) { ::setenv("PATH", p.c_str(), 1); }

  // Empty when PATH was unset at the start, which TearDown restores by unsetting it, not by
  // setting an empty one.
  std::optional<std::string> oldPath_;
  std::string oldCwd_;
  std::string root_;
};

// Entries are tried from left to right. A candidate that is missing, a directory or not executable
// is passed over, but a program found through a relative entry ends the search with an empty
// result, even if a later absolute entry has one too.
TEST_F(PathTest, LookPathTakesTheFirstQualifyingEntry) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas capture nothing and reach the fixture through their
    // parameter; that is why its helpers are public.
    void (*layout)(PathTest&);
    const char* path;  // PATH, "$" standing for the scratch directory
    const char* want;  // below the scratch directory; "" for not found
  };
  const Case cases[] = {
      {"first of two wins",
       [](PathTest& t) {
         t.program("a/python3");
         t.program("b/python3");
       },
       "$/a:$/b", "a/python3"},
      {"missing in the first, found in the second", [](PathTest& t) { t.program("b/python3"); },
       "$/a:$/b", "b/python3"},
      {"a directory of that name is skipped",
       [](PathTest& t) {
         t.dir("a/python3");
         t.program("b/python3");
       },
       "$/a:$/b", "b/python3"},
      {"a file without any execute bit is skipped",
       [](PathTest& t) {
         t.program("a/python3", 0644);
         t.program("b/python3");
       },
       "$/a:$/b", "b/python3"},
      {"one execute bit is enough for root",
       [](PathTest& t) {
         // Mode 0601 has its only execute bit in the place for others, yet root may run the file,
         // so the first entry wins.
         t.program("a/python3", 0601);
         t.program("b/python3");
       },
       "$/a:$/b", "a/python3"},
      {"the current directory first ends the search",
       [](PathTest& t) {
         t.program("python3");
         t.program("b/python3");
       },
       ".:$/b", ""},
      {"an empty entry is the current directory",
       [](PathTest& t) {
         t.program("python3");
         t.program("b/python3");
       },
       ":$/b", ""},
      {"a trailing empty entry is the current directory", [](PathTest& t) { t.program("python3"); },
       "$/a:", ""},
      {"a relative entry ends the search",
       [](PathTest& t) {
         // "rel" resolves against the current directory, which is the scratch directory, so the
         // program is found there and b is not tried.
         t.program("rel/python3");
         t.program("b/python3");
       },
       "rel:$/b", ""},
      {"a relative entry without the program is passed over",
       [](PathTest& t) { t.program("b/python3"); }, ".::rel:$/b", "b/python3"},
      {"a later relative entry does not matter",
       [](PathTest& t) {
         t.program("python3");
         t.program("b/python3");
       },
       "$/b:.", "b/python3"},
      {"trailing slash, repeated slashes, dot and dot-dot are cleaned",
       [](PathTest& t) {
         // x exists, so the path resolves even uncleaned: x/.//.. leads back to the scratch
         // directory, and the result must read root_/a/python3.
         t.dir("x");
         t.program("a/python3");
       },
       "$//x/.//../a/", "a/python3"},
      {"a dangling link is skipped",
       [](PathTest& t) {
         t.dir("a");
         // The target is relative to the link's own directory, and a holds no "nowhere".
         EXPECT_EQ(::symlink("nowhere", (t.root_ + "/a/python3").c_str()), 0);
         t.program("b/python3");
       },
       "$/a:$/b", "b/python3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from a new directory, so no program of an earlier row can be found. The last
    // one is left for TearDown.
    dropScratch();
    makeScratch();
    c.layout(*this);
    std::string path = c.path;
    // Replaces one "$" per round and ends because root_ itself contains none.
    for (size_t i; (i = path.find('$')) != std::string::npos;) path.replace(i, 1, root_);
    setPath(path);
    std::string want = *c.want ? root_ + "/" + c.want : "";
    EXPECT_EQ(look_path("python3"), want);
  }
}

// A result that followed the link would read real/python3.11 instead.
TEST_F(PathTest, LinkIsRecordedAsFoundNotAsItsTarget) {
  std::string target = program("real/python3.11");
  dir("bin");
  ASSERT_EQ(::symlink(target.c_str(), (root_ + "/bin/python3").c_str()), 0);
  setPath(root_ + "/bin");
  EXPECT_EQ(look_path("python3"), root_ + "/bin/python3");
}

TEST_F(PathTest, UnsetOrEmptyPathFindsNothing) {
  // Not even the current directory is searched.
  program("python3");
  ::unsetenv("PATH");
  // Unset and empty are tried separately, since getenv gives null for one and an empty string for
  // the other.
  EXPECT_EQ(look_path("python3"), "");
  setPath("");
  EXPECT_EQ(look_path("python3"), "");
}

// look_path run as uid and gid 65534 without supplementary groups, in a child process.
std::string look_path_as_nobody(std::string_view name) {
  // Dropped ids cannot be taken back, so the lookup runs in a child and its answer returns through
  // a pipe. The failure texts are no paths, so they fail the caller's comparison and show up in
  // its message.
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    // The user id goes last: without root's id the process could no longer change its groups.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(2);
    std::string got = look_path(name);
    ssize_t n = ::write(fds[1], got.data(), got.size());
    ::_exit(n == ssize_t(got.size()) ? 0 : 3);
  }
  ::close(fds[1]);
  std::string out;
  char buf[256];
  // Reads until the end of the pipe, which comes only once every writing end is closed, the
  // parent's own included. Reading before waitpid keeps a child with a long answer from blocking.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Covers a child that could not drop its ids (exit 2), one that wrote short (exit 3) and one
  // ended by a signal.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return out;
}

TEST_F(PathTest, ExecutePermissionIsCheckedForTheEffectiveUser) {
  struct Case {
    const char* name;
    mode_t mode;
    gid_t group;  // of the first candidate
    bool firstQualifies;
  };
  // The kernel applies just one class of bits. Mode 0754 lets group 0 execute, but nobody is
  // outside that group and gets the 4 for others, read only; with 0750 and group 65534 the group's
  // 5 applies.
  const Case cases[] = {
      {"owner bit only, owned by root", 0744, 0, false},
      {"group bit, foreign group", 0754, 0, false},
      {"group bit, nobody's group", 0750, 65534, true},
      {"others bit", 0701, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dropScratch();
    makeScratch();
    std::string first = program("a/python3", c.mode);
    ASSERT_EQ(::chown(first.c_str(), 0, c.group), 0);
    ASSERT_EQ(::chmod(first.c_str(), c.mode), 0);  // chown may clear bits
    std::string second = program("b/python3");
    setPath(root_ + "/a:" + root_ + "/b");
    // When the first candidate does not qualify, the search must go on to the second, not stop
    // empty.
    EXPECT_EQ(look_path_as_nobody("python3"), c.firstQualifies ? first : second);
  }
}

TEST_F(PathTest, NewServerRecordsFoundLanguagesUnderCanonicalNames) {
  std::string py = program("bin/python3");
  std::string node = program("bin/node");
  program("bin/python");  // never used: Python always runs as python3
  setPath(root_ + "/bin");

  logger log;
  config cfg;
  cfg.listen = ":1234";
  cfg.maxOutput = 7;
  auto s = newServer(cfg, log);
  EXPECT_EQ(s->cfg.listen, ":1234");
  EXPECT_EQ(s->cfg.maxOutput, 7);
  // The server refers to the caller's logger and does not copy it, so the logger has to outlive
  // the server.
  EXPECT_EQ(&s->log, &log);
  ASSERT_NE(s->mu, nullptr);

  using langs_t = std::map<std::string, std::string, std::less<>>;
  // The keys are canonical names and the values the paths found: node is filed under "javascript",
  // python3 under "python".
  EXPECT_EQ(s->langs, (langs_t{{"javascript", node}, {"python", py}}));
  EXPECT_EQ(s->languages(), (std::vector<std::string>{"javascript", "python"}));

  // Every program present: aliases still never show up.
  std::string sh = program("bin/sh");
  std::string bash = program("bin/bash");
  // The new programs are seen by a server made after them; node and python3 are still in bin from
  // above.
  s = newServer(cfg, log);
  EXPECT_EQ(s->languages(), (std::vector<std::string>{"bash", "javascript", "python", "sh"}));
  EXPECT_EQ(s->langs.at("sh"), sh);
  EXPECT_EQ(s->langs.at("bash"), bash);
}

TEST_F(PathTest, NoInterpretersGiveAnEmptyList) {
  // This directory is never created, so PATH names a place that does not exist.
  setPath(root_ + "/empty");
  logger log;
  auto s = newServer(config{}, log);
  EXPECT_TRUE(s->langs.empty());
  EXPECT_EQ(s->languages(), std::vector<std::string>{});
}

TEST(Languages, EachCallGivesANewSortedList) {
  logger log;
  // The map is filled by hand, without a PATH search, and in unsorted order.
  server s{config{}, log, {{"sh", "/bin/sh"}, {"bash", "/bin/bash"}, {"Zed", "/z"}}, nullptr};
  auto first = s.languages();
  EXPECT_EQ(first, (std::vector<std::string>{"Zed", "bash", "sh"}));  // byte order
  // Changing the returned list must leave the server's own map as it was.
  first[0] = "changed";
  first.push_back("more");
  EXPECT_EQ(s.languages(), (std::vector<std::string>{"Zed", "bash", "sh"}));
  EXPECT_EQ(s.langs.size(), 3u);
}

}  // namespace
}  // namespace kivosh

namespace kivosh {
namespace {

// The name asked for is matched without regard to case, mapped from alias to canonical name, then
// looked up among the interpreters found: "PYTHON3" becomes "python" and gives /usr/bin/python3.
// Spaces are not trimmed, so " python" is unknown.
TEST(FindRunnable, AnyCaseAndAliasesOfFoundInterpretersOnly) {
  const interpreter_map found = {{"python", "/usr/bin/python3"}, {"sh", "/bin/sh"}};
  struct Row {
    const char* asked;
    const char* canonical;  // nullptr: not runnable
    const char* interpreter;
  } rows[] = {
      {"python", "python", "/usr/bin/python3"},
      {"PYTHON3", "python", "/usr/bin/python3"},
      {"Sh", "sh", "/bin/sh"},
      {"bash", nullptr, nullptr},        // known, but its interpreter was not found
      {"javascript", nullptr, nullptr},  // likewise
      {"ruby", nullptr, nullptr},
      {"", nullptr, nullptr},
      {" python", nullptr, nullptr},
  };
  for (const auto& r : rows) {
    const auto got = find_runnable(found, r.asked);
    // Fatal on a mismatch, because the checks below dereference the result and build on a
    // canonical name that is not null.
    ASSERT_EQ(got.has_value(), r.canonical != nullptr) << r.asked;
    if (!got) continue;
    EXPECT_EQ(got->lang->name, r.canonical) << r.asked;
    EXPECT_EQ(*got->interpreter, r.interpreter) << r.asked;
  }
}

}  // namespace
}  // namespace kivosh
