// What the workspace holds at one moment: every regular file's size and modification time
// under its path relative to the workspace.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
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

// The same walk's result held compactly, directory by directory: what a run compares. A file's
// key is its directory's prefix ("" or "a/b/") followed by its name. Three blocks of memory in
// all, however many files: building and freeing it costs next to nothing beside the walk.
struct tree {
  struct file {
    std::uint32_t name_at;  // in text
    std::uint32_t name_len;
    std::int64_t size;
    struct timespec mod;
  };
  struct dir {
    std::uint32_t prefix_at;  // in text
    std::uint32_t prefix_len;
    std::uint32_t first;  // its files are files[first, first + count)
    std::uint32_t count;
  };
  std::string text;  // names and prefixes
  std::vector<file> files;
  std::vector<dir> dirs;  // in no particular order; each directory once

  std::string_view name(const file& f) const noexcept {
    return std::string_view(text).substr(f.name_at, f.name_len);
  }
  std::string_view prefix(const dir& d) const noexcept {
    return std::string_view(text).substr(d.prefix_at, d.prefix_len);
  }
  std::span<const file> files_of(const dir& d) const noexcept {
    return std::span<const file>(files).subspan(d.first, d.count);
  }
};

// The workspace as a tree, walked on this thread and, for a tree with subdirectories to
// share out, on the file pool's other threads as well.
sys::result<tree> read_tree(std::string_view workdir);
// The same on this thread alone, given up (nullopt) once more than `names` directory entries
// have been met.
std::optional<sys::result<tree>> read_tree_within(std::string_view workdir, size_t names);
snapshot_map to_map(const tree& t);

// One regular file met by the walk: its directory's descriptor (open while the visitor runs),
// its name within it, its key (of which the first dir_len bytes are its directory's prefix)
// and its metadata.
struct file_entry {
  int dir;
  const char* name;
  std::string_view key;
  size_t dir_len;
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
