/*
 * Puts a program's source into a file that lives as long as its script_file object. An empty path
 * marks an object that owns no file, as after remove() or a move, so the unlink happens at most
 * once.
 */
#include "exec/script.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <random>

#include "sys/fd.hpp"

namespace kivosh {

namespace {
constexpr int kMaxDraws = 10000;
}

script_file::~script_file() {
  remove();
}

void script_file::remove() noexcept {
  if (path_.empty()) return;
  ::unlink(path_.c_str());
  path_.clear();
}

sys::result<script_file> script_file::create(std::string_view ext, std::string_view code) {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = (tmp && *tmp) ? tmp : "/tmp";
  if (dir.back() != '/') dir += '/';
  thread_local std::mt19937 rng{std::random_device{}()};
  sys::fd f;
  std::string path;
  for (int draw = 0;; ++draw) {
    path = dir + "kivosh-exec-" + std::to_string(std::uint32_t(rng())) + std::string(ext);
    f.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (f) break;
    // Only a name already taken earns another draw; a missing or unwritable directory fails at
    // once.
    if (errno != EEXIST || draw >= kMaxDraws)
      return sys::fail(sys::os_error("createtemp", dir + "kivosh-exec-*" + std::string(ext)));
  }
  script_file script(path);  // removed from here on, whatever happens
  for (size_t done = 0; done < code.size();) {
    const ssize_t n = ::write(f.get(), code.data() + done, code.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes sets no errno, hence EIO; retrying it could loop forever.
    if (n <= 0) return sys::fail(sys::os_error("write", path, n < 0 ? errno : EIO));
    done += size_t(n);
  }
  // Closed by hand because close may report a late write error; release() keeps f from closing the
  // descriptor again.
  if (::close(f.release()) != 0) return sys::fail(sys::os_error("close", path));
  return script;
}

}  // namespace kivosh
