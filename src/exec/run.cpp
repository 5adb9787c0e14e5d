#include "exec/run.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "exec/child.hpp"
#include "exec/deadline.hpp"
#include "exec/phases.hpp"
#include "exec/script.hpp"
#include "json/encoder.hpp"
#include "sys/blocking.hpp"
#include "workspace/changes.hpp"
#include "workspace/digest.hpp"
#include "workspace/root.hpp"
#include "workspace/snapshot.hpp"

namespace kivosh {

namespace asio = boost::asio;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kPipeRead = 32768;
// Roomier pipes let a fast writer run ahead of one read per wake-up. Given only to a program
// that fills a read: most print little, and the call would lengthen every short run.
constexpr int kPipeSize = 1 << 20;
constexpr unsigned kFairRun = 16;
constexpr auto kWaitDelay = std::chrono::seconds(2);
constexpr std::string_view kEnvPrefix = "KIVOSH_EXEC_";
// Workspaces up to this many directory entries are walked on the event loop's own thread, and
// the changed files digested there when they hold no more than this many bytes in all: well
// under a millisecond of work either way, less than a hand-off to the file pool costs.
constexpr size_t kInlineNames = 256;
constexpr std::int64_t kInlineDigestBytes = 256 * 1024;

std::string absolute_workspace(std::string_view workdir) {
  if (!workdir.empty() && workdir[0] == '/') return std::string(workdir);
  // A relative workspace would put HOME below the child's working directory.
  std::error_code ec;
  auto abs = std::filesystem::absolute(workdir, ec);
  if (ec) return std::string(workdir);
  std::string s = abs.lexically_normal().string();
  if (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The child's environment for this workspace. The service's own environment is fixed once it
// serves (nothing in it sets variables), so it is worked out once, not on every run.
std::shared_ptr<const std::vector<std::string>> environment_for(std::string_view workdir) {
  static std::mutex mu;
  static std::string for_workdir;
  static std::shared_ptr<const std::vector<std::string>> last;
  std::lock_guard l(mu);
  if (!last || for_workdir != workdir) {
    last = std::make_shared<const std::vector<std::string>>(
        child_environment(environ, absolute_workspace(workdir)));
    for_workdir = workdir;
  }
  return last;
}

// What the run starts from: the workspace before it, and the code in its script file.
struct prepared {
  workspace::tree before;
  script_file script;
};

sys::result<prepared> prepare_with(sys::result<workspace::tree> before, std::string_view ext,
                                   std::string_view code) {
  phase_clock::lap(phase::snapshot_before);
  if (!before) return sys::fail(sys::wrap("workspace", std::move(before.error())));
  auto script = script_file::create(ext, code);
  phase_clock::lap(phase::script);
  if (!script) return sys::fail(std::move(script.error()));
  return prepared{std::move(*before), std::move(*script)};
}

// Whether the workspace was small when last walked. A walk tried here and given up half-way
// is wasted, so a workspace that was large goes straight to the file pool; only where a walk
// runs depends on it, never what it finds.
std::atomic<bool> small_workspace{true};

bool is_small(const workspace::tree& t) {
  return t.size() <= kInlineNames;
}

// The first snapshot and the script file: a small workspace right here, a larger one on the
// file pool in one trip (walked there on every core), so this loop's other connections are not
// held up.
http::task<sys::result<prepared>> prepare(std::string_view workdir, std::string_view ext,
                                          std::string_view code) {
  if (small_workspace.load(std::memory_order_relaxed)) {
    if (auto small = workspace::read_tree_within(workdir, kInlineNames))
      co_return prepare_with(std::move(*small), ext, code);
  }
  auto ready =
      co_await sys::offload([&] { return prepare_with(workspace::read_tree(workdir), ext, code); });
  small_workspace.store(ready && is_small(ready->before), std::memory_order_relaxed);
  co_return ready;
}

// The artefacts: every new or changed file, digested.
std::vector<Artefact> digest_changes(std::string_view workdir,
                                     const std::vector<workspace::change>& changed) {
  std::vector<Artefact> list;
  if (changed.empty()) return list;
  auto ws = workspace::root::open(workdir);
  if (!ws) return list;  // digests fail alike when the workspace cannot be opened
  for (const auto& c : changed) {
    // A file that cannot be digested any more (removed, replaced, unreadable) is left out.
    if (auto d = workspace::fileSHA256(*ws, c.path))
      list.push_back(Artefact{c.path, d->size, std::move(d->sha256)});
  }
  return list;
}

sys::result<std::vector<Artefact>> artefacts_with(
    sys::result<std::vector<workspace::change>> changed, std::string_view workdir) {
  phase_clock::lap(phase::snapshot_after);
  if (!changed) return sys::fail(sys::wrap("workspace", std::move(changed.error())));
  auto list = digest_changes(workdir, *changed);
  phase_clock::lap(phase::digests);
  return list;
}

// The second snapshot and the digests: here when both are small, else on the file pool (the
// snapshot again with them, as the files may have changed meanwhile).
http::task<sys::result<std::vector<Artefact>>> collect_artefacts(std::string_view workdir,
                                                                 const workspace::tree& before) {
  if (!is_small(before)) {
    co_return co_await sys::offload(
        [&] { return artefacts_with(workspace::read_changes(workdir, before), workdir); });
  }
  if (auto small = workspace::read_changes_within(workdir, before, kInlineNames)) {
    if (!*small) co_return artefacts_with(std::move(*small), workdir);
    const auto& changed = **small;
    std::int64_t bytes = 0;
    for (const auto& c : changed) bytes += c.size;
    if (bytes <= kInlineDigestBytes) {
      phase_clock::lap(phase::snapshot_after);
      auto list = digest_changes(workdir, changed);
      phase_clock::lap(phase::digests);
      co_return list;
    }
  }
  co_return co_await sys::offload(
      [&] { return artefacts_with(workspace::read_changes(workdir, before), workdir); });
}

// One output pipe drained into the event stream, a read (at most kPipeRead bytes) per chunk.
// While the pipe has data it is read directly: a read that completes at once would still cost
// a round through the event loop per chunk. When it is empty, the reactor reads the next bytes
// as they come (its first try costs no more than asking for readiness would). Every kFairRun
// chunks in a row the loop's other work gets a turn. A slow client stops this task, and the
// program then blocks on its full pipe instead of our memory growing.
http::task<> drain(asio::posix::stream_descriptor& pipe, std::string_view stream, sseWriter& w) {
  std::unique_ptr<char[]> buf(new char[kPipeRead]);
  streamWriter sink{w, stream};
  auto ex = co_await asio::this_coro::executor;
  bool grown = false;
  auto take = [&](size_t n) -> http::task<> {
    if (n == kPipeRead && !grown) {
      grown = true;
      ::fcntl(pipe.native_handle(), F_SETPIPE_SZ, kPipeSize);  // best effort
    }
    co_await sink.Write(std::string_view(buf.get(), n));
  };
  for (;;) {
    // Ends with an error at the end of the output, or when the pipe is closed under it (the
    // wait delay ran out). A wait cancelled while the pipe is open reads on at once.
    auto [ec, got] = co_await pipe.async_read_some(asio::buffer(buf.get(), kPipeRead), kTuple);
    if (ec == asio::error::operation_aborted && pipe.is_open())
      got = 0;
    else if (ec || got == 0)
      co_return;
    if (got > 0) co_await take(got);
    for (unsigned run = 1; pipe.is_open(); ++run) {
      if (run % kFairRun == 0) co_await asio::post(ex, asio::use_awaitable);
      const ssize_t n = ::read(pipe.native_handle(), buf.get(), kPipeRead);
      if (n > 0) {
        co_await take(size_t(n));
        continue;
      }
      if (n == 0) co_return;
      if (errno == EINTR) continue;
      if (errno != EAGAIN) co_return;
      break;
    }
    if (!pipe.is_open()) co_return;
  }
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

http::task<sys::status> run(std::string_view workdir, http::event& gone, sseWriter& w,
                            std::string_view interpreter, std::string_view ext,
                            std::chrono::nanoseconds timeout, std::string_view code) {
  auto ready = co_await prepare(workdir, ext, code);
  if (!ready) co_return sys::fail(std::move(ready.error()));

  auto ex = co_await asio::this_coro::executor;
  const run_clock::time_point deadline_at = deadline_after(run_clock::now(), timeout);
  asio::steady_timer deadline(ex, deadline_at);  // released with the run

  const std::string program(interpreter), dir(workdir);
  const auto env = environment_for(workdir);
  const run_clock::time_point start = run_clock::now();
  auto ch = child_process::start(ex, {program, ready->script.path(), dir, *env});
  phase_clock::lap(phase::spawn);
  if (!ch) co_return sys::fail(std::move(ch.error()));

  // The watcher: one SIGKILL to the whole group at the deadline or when the client leaves,
  // until it stands down. Plain handlers on a record of their own rather than a task: nothing
  // has to wait for them, and once stood down they do nothing.
  enum class cause { none, deadline, cancelled };
  struct watch_state {
    pid_t group;
    cause ended_by = cause::none;
    bool over = false;
    asio::cancellation_signal stop_gone;
  };
  auto watch = std::make_shared<watch_state>(ch->pid());
  auto strike = [watch](cause c) {
    if (watch->over || watch->ended_by != cause::none) return;
    watch->ended_by = c;
    ::kill(-watch->group, SIGKILL);
  };
  deadline.async_wait([strike](boost::system::error_code ec) {
    if (!ec) strike(cause::deadline);
  });
  gone.async_wait(asio::bind_cancellation_slot(
      watch->stop_gone.slot(), [strike](boost::system::error_code) { strike(cause::cancelled); }));
  // Stands down once the output has ended, and on every way out: the group's number may be
  // another's by then.
  struct stand_down {
    watch_state& w;
    asio::steady_timer& deadline;
    void operator()() noexcept {
      if (w.over) return;
      w.over = true;
      deadline.cancel();
      w.stop_gone.emit(asio::cancellation_type::terminal);
    }
    ~stand_down() { (*this)(); }
  } watcher_off{*watch, deadline};
  cause& ended_by = watch->ended_by;

  // The copying tasks, one per pipe.
  asio::posix::stream_descriptor out(ex, ch->take_stdout().release()),
      err(ex, ch->take_stderr().release());
  boost::system::error_code nb;
  out.native_non_blocking(true, nb);
  err.native_non_blocking(true, nb);
  // Cancelled when both copies are done. It never expires until, after the exit, it is set to
  // the end of the wait delay.
  int copying = 2;
  asio::steady_timer output_end(ex, asio::steady_timer::time_point::max());
  auto copy = [&](asio::posix::stream_descriptor& pipe, std::string_view stream) -> http::task<> {
    co_await drain(pipe, stream, w);
    if (--copying == 0) output_end.cancel();
  };
  asio::co_spawn(ex, copy(out, "stdout"), asio::detached);
  asio::co_spawn(ex, copy(err, "stderr"), asio::detached);

  // The child's exit; then at most the wait delay more for its output, and for the client.
  auto status = co_await ch->wait_exit();
  phase_clock::lap(phase::exit);
  w.limit_stalls(kWaitDelay);
  // The output ends with the exit unless something the program started still holds its
  // pipes: what is left is read now, without waiting for the reactor to report the end.
  out.cancel(nb);
  err.cancel(nb);
  bool delay_expired = false;
  // Usually the copies end in this one turn of the loop, and no timer needs setting.
  if (copying > 0) co_await asio::post(ex, asio::use_awaitable);
  if (copying > 0) {
    output_end.expires_after(kWaitDelay);
    co_await output_end.async_wait(kTuple);
    if (copying > 0) {
      delay_expired = true;
      out.close(nb);
      err.close(nb);
      output_end.expires_at(asio::steady_timer::time_point::max());
      co_await output_end.async_wait(kTuple);
    }
  }
  watcher_off();
  phase_clock::lap(phase::drain);

  execResult res;
  res.DurationMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(run_clock::now() - start).count();
  const bool exited = status && status->si_code == CLD_EXITED;
  res.ExitCode = exited ? status->si_status : -1;
  if (ended_by == cause::none) {
    if (gone.fired())
      ended_by = cause::cancelled;
    else if (run_clock::now() >= deadline_at)
      ended_by = cause::deadline;
  }
  res.TimedOut = ended_by == cause::deadline;
  if (!status) co_return sys::fail(std::move(status.error()));
  if (delay_expired && exited && res.ExitCode == 0)
    co_return sys::fail("exec: wait delay expired before output was complete");

  auto list = co_await collect_artefacts(workdir, ready->before);
  if (!list) co_return sys::fail(std::move(list.error()));
  res.Artefacts = std::move(*list);
  res.Truncated = w.truncated();
  // Nothing the run made is left when the caller hears the result: neither the script file
  // nor a descriptor.
  ready->script.remove();
  out.close(nb);
  err.close(nb);
  ch->close();
  co_await w.last_event("result", res.json());
  phase_clock::lap(phase::result);
  co_return sys::status{};
}

}  // namespace kivosh
