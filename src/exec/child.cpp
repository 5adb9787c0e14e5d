#include "exec/child.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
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

// Whether the program could change into dir: a directory we may search.
bool usable_dir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return ::faccessat(AT_FDCWD, dir.c_str(), X_OK, AT_EACCESS) == 0;
}

// The start: a clone that suspends this thread until the exec (what posix_spawn does too),
// with only the steps the program needs. glibc's posix_spawn visits every one of the 64
// signals in the child, and looks up the descriptor limit for each file action: about 80
// system calls of a short run's few hundred; and it cannot change the user. The clone shares
// our memory and runs on a stack of its own; sanitizer runtimes do not expect code to run on a
// borrowed stack, so sanitized builds copy the memory instead (as fork does), which costs more
// but runs the same steps.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSharedMemory = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSharedMemory = false;
#else
constexpr bool kSharedMemory = true;
#endif
#else
constexpr bool kSharedMemory = true;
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

// How a start failed, written by the child where this side can read it after the clone.
enum class failed_step {
  none,
  setup,  // a step of the set-up, named in `step`
  chdir,  // the working directory
  exec,   // the program itself
};
struct child_note {
  failed_step kind;
  const char* step;
  int error;
};

// Memory this side and the child share however the child was made: a page mapped shared,
// one per thread (one start at a time on a thread). Mapped once; nullptr when it could not be.
child_note* shared_note() {
  thread_local child_note* note = [] {
    void* p = ::mmap(nullptr, sizeof(child_note), PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<child_note*>(p);
  }();
  return note;
}

// The program's stake with the out-of-memory killer: the highest, so that a program's memory
// use ends the program rather than its service.
constexpr char kOomScore[] = "1000";

struct child_args {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* dir;
  const char* script;
  int out, err;
  const signal_list* signals;
  bool set_mask = false;  // the child's signal mask must be emptied (else it is already empty)
  const run_user* user;
  const run_limit* limits;
  size_t limit_count;
  child_note* note;
};

// Linux's capability records, for dropping every capability a program could otherwise keep.
struct cap_header {
  std::uint32_t version;
  int pid;
};
struct cap_data {
  std::uint32_t effective, permitted, inheritable;
};
constexpr std::uint32_t kCapVersion3 = 0x20080522;

// Runs in the child, on its own stack (in our memory, or in a copy of it): system calls only,
// no allocation, no locks, nothing that the C library keeps per thread. Never returns.
__attribute__((no_sanitize("address", "thread", "undefined"))) int child_main(void* p) {
  auto* a = static_cast<child_args*>(p);
  auto fail = [&](failed_step kind, const char* step) {
    a->note->kind = kind;
    a->note->step = step;
    a->note->error = errno;
    ::syscall(SYS_exit, 127);
    return 127;
  };
  const kernel_sigaction dfl{reinterpret_cast<void*>(SIG_DFL), 0, nullptr, 0};
  for (int i = 0; i < a->signals->count; ++i)
    if (::syscall(SYS_rt_sigaction, a->signals->sig[i], &dfl, nullptr, kKernelSigsetSize) != 0)
      return fail(failed_step::setup, "rt_sigaction");
  if (::syscall(SYS_setpgid, 0, 0) != 0) return fail(failed_step::setup, "setpgid");
  // The pipe ends are above 2 (the parent sees to it), so neither is overwritten here.
  if (::syscall(SYS_dup2, a->out, 1) < 0 || ::syscall(SYS_dup2, a->err, 2) < 0)
    return fail(failed_step::setup, "dup2");
  // Standard input closed first, so that /dev/null opens as descriptor 0.
  ::syscall(SYS_close, 0);
  const long null = ::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY);
  if (null < 0) return fail(failed_step::setup, "open /dev/null");
  if (null != 0 && (::syscall(SYS_dup2, null, 0) < 0 || ::syscall(SYS_close, null) != 0))
    return fail(failed_step::setup, "dup2");
  // Best effort: without /proc the program simply keeps the service's standing.
  const long oom = ::syscall(SYS_openat, AT_FDCWD, "/proc/self/oom_score_adj", O_WRONLY);
  if (oom >= 0) {
    ::syscall(SYS_write, oom, kOomScore, sizeof kOomScore - 1);
    ::syscall(SYS_close, oom);
  }
  // Limits while still privileged (the same for soft and hard, so the program cannot raise
  // them again); start-up checked that none is above the service's own.
  for (size_t i = 0; i < a->limit_count; ++i) {
    const struct rlimit l { a->limits[i].value, a->limits[i].value };
    if (::syscall(SYS_prlimit64, 0, a->limits[i].resource, &l, nullptr) != 0)
      return fail(failed_step::setup, "setrlimit");
  }
  if (a->user) {
    const gid_t groups[] = {a->user->gid};
    // The script is the service's own file: as a member of the run user's group for a moment,
    // the child may give it that group, and the group the right to read it.
    if (::syscall(SYS_setgroups, 1, groups) != 0) return fail(failed_step::setup, "setgroups");
    if (::syscall(SYS_fchownat, AT_FDCWD, a->script, uid_t(-1), a->user->gid, 0) != 0)
      return fail(failed_step::setup, "chown script");
    if (::syscall(SYS_fchmodat, AT_FDCWD, a->script, 0640) != 0)
      return fail(failed_step::setup, "chmod script");
    if (::syscall(SYS_setresgid, a->user->gid, a->user->gid, a->user->gid) != 0)
      return fail(failed_step::setup, "setresgid");
    if (::syscall(SYS_setresuid, a->user->uid, a->user->uid, a->user->uid) != 0)
      return fail(failed_step::setup, "setresuid");
    // A service that is not root keeps its capabilities across the change of user: none may
    // reach the program.
    cap_header h{kCapVersion3, 0};
    cap_data none[2] = {};
    if (::syscall(SYS_capset, &h, none) != 0) return fail(failed_step::setup, "capset");
    ::syscall(SYS_prctl, PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  }
  if (::syscall(SYS_chdir, a->dir) != 0) return fail(failed_step::chdir, "chdir");
  // Sockets and other descriptors of the service must not leak into the program.
  if (::syscall(SYS_close_range, 3, ~0U, 0) != 0) return fail(failed_step::setup, "close_range");
  const std::uint64_t none = 0;
  if (a->set_mask &&
      ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, kKernelSigsetSize) != 0)
    return fail(failed_step::setup, "rt_sigprocmask");
  ::syscall(SYS_execve, a->program, a->argv, a->envp);
  return fail(failed_step::exec, "execve");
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

// Makes the child, which runs child_main, and waits (suspended) until it has exec'd or failed;
// its pidfd comes with it. The child's own failure is left in the note for the caller.
sys::result<std::pair<pid_t, int>> clone_child(child_args& a) {
  int pidfd = -1;
  pid_t pid;
  if constexpr (kSharedMemory) {
    constexpr size_t kStack = 64 * 1024;
    thread_local std::unique_ptr<char[]> stack(new char[kStack]);
    pid = ::clone(child_main, stack.get() + kStack, CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD,
                  &a, &pidfd);
  } else {
    // As fork does, through the system call itself: the child goes on from here on a copy of
    // this stack, and the C library's fork handlers (which sanitizer runtimes hook) stay out.
    const long r =
        ::syscall(SYS_clone, CLONE_VFORK | CLONE_PIDFD | SIGCHLD, nullptr, &pidfd, nullptr, 0);
    if (r == 0) child_main(&a);
    pid = pid_t(r);
  }
  if (pid < 0) return sys::fail(sys::os_error("clone", "", errno));
  return std::pair{pid, pidfd};
}

// Clones the child with this thread's signals held back where they must be. On a failed step
// the child has exited and is collected here.
sys::result<std::pair<pid_t, int>> start_child(child_args& a) {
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
  *a.note = child_note{failed_step::none, nullptr, 0};
  auto made = clone_child(a);
  if (block) ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (made && a.note->kind != failed_step::none) {
    siginfo_t info;
    ::waitid(P_PIDFD, made->second, &info, WEXITED);
    ::close(made->second);
  }
  return made;
}

}  // namespace

