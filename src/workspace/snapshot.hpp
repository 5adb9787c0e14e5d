// What the workspace holds at one moment: every regular file's size and modification time
// under its path relative to the workspace.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sys/error.hpp"

namespace kivosh::workspace {

struct fileState {
  std::int64_t size = 0;
  struct timespec mod {};  // as the file system reports it, nanoseconds included
};

// Key: the path relative to the workspace, elements joined by "/", bytes exactly as the file
// system holds them (not necessarily UTF-8).
using snapshot_map = std::unordered_map<std::string, fileState>;

// Walks the whole tree without following any symbolic link below the workspace path and
// records regular files only. The workspace path itself is taken as configured; when it is a
// symbolic link to a directory, that directory is walked. A workspace path that exists but is
// neither a directory nor a link to one (a dangling link included) gives an empty mapping.
// Errors: the workspace path's own metadata cannot be read, or the workspace directory cannot
// be opened or read. Parts of the tree that cannot be read, and entries that vanish during the
// walk, are left out silently.
sys::result<snapshot_map> snapshot(std::string_view workdir);

// The same walk, given up (nullopt) once it has met more than `names` directory entries: a
// small workspace is walked in less time than it takes to hand the walk to another thread.
std::optional<sys::result<snapshot_map>> snapshot_within(std::string_view workdir, size_t names);

// One regular file met by the walk: its directory's descriptor (open while the visitor runs),
// its name within it, its key and its metadata.
struct file_entry {
  int dir;
  const char* name;
  std::string_view key;
  const struct stat& st;
};
using file_visitor = std::function<void(const file_entry&)>;

// The walk behind snapshot, calling visit for every regular file instead of recording it.
// Gives up (nullopt) once it has met more than `names` directory entries.
std::optional<sys::status> walk_files(std::string_view workdir, size_t names,
                                      const file_visitor& visit);

// The same instant, to the nanosecond.
inline bool same_instant(const struct timespec& a, const struct timespec& b) noexcept {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace kivosh::workspace
