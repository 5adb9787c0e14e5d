#include "exec/run.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <filesystem>
#include <random>
#include <unordered_map>

#include "http/offload.hpp"
#include "json/encoder.hpp"
#include "sys/fd.hpp"
#include "workspace/digest.hpp"
#include "workspace/path_error.hpp"
#include "workspace/root.hpp"
#include "workspace/snapshot.hpp"

namespace kivosh {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using clock = std::chrono::steady_clock;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kPipeRead = 32768;
constexpr int kPipeSize = 1 << 20;
constexpr unsigned kFairRun = 16;
constexpr auto kWaitDelay = std::chrono::seconds(2);
constexpr std::string_view kEnvPrefix = "KIVOSH_EXEC_";

// Platform failures read "operation path: reason", as the workspace's own do.
using workspace::path_error;

// The script file: removed on every way out of the run.
struct script_file {
  std::string path;
  ~script_file() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

sys::result<std::string> create_script(std::string_view ext, std::string_view code,
                                       script_file& out) {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = (tmp && *tmp) ? tmp : "/tmp";
  thread_local std::mt19937 rng{std::random_device{}()};
  sys::fd f;
  std::string path;
  for (int attempt = 0;; ++attempt) {
    path = dir;
    if (path.back() != '/') path += '/';
    path += "kivosh-exec-";
    path += std::to_string(std::uint32_t(rng()));
    path += ext;
    f.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (f) break;
    // A name that exists is never reused: draw another.
    if (errno != EEXIST || attempt >= 10000) {
      std::string pattern =
          dir + (dir.back() == '/' ? "" : "/") + "kivosh-exec-*" + std::string(ext);
      return std::unexpected(path_error("createtemp", pattern, errno));
    }
  }
  out.path = path;
  size_t done = 0;
  while (done < code.size()) {
    ssize_t n = ::write(f.get(), code.data() + done, code.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(path_error("write", path, n < 0 ? errno : EIO));
    done += size_t(n);
  }
  if (::close(f.release()) != 0) return std::unexpected(path_error("close", path, errno));
  return path;
}

// Workspaces up to this many directory entries are walked on the event loop's own thread, and
// the changed files digested there when they hold no more than this many bytes in all: well
// under a millisecond of work either way.
constexpr size_t kInlineNames = 256;
constexpr std::int64_t kInlineDigestBytes = 256 * 1024;

bool changed(const workspace::snapshot_map& before, const std::string& path,
             const workspace::fileState& st) {
  auto it = before.find(path);
  return it == before.end() || it->second.size != st.size ||
         !workspace::same_instant(it->second.mod, st.mod);
}

// The bytes the artefact digests would read.
std::int64_t digest_bytes(const workspace::snapshot_map& before,
                          const workspace::snapshot_map& after) {
  std::int64_t total = 0;
  for (const auto& [path, st] : after)
    if (changed(before, path, st)) total += st.size;
  return total;
}

std::string absolute_workspace(const std::string& workdir) {
  if (!workdir.empty() && workdir[0] == '/') return workdir;
  // A relative workspace would put HOME below the child's working directory.
  std::error_code ec;
  auto abs = std::filesystem::absolute(workdir, ec);
  if (ec) return workdir;
  std::string s = abs.lexically_normal().string();
  if (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Whether the child could change into dir: a directory we may search.
bool usable_dir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return ::faccessat(AT_FDCWD, dir.c_str(), X_OK, AT_EACCESS) == 0;
}

struct child {
  pid_t pid = -1;
  sys::fd pidfd;
  sys::fd out, err;  // reading ends
};

sys::result<child> spawn(const std::string& interpreter, const std::string& script,
                         const std::string& workdir, const std::vector<std::string>& env) {
  int po[2], pe[2];
  if (::pipe2(po, O_CLOEXEC) != 0) return std::unexpected(path_error("pipe", "", errno));
  sys::fd out_r(po[0]), out_w(po[1]);
  if (::pipe2(pe, O_CLOEXEC) != 0) return std::unexpected(path_error("pipe", "", errno));
  sys::fd err_r(pe[0]), err_w(pe[1]);
  // Roomier pipes let a fast writer run ahead of one read per wake-up; our reads stay at
  // kPipeRead each. Best effort: the default size works too.
  ::fcntl(out_r.get(), F_SETPIPE_SZ, kPipeSize);
  ::fcntl(err_r.get(), F_SETPIPE_SZ, kPipeSize);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t at;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&at);
  struct cleanup {
    posix_spawn_file_actions_t* fa;
    posix_spawnattr_t* at;
    ~cleanup() {
      posix_spawn_file_actions_destroy(fa);
      posix_spawnattr_destroy(at);
    }
  } c{&fa, &at};

  posix_spawn_file_actions_adddup2(&fa, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, err_w.get(), 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, workdir.c_str());
  // Sockets and other descriptors of the service must not leak into the program.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  // Every signal back to its default, the C library's two internal ones included:
  // sigfillset leaves those out, and the spawn helper then hands them to the program as
  // ignored (an ignored signal stays ignored across exec), so the bits are set directly.
  sigset_t all, none;
  std::memset(&all, 0xff, sizeof all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&at, &all);
  posix_spawnattr_setsigmask(&at, &none);
  posix_spawnattr_setpgroup(&at, 0);
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                    POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_USEVFORK);

  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(interpreter.c_str()), const_cast<char*>(script.c_str()),
                  nullptr};

