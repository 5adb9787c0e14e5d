#include "exec/child.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

namespace kivosh {

namespace {

// Roomier pipes let a fast writer run ahead of one read per wake-up. Best effort: the
// default size works too.
constexpr int kPipeSize = 1 << 20;

struct pipe_ends {
  sys::fd read, write;
};

sys::result<pipe_ends> make_pipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return sys::fail(sys::os_error("pipe", ""));
  pipe_ends ends{sys::fd(p[0]), sys::fd(p[1])};
  ::fcntl(ends.read.get(), F_SETPIPE_SZ, kPipeSize);
  return ends;
}

// The attributes and file actions of one spawn, destroyed on every way out.
class spawn_setup {
 public:
  spawn_setup() {
    files_ok_ = ::posix_spawn_file_actions_init(&files_) == 0;
    attr_ok_ = ::posix_spawnattr_init(&attr_) == 0;
  }
  ~spawn_setup() {
    if (files_ok_) ::posix_spawn_file_actions_destroy(&files_);
    if (attr_ok_) ::posix_spawnattr_destroy(&attr_);
  }

  sys::status prepare(int out, int err, const std::string& dir) {
    if (!files_ok_) return sys::fail(sys::os_error("posix_spawn_file_actions_init", "", ENOMEM));
    if (!attr_ok_) return sys::fail(sys::os_error("posix_spawnattr_init", "", ENOMEM));
    // Every signal back to its default, the C library's two internal ones included:
    // sigfillset leaves those out, and the spawn helper then hands them to the program as
    // ignored (an ignored signal stays ignored across exec), so the bits are set directly.
    sigset_t all, none;
    std::memset(&all, 0xff, sizeof all);
    sigemptyset(&none);
    // Each call's result with its name, in order; the first failure is the one reported.
    const struct {
      int rc;
      const char* call;
    } steps[] = {
        {::posix_spawn_file_actions_adddup2(&files_, out, 1), "posix_spawn_file_actions_adddup2"},
        {::posix_spawn_file_actions_adddup2(&files_, err, 2), "posix_spawn_file_actions_adddup2"},
        {::posix_spawn_file_actions_addopen(&files_, 0, "/dev/null", O_RDONLY, 0),
         "posix_spawn_file_actions_addopen"},
        {::posix_spawn_file_actions_addchdir_np(&files_, dir.c_str()),
         "posix_spawn_file_actions_addchdir_np"},
        // Sockets and other descriptors of the service must not leak into the program.
        {::posix_spawn_file_actions_addclosefrom_np(&files_, 3),
         "posix_spawn_file_actions_addclosefrom_np"},
        {::posix_spawnattr_setsigdefault(&attr_, &all), "posix_spawnattr_setsigdefault"},
        {::posix_spawnattr_setsigmask(&attr_, &none), "posix_spawnattr_setsigmask"},
        {::posix_spawnattr_setpgroup(&attr_, 0), "posix_spawnattr_setpgroup"},
        {::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                                POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_USEVFORK),
         "posix_spawnattr_setflags"},
    };
    for (const auto& step : steps)
      if (step.rc != 0) return sys::fail(sys::os_error(step.call, "", step.rc));
    return {};
  }

  const posix_spawn_file_actions_t* files() const noexcept { return &files_; }
  const posix_spawnattr_t* attr() const noexcept { return &attr_; }

 private:
  posix_spawn_file_actions_t files_;
  posix_spawnattr_t attr_;
  bool files_ok_ = false, attr_ok_ = false;
};

// Whether the program could change into dir: a directory we may search.
bool usable_dir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return ::faccessat(AT_FDCWD, dir.c_str(), X_OK, AT_EACCESS) == 0;
}

}  // namespace

sys::result<child_process> child_process::start(const boost::asio::any_io_executor& ex,
                                                const spec& s) {
  auto out = make_pipe();
  if (!out) return sys::fail(out.error());
  auto err = make_pipe();
  if (!err) return sys::fail(err.error());
  spawn_setup setup;
  if (auto ready = setup.prepare(out->write.get(), err->write.get(), s.dir); !ready)
    return sys::fail(ready.error());

  std::vector<char*> envp;
  envp.reserve(s.env.size() + 1);
  for (const auto& e : s.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(s.program.c_str()), const_cast<char*>(s.script.c_str()),
                  nullptr};

  pid_t pid;
  if (const int rc =
          ::posix_spawn(&pid, s.program.c_str(), setup.files(), setup.attr(), argv, envp.data());
      rc != 0) {
    // rc is the cause whichever action failed, but ENOENT or EACCES read the same for a
    // missing interpreter and an unusable working directory: say which one it was. The
    // check must not replace rc, or a workspace swapped for a file would read "permission
    // denied" (execute access of a plain file) instead of "not a directory".
    std::string what = s.program;
    if (!usable_dir(s.dir)) what += ": chdir " + s.dir;
    return sys::fail(sys::os_error("fork/exec", what, rc));
  }
  const int pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    const int e = errno;
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return sys::fail(sys::os_error("pidfd_open", s.program, e));
  }
  return child_process(s.program, pid, boost::asio::posix::stream_descriptor(ex, pidfd),
                       std::move(out->read), std::move(err->read));
}

boost::asio::awaitable<sys::result<siginfo_t>> child_process::wait_exit() {
  for (;;) {
    auto [ec] = co_await pidfd_.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                                           boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)ec;
    siginfo_t info{};
    const int r = ::waitid(P_PIDFD, pidfd_.native_handle(), &info, WEXITED | WNOHANG);
    if (r == 0 && info.si_pid != 0) co_return info;
    if (r != 0 && errno != EINTR) co_return sys::fail(sys::os_error("wait", program_));
  }
}

}  // namespace kivosh
