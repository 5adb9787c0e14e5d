// kivosh-exec: the exec sidecar of a code-interpreter sandbox.
#include <malloc.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "buildinfo/info.hpp"
#include "buildinfo/stamp.hpp"
#include "exec/languages.hpp"
#include "exec/run_as.hpp"
#include "front/handler.hpp"
#include "http/server.hpp"
#include "service/config.hpp"
#include "service/logger.hpp"
#include "sys/blocking.hpp"

namespace {

constexpr std::string_view kHelp =
    "kivosh-exec - code-interpreter exec sidecar of codeInterpreter sandboxes (F-20)\n"
    "\n"
    "Usage:\n"
    "  kivosh-exec              serve (configured by environment)\n"
    "  kivosh-exec --version    print the version\n"
    "  kivosh-exec --help       this help\n"
    "\n"
    "Environment:\n"
    "  KIVOSH_EXEC_LISTEN               listen address (default \":8888\")\n"
    "  KIVOSH_EXEC_WORKDIR              workspace, the session PVC (default /workspace)\n"
    "  KIVOSH_EXEC_MAX_TIMEOUT_SECONDS  per-run cap (default 300)\n"
    "  KIVOSH_EXEC_MAX_OUTPUT_BYTES     stdout+stderr cap per run (default 10 MiB)\n"
    "  KIVOSH_EXEC_KEY_FILE             optional: require header X-Kivosh-Exec-Key equal to "
    "this file's content\n"
    "\n"
    "API: POST /exec, GET /files, GET /files/{path...}, GET /healthz, GET /version\n";

void print(std::string_view s) {
  // Failures to print are not reported.
  (void)std::fwrite(s.data(), 1, s.size(), stdout);
  (void)std::fflush(stdout);
}

// Creates dir and its missing parents with mode 0750 (less the umask); an existing directory,
// or a link to one, is kept as it is.
kivosh::sys::status make_dirs(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return kivosh::sys::fail(kivosh::sys::os_error("mkdir", dir, ENOTDIR));
  }
  size_t end = dir.size();
  while (end > 1 && dir[end - 1] == '/') --end;
  size_t slash = dir.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (auto made = make_dirs(dir.substr(0, slash)); !made) return made;
  }
  if (::mkdir(dir.c_str(), 0750) != 0) {
    int e = errno;
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return kivosh::sys::fail(kivosh::sys::os_error("mkdir", dir, e));
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kivosh;
  if (argc == 2) {
    std::string_view a = argv[1];
    if (a == "--version" || a == "-version" || a == "version") {
      print(std::string(buildinfo::buildVersion) + "\n");
      return 0;
    }
    if (a == "--help" || a == "-help" || a == "-h" || a == "help") {
      print(kHelp);
      return 0;
    }
  }

  // Large buffers (a big header, an exec body, a listing) are mapped and given back to the
  // system as soon as they are freed. Left to itself, the allocator raises these thresholds
  // after the first large free, and a burst of large requests stays resident for good.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 256 * 1024);

  // Writes to a client that has gone must fail with EPIPE, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Programs may run as the service's own user: they must not trace it, copy its descriptors
  // (the listener, its log) or read its memory and environment through /proc. A program's own
  // exec makes it dumpable again, so programs and their debuggers are unaffected.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);

  static logger log;
  auto cfg = loadConfig();
  if (!cfg) {
    log.error("config", {{"err", std::string_view(cfg.error().text)}});
    return 2;
  }
  if (auto made = make_dirs(cfg->workdir); !made) {
    log.error("workdir", {{"err", std::string_view(made.error().text)}});
    return 1;
  }
  // Needs the workspace, and forks: before any thread starts.
  if (auto usable = check_run_as(*cfg); !usable) {
    log.error("config", {{"err", std::string_view(usable.error().text)}});
    return 2;
  }
  // The file pool's threads, once: a program may later spend the process limit.
  try {
    sys::start_blocking_pool();
  } catch (const std::exception& e) {
    log.error("serve", {{"err", std::string_view(e.what())}});
    return 1;
  }
  auto srv = newServer(*cfg, log);
  auto h = handler(*srv);
  auto langs = srv->languages();
  auto version =
      buildinfo::New("exec", buildinfo::buildVersion, buildinfo::buildCommit, buildinfo::buildDate)
          .String();
  log.info("kivosh-exec listening", {{"addr", std::string_view(cfg->listen)},
                                     {"workdir", std::string_view(cfg->workdir)},
                                     {"languages", &langs},
                                     {"version", std::string_view(version)}});
  http::server_options opt;
  opt.listen = cfg->listen;
  auto err = http::serve(opt, std::move(h));
  log.error("serve", {{"err", std::string_view(err.text)}});
  return 1;
}
