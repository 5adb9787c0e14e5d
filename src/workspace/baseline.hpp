// What a run is measured against: the workspace as it was before the run, and afterwards the
// files the run created or changed, digested. Where the work happens is this file's concern:
// a small workspace is walked on the calling event loop, where it takes less time than a
// hand-off; a larger one on the file pool, on every core, so the loop's other connections are
// not held up.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/error.hpp"
#include "sys/task.hpp"
#include "workspace/snapshot.hpp"

namespace kivosh::workspace {

// A file new or changed since the baseline, as it was when digested.
struct changed_file {
  std::string path;  // relative to the workspace, in ascending byte order of paths
  std::int64_t size = 0;
  std::string sha256;
};

class baseline {
 public:
  // Walks the workspace. Fails when the workspace cannot be opened or read ("workspace: ...").
  static sys::task<sys::result<baseline>> take(std::string_view workdir);

  // Every file that is new or has another size or modification time than at the baseline,
  // digested; one that can no longer be digested (removed, replaced, unreadable) is left out.
  // `walked` is called between the walk and the digests. Uses the baseline up: a large one's
  // records are released on the file pool while the caller goes on.
  sys::task<sys::result<std::vector<changed_file>>> changes_since(
      const std::function<void()>& walked = {}) &&;

 private:
  baseline(std::string workdir, tree before) noexcept
      : workdir_(std::move(workdir)), before_(std::move(before)) {}

  std::string workdir_;
  tree before_;
};

}  // namespace kivosh::workspace
