// What a run changed in the workspace: the comparison of the snapshots before and after it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// The same over two mappings (paths point into `after`).
std::vector<const std::string*> changed_paths(const snapshot_map& before,
                                              const snapshot_map& after);

}  // namespace kivosh::workspace
