#include "workspace/changes.hpp"

#include <algorithm>

namespace kivosh::workspace {

namespace {

bool changed(const snapshot_map& before, const std::string& path, const fileState& now) {
  auto it = before.find(path);
  return it == before.end() || it->second.size != now.size ||
         !same_instant(it->second.mod, now.mod);
}

}  // namespace

std::vector<const std::string*> changed_paths(const snapshot_map& before,
                                              const snapshot_map& after) {
  std::vector<const std::string*> out;
  for (const auto& [path, st] : after)
    if (changed(before, path, st)) out.push_back(&path);
  std::sort(out.begin(), out.end(),
            [](const std::string* a, const std::string* b) { return *a < *b; });
  return out;
}

std::int64_t changed_bytes(const snapshot_map& before, const snapshot_map& after) {
  std::int64_t total = 0;
  for (const auto& [path, st] : after)
    if (changed(before, path, st)) total += st.size;
  return total;
}

}  // namespace kivosh::workspace
