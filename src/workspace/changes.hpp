// What a run changed in the workspace: the comparison of the snapshots before and after it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "workspace/snapshot.hpp"

namespace kivosh::workspace {

// The paths of `after` that `before` lacks or records with another size or modification time,
// in ascending byte order; they point into `after`. Files that were removed are not changes.
std::vector<const std::string*> changed_paths(const snapshot_map& before,
                                              const snapshot_map& after);

// The bytes of those files, as `after` records them.
std::int64_t changed_bytes(const snapshot_map& before, const snapshot_map& after);

}  // namespace kivosh::workspace