sys::result<child_process> child_process::start(const boost::asio::any_io_executor& ex,
                                                const command& s) {
  child_note* note = shared_note();
  if (!note) return sys::fail(sys::os_error("mmap", "", errno));
  auto out = make_pipe();
  if (!out) return sys::fail(out.error());
  auto err = make_pipe();
  if (!err) return sys::fail(err.error());
  if (auto moved = above_stderr(out->write); !moved) return sys::fail(moved.error());
  if (auto moved = above_stderr(err->write); !moved) return sys::fail(moved.error());

  std::vector<char*> envp;
  envp.reserve(s.env.size() + 1);
  for (const auto& e : s.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(s.program.c_str()), const_cast<char*>(s.script.c_str()),
                  nullptr};
  child_args a{s.program.c_str(),
               argv,
               envp.data(),
               s.dir.c_str(),
               s.script.c_str(),
               out->write.get(),
               err->write.get(),
               &non_default_signals(),
               false,
               s.user,
               s.limits.data(),
               s.limits.size(),
               note};
  auto started = start_child(a);
  if (!started) {
    sys::error e = std::move(started.error());
    return sys::fail(sys::os_error("clone", s.program, e.sys));
  }
  switch (note->kind) {
    case failed_step::none:
      break;
    case failed_step::setup:
      return sys::fail(sys::os_error(note->step, s.program, note->error));
    case failed_step::chdir:
      // Read as the platform's "fork/exec" of the program, naming the directory.
      return sys::fail(sys::os_error("fork/exec", s.program + ": chdir " + s.dir, note->error));
    case failed_step::exec: {
      // ENOENT or EACCES read the same for a missing interpreter and an unusable working
      // directory: say which one it was. The check must not replace the cause, or a workspace
      // swapped for a file would read "permission denied" (execute access of a plain file)
      // instead of "not a directory".
      std::string what = s.program;
      if (!s.user && !usable_dir(s.dir)) what += ": chdir " + s.dir;
      return sys::fail(sys::os_error("fork/exec", what, note->error));
    }
  }
  const auto [pid, pidfd] = *started;
  return child_process(s.program, pid, boost::asio::posix::stream_descriptor(ex, pidfd),
                       std::move(out->read), std::move(err->read), std::move(out->write),
                       std::move(err->write));
}