  pid_t pid;
  int rc = ::posix_spawn(&pid, interpreter.c_str(), &fa, &at, argv, envp.data());
  if (rc != 0) {
    // rc is the cause whichever action failed, but ENOENT or EACCES read the same for a
    // missing interpreter and an unusable working directory: say which one it was. The
    // check must not replace rc, or a workspace swapped for a file would read "permission
    // denied" (execute access of a plain file) instead of "not a directory".
    std::string what = interpreter;
    if (!usable_dir(workdir)) what += ": chdir " + workdir;
    return std::unexpected(path_error("fork/exec", what, rc));
  }
  child ch;
  ch.pid = pid;
  ch.pidfd.reset(int(::syscall(SYS_pidfd_open, pid, 0)));
  if (!ch.pidfd) {
    int e = errno;
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::unexpected(path_error("pidfd_open", interpreter, e));
  }
  ch.out = std::move(out_r);
  ch.err = std::move(err_r);
  return ch;
}

}  // namespace

std::vector<std::string> child_environment(char** env, std::string_view home) {
  std::vector<std::string> list;
  for (char** e = env; e && *e; ++e) {
    std::string_view v(*e);
    if (v.size() >= kEnvPrefix.size() && v.substr(0, kEnvPrefix.size()) == kEnvPrefix) continue;
    list.emplace_back(v);
  }
  list.push_back("HOME=" + std::string(home));
  list.push_back("PYTHONUNBUFFERED=1");
  // Only the last occurrence of a name is passed on, in that occurrence's place.
  std::unordered_map<std::string_view, size_t> last;
  for (size_t i = 0; i < list.size(); ++i) {
    std::string_view v = list[i];
    last[v.substr(0, v.find('='))] = i;
  }
  std::vector<std::string> out;
  out.reserve(last.size());
  for (size_t i = 0; i < list.size(); ++i) {
    std::string_view v = list[i];
    if (last[v.substr(0, v.find('='))] == i) out.push_back(list[i]);
  }
  return out;
}

std::string execResult::json() const {
  json::writer j;
  j.begin_object()
      .key("exitCode")
      .value(ExitCode)
      .key("durationMs")
      .value(DurationMs)
      .key("timedOut")
      .value(TimedOut)
      .key("truncated")
      .value(Truncated)
      .key("artefacts")
      .begin_array();
  for (const auto& a : Artefacts) {
    j.begin_object()
        .key("path")
        .value(a.Path)
        .key("size")
        .value(a.Size)
        .key("sha256")
        .value(a.SHA256)
        .end_object();
  }
  j.end_array().end_object();
  return j.take();
}

