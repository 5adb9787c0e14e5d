#include "exec/run.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "exec/child.hpp"
#include "exec/deadline.hpp"
#include "exec/kill_watch.hpp"
#include "exec/output_pump.hpp"
#include "exec/phases.hpp"
#include "exec/script.hpp"
#include "sys/blocking.hpp"
#include "workspace/changes.hpp"
#include "workspace/digest.hpp"
#include "workspace/root.hpp"
#include "workspace/snapshot.hpp"

namespace kivosh {

namespace asio = boost::asio;

namespace {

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

sys::result<execResult> outcome(const run_end& e) {
  execResult res;
  res.DurationMs = e.duration_ms;
  const bool exited = e.status && e.status->si_code == CLD_EXITED;
  res.ExitCode = exited ? e.status->si_status : -1;
  kill_cause cause = e.killed;
  if (cause == kill_cause::none) {
    if (e.client_gone)
      cause = kill_cause::client_gone;
    else if (e.past_deadline)
      cause = kill_cause::deadline;
  }
  res.TimedOut = cause == kill_cause::deadline;
  if (!e.status) return sys::fail(e.status.error());
  if (!e.output_complete && exited && res.ExitCode == 0)
    return sys::fail("exec: wait delay expired before output was complete");
  return res;
}

http::task<sys::result<execResult>> run(std::string_view workdir, http::event& gone, sseWriter& w,
                                        std::string_view interpreter, std::string_view ext,
                                        std::chrono::nanoseconds timeout, std::string_view code,
                                        const run_identity& as) {
  auto ready = co_await prepare(workdir, ext, code);
  if (!ready) co_return sys::fail(std::move(ready.error()));

  auto ex = co_await asio::this_coro::executor;
  const run_clock::time_point deadline = deadline_after(run_clock::now(), timeout);
  const std::string program(interpreter), dir(workdir);
  const auto env = environment_for(workdir);
  const run_clock::time_point start = run_clock::now();
  auto child =
      child_process::start(ex, {program, ready->script.path(), dir, *env, as.user, as.limits});
  phase_clock::lap(phase::spawn);
  if (!child) co_return sys::fail(std::move(child.error()));

  kill_watch watch(ex, *child, deadline, gone);
  output_pump pump(ex, child->take_stdout(), child->take_stderr(), w);
  auto status = co_await child->wait_exit();
  phase_clock::lap(phase::exit);
  // Nothing left to throttle: a client that takes no more bytes is gone.
  w.limit_stalls(kWaitDelay);
  const bool complete = co_await pump.finish(kWaitDelay);
  watch.stand_down();
  phase_clock::lap(phase::drain);

  const auto now = run_clock::now();
  auto res = outcome({std::move(status), watch.struck(), gone.fired(), now >= deadline, complete,
                      std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count()});
  if (!res) co_return res;
  auto list = co_await collect_artefacts(workdir, ready->before);
  if (!list) co_return sys::fail(std::move(list.error()));
  res->Artefacts = std::move(*list);
  // Nothing the run made is left when the caller hears the result: neither the script file
  // nor a descriptor, nor the process (collected only now that nothing can kill its group).
  ready->script.remove();
  pump.close();
  child->close();
  co_return res;
}

}  // namespace kivosh
