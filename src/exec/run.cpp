#include "exec/run.hpp"

#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "exec/child.hpp"
#include "exec/deadline.hpp"
#include "exec/kill_watch.hpp"
#include "exec/output_pump.hpp"
#include "exec/phases.hpp"
#include "exec/script.hpp"
#include "workspace/baseline.hpp"

namespace kivosh {

namespace asio = boost::asio;

namespace {

constexpr auto kWaitDelay = std::chrono::seconds(2);
constexpr std::string_view kEnvPrefix = "KIVOSH_EXEC_";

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
  auto before = co_await workspace::baseline::take(workdir);
  phase_clock::lap(phase::snapshot_before);
  if (!before) co_return sys::fail(std::move(before.error()));
  auto script = script_file::create(ext, code);
  phase_clock::lap(phase::script);
  if (!script) co_return sys::fail(std::move(script.error()));

  auto ex = co_await asio::this_coro::executor;
  const run_clock::time_point deadline = deadline_after(run_clock::now(), timeout);
  const std::string program(interpreter), dir(workdir);
  const auto env = environment_for(workdir);
  const run_clock::time_point start = run_clock::now();
  auto child = child_process::start(ex, {program, script->path(), dir, *env, as.user, as.limits});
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
  const std::function<void()> walked = [] { phase_clock::lap(phase::snapshot_after); };
  auto list = co_await std::move(*before).changes_since(walked);
  phase_clock::lap(phase::digests);
  if (!list) co_return sys::fail(std::move(list.error()));
  res->Artefacts.reserve(list->size());
  for (auto& f : *list)
    res->Artefacts.push_back(Artefact{std::move(f.path), f.size, std::move(f.sha256)});
  // Nothing the run made is left when the caller hears the result: neither the script file
  // nor a descriptor, nor the process (collected only now that nothing can kill its group).
  script->remove();
  pump.close();
  child->close();
  co_return res;
}

}  // namespace kivosh