http::task<sys::result<execResult>> run(server& s, http::event& gone, sseWriter& w,
                                        std::string_view interpreter, std::string_view ext,
                                        std::chrono::nanoseconds timeout, std::string_view code) {
  const std::string& workdir = s.cfg.workdir;
  // The first snapshot and the script file. A small workspace is walked right here: a trip to
  // the file pool costs two thread switches, which show against a short program's run. A
  // larger one goes to the pool in one trip with the script file, so this loop's other
  // connections are not held up.
  script_file script;
  sys::result<workspace::snapshot_map> before = std::unexpected(sys::error{});
  auto first_steps = [&]() -> sys::result<std::string> {
    if (!before) return std::unexpected(sys::wrap("workspace", before.error()));
    return create_script(ext, code, script);
  };
  sys::result<std::string> path = std::unexpected(sys::error{});
  if (auto small = workspace::snapshot_within(workdir, kInlineNames)) {
    before = std::move(*small);
    path = first_steps();
  } else {
    path = co_await http::offload([&]() -> sys::result<std::string> {
      before = workspace::snapshot(workdir);
      return first_steps();
    });
  }
  if (!path) co_return std::unexpected(path.error());

  auto ex = co_await asio::this_coro::executor;
  // Saturating: a limit near the largest allowed would overflow the clock.
  const clock::time_point now = clock::now();
  const clock::time_point deadline_at =
      timeout < clock::time_point::max() - now ? now + timeout : clock::time_point::max();
  asio::steady_timer deadline(ex, timeout);  // released with the run

  std::string interp(interpreter);
  auto env = child_environment(environ, absolute_workspace(workdir));
  const clock::time_point start = clock::now();
  auto ch = spawn(interp, *path, workdir, env);
  if (!ch) co_return std::unexpected(ch.error());

  // The watcher: one SIGKILL to the whole group at the deadline or when the client leaves.
  enum class cause { none, deadline, cancelled };
  cause ctx_err = cause::none;
  http::event end(ex), watcher_done(ex);
  const pid_t pid = ch->pid;
  auto watcher = [&]() -> http::task<> {
    auto which = co_await (deadline.async_wait(kTuple) || gone.wait() || end.wait());
    if (which.index() == 0 && !end.fired()) {
      ctx_err = cause::deadline;
      ::kill(-pid, SIGKILL);
    } else if (which.index() == 1 && !end.fired()) {
      ctx_err = cause::cancelled;
      ::kill(-pid, SIGKILL);
    }
    watcher_done.fire();
  };
  asio::co_spawn(ex, watcher(), asio::detached);

  // Two copying tasks, one per pipe; each hands over one read at a time, so a slow client
  // stops them and the program blocks on its full pipe instead of our memory growing.
  asio::posix::stream_descriptor out(ex, ch->out.release()), err(ex, ch->err.release());
  boost::system::error_code nb;
  out.native_non_blocking(true, nb);
  err.native_non_blocking(true, nb);
  int copying = 2;
  http::event copied(ex);
  // The pipe is read directly while it has data, and waited on only when it is empty: a read
  // that completes at once would still cost a round through the event loop per chunk. Every
  // kFairRun chunks in a row the task lets the loop's other work run.
  auto copy = [&](asio::posix::stream_descriptor& pipe, std::string_view stream) -> http::task<> {
    std::unique_ptr<char[]> buf(new char[kPipeRead]);
    streamWriter sink{w, stream};
    for (unsigned run = 0; pipe.is_open();) {
      ssize_t n = ::read(pipe.native_handle(), buf.get(), kPipeRead);
      if (n > 0) {
        co_await sink.Write(std::string_view(buf.get(), size_t(n)));
        if (++run % kFairRun == 0) co_await asio::post(ex, asio::use_awaitable);
        continue;
      }
      if (n == 0) break;
      if (errno == EINTR) continue;
      if (errno != EAGAIN) break;
      run = 0;
      // Closed under the wait when the wait delay runs out: the wait ends with an error.
      auto [ec] = co_await pipe.async_wait(asio::posix::stream_descriptor::wait_read, kTuple);
      if (ec) break;
    }
    if (--copying == 0) copied.fire();
  };
  asio::co_spawn(ex, copy(out, "stdout"), asio::detached);
  asio::co_spawn(ex, copy(err, "stderr"), asio::detached);

  // Wait for the child's exit, then at most kWaitDelay more for its output.
  siginfo_t info{};
  bool wait_failed = false;
  int wait_errno = 0;
  {
    asio::posix::stream_descriptor pfd(ex, ch->pidfd.release());
    for (;;) {
      auto [ec] = co_await pfd.async_wait(asio::posix::stream_descriptor::wait_read, kTuple);
      (void)ec;
      int r = ::waitid(P_PIDFD, pfd.native_handle(), &info, WEXITED | WNOHANG);
      if (r == 0 && info.si_pid != 0) break;
      if (r != 0 && errno != EINTR) {
        wait_failed = true;
        wait_errno = errno;
        break;
      }
    }
  }
  w.limit_stalls(kWaitDelay);
  bool delay_expired = false;
  if (!copied.fired()) {
    asio::steady_timer delay(ex, kWaitDelay);
    co_await (copied.wait() || delay.async_wait(kTuple));
    if (!copied.fired()) {
      delay_expired = true;
      boost::system::error_code ignored;
      out.close(ignored);
      err.close(ignored);
      co_await copied.wait();
    }
  }
  end.fire();
  if (!watcher_done.fired()) co_await watcher_done.wait();

  execResult res;
  res.DurationMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start).count();
  bool exited = !wait_failed && info.si_code == CLD_EXITED;
  res.ExitCode = exited ? info.si_status : -1;
  if (ctx_err == cause::none) {
    if (gone.fired())
      ctx_err = cause::cancelled;
    else if (clock::now() >= deadline_at)
      ctx_err = cause::deadline;
  }
  res.TimedOut = ctx_err == cause::deadline;
  if (wait_failed) co_return std::unexpected(path_error("wait", interp, wait_errno));
  if (delay_expired && exited && res.ExitCode == 0)
    co_return sys::fail("exec: wait delay expired before output was complete");

  // The second snapshot and the digests of what changed: here when both are small, else on
  // the file pool (the snapshot again with them, as the files may have changed meanwhile).
  sys::result<workspace::snapshot_map> after = std::unexpected(sys::error{});
  auto artefacts = [&]() -> sys::result<std::vector<Artefact>> {
    if (!after) return std::unexpected(sys::wrap("workspace", after.error()));
    std::vector<Artefact> list;
    auto ws = workspace::root::open(workdir);
    for (const std::string* p : workspace::sorted_paths(*after)) {
      const auto& st = after->at(*p);
      if (!changed(*before, *p, st)) continue;
      if (!ws) continue;  // digests fail alike when the workspace cannot be opened
      auto digest = workspace::fileSHA256(*ws, *p);
      if (!digest) continue;
      list.push_back(Artefact{*p, digest->size, std::move(digest->sha256)});
    }
    return list;
  };
  sys::result<std::vector<Artefact>> list = std::unexpected(sys::error{});
  auto small = workspace::snapshot_within(workdir, kInlineNames);
  if (small && (!*small || digest_bytes(*before, **small) <= kInlineDigestBytes)) {
    after = std::move(*small);
    list = artefacts();
  } else {
    list = co_await http::offload([&]() {
      after = workspace::snapshot(workdir);
      return artefacts();
    });
  }
  if (!list) co_return std::unexpected(list.error());
  res.Artefacts = std::move(*list);
  co_return res;
}

}  // namespace kivosh