child_process::~child_process() {
  if (!pidfd_.is_open()) return;
  // Only on a way out that did not wait for the end (a failure of the service's own): the
  // program must not run on unwatched.
  if (!ended_) kill_group();
  close();
}

void child_process::kill_group() const noexcept {
  if (pidfd_.is_open()) ::kill(-pid_, SIGKILL);
}

void child_process::close() noexcept {
  boost::system::error_code ignored;
  if (pidfd_.is_open()) {
    // Collected now, not when its end was seen: the group's number was kept from reuse until
    // whoever might kill the group has stood down. A process killed a moment ago may still be
    // ending; it is collected if it has.
    siginfo_t info{};
    ::waitid(P_PIDFD, pidfd_.native_handle(), &info, WEXITED | WNOHANG);
    pidfd_.close(ignored);
  }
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
    const int r = ::waitid(P_PIDFD, pidfd_.native_handle(), &info, WEXITED | WNOHANG | WNOWAIT);
    const int e = errno;
    if (r == 0 && info.si_pid == 0) continue;  // not ended yet
    if (r != 0 && e == EINTR) continue;
    // Ended, or it cannot be waited for: the output ends with what the program's side holds.
    ended_ = true;
    out_write_.reset();
    err_write_.reset();
    if (r == 0) co_return info;
    co_return sys::fail(sys::os_error("wait", program_, e));
  }
}

}  // namespace kivosh
