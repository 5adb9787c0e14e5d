// What a run changed in the workspace: the comparison of the snapshots before and after it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/error.hpp"
#include "workspace/snapshot.hpp"

namespace kivosh::workspace {

struct change {
  std::string path;
  std::int64_t size;  // as `after` records it
};

// The files of `after` that `before` lacks or records with another size or modification time,
// in ascending byte order of their paths. Files that were removed are not changes. Directory
// by directory: a directory whose names come back in the same order (as an unchanged one's
// do) is compared entry by entry, without a look-up per file.
std::vector<change> changes(const tree& before, const tree& after);

// The same against the workspace as it is now, compared while it is walked (on every core):
// the second tree is never held, only what changed.
sys::result<std::vector<change>> read_changes(std::string_view workdir, const tree& before);
// The same on this thread alone, given up (nullopt) once more than `names` directory entries
// have been met.
std::optional<sys::result<std::vector<change>>> read_changes_within(std::string_view workdir,
                                                                    const tree& before,
                                                                    size_t names);

}  // namespace kivosh::workspace
