// The program's process: started by path with an explicit argument list and environment, in
// the workspace, as the leader of a new process group with every signal at its default and
// none blocked, standard input from /dev/null and its output in two pipes, first in line for
// the out-of-memory killer, optionally as another user and within resource limits; waited for
// through a pidfd; ended with its whole group.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <span>
#include <string>
#include <vector>

#include "service/config.hpp"
#include "sys/error.hpp"
#include "sys/fd.hpp"

namespace kivosh {

class child_process {
 public:
  struct command {
    const std::string& program;  // used as it is: no PATH search
    const std::string& script;   // its one argument
    const std::string& dir;      // working directory
    const std::vector<std::string>& env;
    // Another user to run as: the script is made readable to its group, and the program
    // keeps no privilege of the service's.
    const run_user* user = nullptr;
    std::span<const run_limit> limits = {};
  };

  // Starts the program. Every step of the set-up is checked, and a failure names it; a
  // program that cannot be started names its path (and the working directory when that is
  // what is missing).
  static sys::result<child_process> start(const boost::asio::any_io_executor& ex, const command& s);

  child_process(child_process&&) = default;
  child_process& operator=(child_process&&) = delete;
  // Collects the process if it has ended; one still running is killed with its group.
  ~child_process();

  pid_t pid() const noexcept { return pid_; }
  // The reading ends of its standard output and standard error, for the caller to drain.
  sys::fd take_stdout() noexcept { return std::move(out_); }
  sys::fd take_stderr() noexcept { return std::move(err_); }

  // Waits until the process has ended and reads how, without collecting it: until close(),
  // its number (the group's) stays taken, so a kill of the group can never reach another's.
  // Until the end this side holds a writing end of each pipe too, so their end shows only
  // after the exit: the exit of a short program is one wake-up, not one for its closed pipes
  // and another for its exit.
  boost::asio::awaitable<sys::result<siginfo_t>> wait_exit();
  // SIGKILL to the whole process group: the program and whatever it started in its group.
  // Only while the process is not collected.
  void kill_group() const noexcept;
  // Collects the process if it has ended and closes every descriptor held for it.
  void close() noexcept;

 private:
  child_process(std::string program, pid_t pid, boost::asio::posix::stream_descriptor pidfd,
                sys::fd out, sys::fd err, sys::fd out_write, sys::fd err_write)
      : program_(std::move(program)),
        pid_(pid),
        pidfd_(std::move(pidfd)),
        out_(std::move(out)),
        err_(std::move(err)),
        out_write_(std::move(out_write)),
        err_write_(std::move(err_write)) {}

  std::string program_;
  pid_t pid_;
  bool ended_ = false;  // its exit has been seen
  boost::asio::posix::stream_descriptor pidfd_;
  sys::fd out_, err_;
  sys::fd out_write_, err_write_;
};

}  // namespace kivosh
