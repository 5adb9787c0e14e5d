/*
 * Rejects a run configuration that cannot work, naming the setting at fault. The limits are
 * compared with the service's own in any case; the user is looked at only if one is configured,
 * first by the capabilities held, then by a forked child that becomes the user and reports through
 * its exit code. The service's own process keeps its identity throughout.
 */
#include "exec/run_as.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace kivosh {

namespace {

constexpr int kCapKill = 5, kCapSetgid = 6, kCapSetuid = 7;

bool has_capability(int cap) {
  struct {
    std::uint32_t version;
    int pid;
  } h{0x20080522, 0};
  // The 64-bit sets come back as two 32-bit words: capability 7 is bit 7 of d[0], capability 33
  // would be bit 1 of d[1].
  struct {
    std::uint32_t effective, permitted, inheritable;
  } d[2] = {};
  if (::syscall(SYS_capget, &h, d) != 0) return false;
  return (d[cap / 32].effective >> (cap % 32)) & 1U;
}

std::string who(const run_user& u) {
  return std::to_string(u.uid) + ":" + std::to_string(u.gid);
}

// Asks a child that has become the user whether it may write and search dir, and search the
// temporary directory (where the script is read from). The system's own answer, with the
// user's group: modes, ownership and access lists alike.
bool usable_by(const run_user& u, const std::string& dir, const std::string& tmp) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const gid_t groups[] = {u.gid};
    // Groups go before the user id: root that has become an ordinary user may no longer change
    // them. The chain stops at the first refusal, so no access is tested under a half-changed
    // identity.
    const bool ok = ::syscall(SYS_setgroups, 1, groups) == 0 &&
                    ::syscall(SYS_setresgid, u.gid, u.gid, u.gid) == 0 &&
                    ::syscall(SYS_setresuid, u.uid, u.uid, u.uid) == 0 &&
                    ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, 0) == 0 &&
                    ::faccessat(AT_FDCWD, tmp.c_str(), X_OK, 0) == 0;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal counts as a refusal.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

sys::status check_run_as(const config& c) {
  for (const auto& l : c.runLimits) {
    struct rlimit now;
    if (::getrlimit(l.resource, &now) != 0)
      return sys::fail(sys::os_error("KIVOSH_EXEC_RUN_LIMITS: getrlimit", l.name));
    // Equal to the hard limit passes: with a hard limit of 1024, 1024 is accepted and 1025
    // refused.
    if (now.rlim_max != RLIM_INFINITY && l.value > now.rlim_max)
      return sys::fail("KIVOSH_EXEC_RUN_LIMITS: " + std::string(l.name) + "=" +
                       std::to_string(l.value) + " is above the service's own hard limit " +
                       std::to_string(now.rlim_max));
  }
  if (!c.runAs) return {};
  const run_user& u = *c.runAs;
  if (!has_capability(kCapSetuid) || !has_capability(kCapSetgid) || !has_capability(kCapKill))
    return sys::fail("KIVOSH_EXEC_RUN_AS: running programs as " + who(u) +
                     " needs CAP_SETUID, CAP_SETGID and CAP_KILL (or root)");
  const char* tmp = std::getenv("TMPDIR");
  // The same fallback as in script_file::create(), so the directory probed is the one scripts go
  // to; change both together.
  const std::string tmpdir = (tmp && *tmp) ? tmp : "/tmp";
  if (!usable_by(u, c.workdir, tmpdir))
    return sys::fail("KIVOSH_EXEC_RUN_AS: " + who(u) + " cannot write to the workspace " +
                     c.workdir + " or search " + tmpdir);
  return {};
}

}  // namespace kivosh
