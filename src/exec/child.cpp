#include "exec/child.hpp"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <cstring>
#include <memory>
#include <tuple>
#include <utility>

namespace kivosh {

namespace {

struct pipe_ends {
  sys::fd read, write;
};

sys::result<pipe_ends> make_pipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return sys::fail(sys::os_error("pipe", ""));
  return pipe_ends{sys::fd(p[0]), sys::fd(p[1])};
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

// The direct start: a clone that shares our memory and suspends this thread until the exec
// (what posix_spawn does too), with only the steps the program needs. glibc's posix_spawn
// visits every one of the 64 signals in the child, and looks up the descriptor limit for each
// file action: about 80 system calls of a short run's few hundred. Sanitizer runtimes do not
// expect code to run on a borrowed stack, so sanitized builds keep posix_spawn.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kDirectStart = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kDirectStart = false;
#else
constexpr bool kDirectStart = true;
#endif
#else
constexpr bool kDirectStart = true;
#endif

// The kernel's own sigaction record and signal set (64 signals).
struct kernel_sigaction {
  void* handler;
  unsigned long flags;
  void* restorer;
  std::uint64_t mask;
};
constexpr size_t kKernelSigsetSize = sizeof(std::uint64_t);

// The signals whose disposition is not the default in this process: the ones a program must
// be given back (an ignored signal stays ignored across exec; the exec resets caught ones, but
// the child runs before it). Read once: the service sets its dispositions before it serves
// (SIGPIPE ignored) and never changes them.
struct signal_list {
  int sig[64];
  int count = 0;
  bool caught = false;  // one of them has a handler (the others are ignored)
};
const signal_list& non_default_signals() {
  static const signal_list list = [] {
    signal_list l;
    for (int sig = 1; sig <= 64; ++sig) {
      if (sig == SIGKILL || sig == SIGSTOP) continue;
      // The C library's own signals (below SIGRTMIN): its handlers act only on what one of its
      // threads sent another of them, which the child is not, and the exec resets them. So
      // they need no blocking across the clone, nor a reset.
      if (sig >= 32 && sig < SIGRTMIN) continue;
      kernel_sigaction old{};
      if (::syscall(SYS_rt_sigaction, sig, nullptr, &old, kKernelSigsetSize) != 0 ||
          old.handler == reinterpret_cast<void*>(SIG_DFL))
        continue;
      l.sig[l.count++] = sig;
      if (old.handler != reinterpret_cast<void*>(SIG_IGN)) l.caught = true;
    }
    return l;
  }();
  return list;
}

struct child_args {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* dir;
  int out, err;
  const signal_list* signals;
  bool set_mask = false;  // the child's signal mask must be emptied (else it is already empty)
  // Set by the child when a step fails: the step's name and its error number.
  const char* failed = nullptr;
  int error = 0;
};

// Runs in the child, on its own stack but in our memory: system calls only, no allocation,
// no locks.
int child_main(void* p) {
  auto* a = static_cast<child_args*>(p);
  auto fail = [&](const char* step) {
    a->failed = step;
    a->error = errno;
    ::syscall(SYS_exit, 127);
    return 127;
  };
  const kernel_sigaction dfl{reinterpret_cast<void*>(SIG_DFL), 0, nullptr, 0};
  for (int i = 0; i < a->signals->count; ++i)
    if (::syscall(SYS_rt_sigaction, a->signals->sig[i], &dfl, nullptr, kKernelSigsetSize) != 0)
      return fail("rt_sigaction");
  if (::syscall(SYS_setpgid, 0, 0) != 0) return fail("setpgid");
  // The pipe ends are above 2 (the parent sees to it), so neither is overwritten here.
  if (::syscall(SYS_dup2, a->out, 1) < 0 || ::syscall(SYS_dup2, a->err, 2) < 0) return fail("dup2");
  // Standard input closed first, so that /dev/null opens as descriptor 0.
  ::syscall(SYS_close, 0);
  const long null = ::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY);
  if (null < 0) return fail("open /dev/null");
  if (null != 0 && (::syscall(SYS_dup2, null, 0) < 0 || ::syscall(SYS_close, null) != 0))
    return fail("dup2");
  if (::syscall(SYS_chdir, a->dir) != 0) return fail("chdir");
  // Sockets and other descriptors of the service must not leak into the program.
  if (::syscall(SYS_close_range, 3, ~0U, 0) != 0) return fail("close_range");
  const std::uint64_t none = 0;
  if (a->set_mask &&
      ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, kKernelSigsetSize) != 0)
    return fail("rt_sigprocmask");
  ::syscall(SYS_execve, a->program, a->argv, a->envp);
  return fail("execve");
}

