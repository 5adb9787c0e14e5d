// The walk's result as a map from path to metadata: the plainest view of what a walk found,
// for tests to compare against what they built. The service itself keeps the compact tree.
#pragma once

#include <time.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sys/error.hpp"
#include "workspace/snapshot.hpp"

namespace kivosh::workspace {

struct fileState {
  std::int64_t size = 0;
  struct timespec mod {};  // as the file system reports it, nanoseconds included
};

// Key: the path relative to the workspace, elements joined by "/", bytes exactly as the file
// system holds them (not necessarily UTF-8).
using snapshot_map = std::unordered_map<std::string, fileState>;

inline snapshot_map to_map(const tree& t) {
  snapshot_map out;
  out.reserve(t.file_count());
  for (const auto& d : t.dirs()) {
    for (const auto& f : d.files) {
      std::string key(d.prefix);
      key.append(f.name_view());
      out.try_emplace(std::move(key),
                      fileState{f.size, {static_cast<time_t>(f.sec), static_cast<long>(f.nsec)}});
    }
  }
  return out;
}

// The whole walk (see read_tree) as a map.
inline sys::result<snapshot_map> snapshot(std::string_view workdir) {
  auto t = read_tree(workdir);
  if (!t) return sys::fail(std::move(t.error()));
  return to_map(*t);
}

// The tree holding a map's files: each directory's files in the map's order.
inline tree to_tree(const snapshot_map& m) {
  std::map<std::string, std::vector<std::pair<std::string, fileState>>, std::less<>> dirs;
  for (const auto& [path, st] : m) {
    const size_t slash = path.rfind('/');
    const size_t cut = slash == std::string::npos ? 0 : slash + 1;
    dirs[path.substr(0, cut)].emplace_back(path.substr(cut), st);
  }
  tree t;
  for (const auto& [prefix, entries] : dirs) {
    std::vector<tree::file> files;
    for (const auto& [name, st] : entries)
      files.push_back(tree::file{name.c_str(), st.size, st.mod.tv_sec,
                                 static_cast<std::uint32_t>(st.mod.tv_nsec),
                                 static_cast<std::uint16_t>(name.size())});
    t.add(prefix, files);
  }
  t.index();
  return t;
}

}  // namespace kivosh::workspace
