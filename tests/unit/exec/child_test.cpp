// The program's process as the run meets it: how it is started, what it inherits, and how it
// ends, with real programs.
#include "exec/child.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kivosh {
namespace {

namespace asio = boost::asio;

// Everything readable from fd until its end.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, size_t(n));
  }
}

// Whether pid is a process that has not ended (a zombie has).
bool running(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' &&
         stat[close + 2] != 'X';
}

class ChildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kivosh-child-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  std::string script(const std::string& code) {
    const std::string path = dir_ + "/script.sh";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(::write(fd, code.data(), code.size()), ssize_t(code.size()));
    ::close(fd);
    return path;
  }

  sys::result<child_process> start(const std::string& program, const std::string& path) {
    return child_process::start(io_.get_executor(), {program, path, dir_, env_});
  }

  // Waits for the end on the test's event loop.
  sys::result<siginfo_t> wait(child_process& c) {
    auto f = asio::co_spawn(io_, c.wait_exit(), asio::use_future);
    io_.run();
    io_.restart();
    return f.get();
  }

  asio::io_context io_;
  std::string dir_;
  std::vector<std::string> env_{"PATH=/usr/bin:/bin"};
};

TEST_F(ChildTest, RunsInTheDirectoryWithStdinClosedAndItsOwnGroup) {
  auto c = start("/bin/sh", script("pwd; cat; echo \"[$?]\"; ps -o pgid= -p $$ | tr -d ' '; "
                                   "echo $$; echo err >&2; exit 7"));
  ASSERT_TRUE(c) << c.error().text;
  sys::fd out = c->take_stdout(), err = c->take_stderr();
  const auto status = wait(*c);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->si_code, CLD_EXITED);
  EXPECT_EQ(status->si_status, 7);
  c->close();  // the writing ends this side held until the end
  const std::string pid = std::to_string(c->pid());
  EXPECT_EQ(read_all(out.get()), dir_ + "\n[0]\n" + pid + "\n" + pid + "\n");
  EXPECT_EQ(read_all(err.get()), "err\n");
}

TEST_F(ChildTest, KeptUntilClosedSoItsGroupNumberIsNotReused) {
  auto c = start("/bin/sh", script("exit 0"));
  ASSERT_TRUE(c);
  ASSERT_TRUE(wait(*c));
  // Ended but not collected: the number stays taken.
  EXPECT_EQ(::kill(c->pid(), 0), 0);
  c->close();
  EXPECT_EQ(::kill(c->pid(), 0), -1);
}

TEST_F(ChildTest, GroupKillEndsWhatTheProgramStartedInItsGroup) {
  auto c = start("/bin/sh", script("sleep 30 & echo $!; wait"));
  ASSERT_TRUE(c);
  sys::fd out = c->take_stdout();
  std::string line;
  char ch;
  while (::read(out.get(), &ch, 1) == 1 && ch != '\n') line += ch;
  const pid_t background = std::stoi(line);
  c->kill_group();
  const auto status = wait(*c);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->si_code, CLD_KILLED);
  EXPECT_EQ(status->si_status, SIGKILL);
  // The background process was killed too (its new parent may collect it late).
  for (int i = 0; i < 500 && running(background); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(running(background));
}

TEST_F(ChildTest, FailedStartsNameTheirCauseOnce) {
  const std::string path = script("exit 0");
  struct Row {
    std::string program, dir, error;
  } rows[] = {
      {dir_ + "/missing", dir_, "fork/exec " + dir_ + "/missing: no such file or directory"},
      {path, dir_, "fork/exec " + path + ": permission denied"},  // not executable
      {"/bin/sh", dir_ + "/gone",
       "fork/exec /bin/sh: chdir " + dir_ + "/gone: no such file or directory"},
  };
  for (const auto& r : rows) {
    auto c = child_process::start(io_.get_executor(), {r.program, path, r.dir, env_});
    ASSERT_FALSE(c) << r.program;
    EXPECT_EQ(c.error().text, r.error);
  }
}

}  // namespace
}  // namespace kivosh