// A descriptor above standard error: a pipe end the child dup2s onto 1 or 2 must not be one
// of them already (dup2 onto itself would keep its close-on-exec flag).
sys::status above_stderr(sys::fd& f) {
  if (f.get() > 2) return {};
  const int moved = ::fcntl(f.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return sys::fail(sys::os_error("fcntl", ""));
  f.reset(moved);
  return {};
}

// Clones the child and waits (suspended) until it has exec'd or failed. The pidfd comes with
// the clone. On a failed step the child has exited and is collected here.
sys::result<std::pair<pid_t, int>> start_direct(child_args& a) {
  constexpr size_t kStack = 64 * 1024;
  thread_local std::unique_ptr<char[]> stack(new char[kStack]);
  // This thread's signal mask, read once: the event loops never change theirs.
  thread_local const bool mask_empty = [] {
    sigset_t now;
    return ::pthread_sigmask(SIG_BLOCK, nullptr, &now) == 0 && sigisemptyset(&now);
  }();
  // A handler must not run in the child, which shares our memory: with one installed, every
  // signal is blocked across the clone, and the child's mask emptied before the exec. Without
  // one (the service installs none) a signal can only end or stop the child, and the child
  // inherits this thread's empty mask as it is.
  const bool block = a.signals->caught;
  a.set_mask = block || !mask_empty;
  sigset_t all, old;
  if (block) {
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &old);
  }
  int pidfd = -1;
  const pid_t pid = ::clone(child_main, stack.get() + kStack,
                            CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &a, &pidfd);
  const int clone_errno = errno;
  if (block) ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return sys::fail(sys::os_error("clone", a.program, clone_errno));
  if (a.failed) {
    siginfo_t info;
    ::waitid(P_PIDFD, pidfd, &info, WEXITED);
    ::close(pidfd);
    errno = a.error;
    return sys::fail(sys::error{a.failed, a.error, sys::error_kind::platform});
  }
  return std::pair{pid, pidfd};
}

}  // namespace

sys::result<child_process> child_process::start(const boost::asio::any_io_executor& ex,
                                                const command& s) {
  auto out = make_pipe();
  if (!out) return sys::fail(out.error());
  auto err = make_pipe();
  if (!err) return sys::fail(err.error());

  std::vector<char*> envp;
  envp.reserve(s.env.size() + 1);
  for (const auto& e : s.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(s.program.c_str()), const_cast<char*>(s.script.c_str()),
                  nullptr};

  pid_t pid = -1;
  int pidfd = -1;
  int rc = 0;
  if constexpr (kDirectStart) {
    if (auto moved = above_stderr(out->write); !moved) return sys::fail(moved.error());
    if (auto moved = above_stderr(err->write); !moved) return sys::fail(moved.error());
    child_args a{s.program.c_str(),
                 argv,
                 envp.data(),
                 s.dir.c_str(),
                 out->write.get(),
                 err->write.get(),
                 &non_default_signals(),
                 false};
    auto started = start_direct(a);
    if (!started) {
      // A step before the exec failed: name it, unless it was the exec or the change of
      // directory, which read as the platform's "fork/exec" of the program.
      const std::string_view step = started.error().text;
      if (step != "execve" && step != "chdir")
        return sys::fail(sys::os_error(step, s.program, started.error().sys));
      rc = started.error().sys;
    } else {
      std::tie(pid, pidfd) = *started;
    }
  } else {
    spawn_setup setup;
    if (auto ready = setup.prepare(out->write.get(), err->write.get(), s.dir); !ready)
      return sys::fail(ready.error());
    rc = ::posix_spawn(&pid, s.program.c_str(), setup.files(), setup.attr(), argv, envp.data());
    if (rc == 0) {
      pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
      if (pidfd < 0) {
        const int e = errno;
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return sys::fail(sys::os_error("pidfd_open", s.program, e));
      }
    }
  }
  if (rc != 0) {
    // rc is the cause whichever step failed, but ENOENT or EACCES read the same for a
    // missing interpreter and an unusable working directory: say which one it was. The
    // check must not replace rc, or a workspace swapped for a file would read "permission
    // denied" (execute access of a plain file) instead of "not a directory".
    std::string what = s.program;
    if (!usable_dir(s.dir)) what += ": chdir " + s.dir;
    return sys::fail(sys::os_error("fork/exec", what, rc));
  }
  return child_process(s.program, pid, boost::asio::posix::stream_descriptor(ex, pidfd),
                       std::move(out->read), std::move(err->read), std::move(out->write),
                       std::move(err->write));
}

void child_process::close() noexcept {
  boost::system::error_code ignored;
  pidfd_.close(ignored);
  out_.reset();
  err_.reset();
  out_write_.reset();
  err_write_.reset();
}

boost::asio::awaitable<sys::result<siginfo_t>> child_process::wait_exit() {
  for (;;) {
    auto [ec] = co_await pidfd_.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                                           boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)ec;
    siginfo_t info{};
    const int r = ::waitid(P_PIDFD, pidfd_.native_handle(), &info, WEXITED | WNOHANG);
    const int e = errno;
    if (r == 0 && info.si_pid == 0) continue;  // not ended yet
    if (r != 0 && e == EINTR) continue;
    // Ended, or it cannot be waited for: the output ends with what the program's side holds.
    out_write_.reset();
    err_write_.reset();
    if (r == 0) co_return info;
    co_return sys::fail(sys::os_error("wait", program_, e));
  }
}

}  // namespace kivosh
