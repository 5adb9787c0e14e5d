// What the workspace holds at one moment: every regular file's size and modification time
// under its path relative to the workspace, and the walks that find them.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sys/error.hpp"

namespace kivosh::workspace {

// The walks below take no link below the workspace path and record regular files only. The
// workspace path itself is taken as configured; when it is a symbolic link to a directory, that
// directory is walked. A workspace path that exists but is neither a directory nor a link to
// one (a dangling link included) holds no files. Errors: the workspace path's own metadata
// cannot be read, or the workspace directory cannot be opened or read. Parts of the tree that
// cannot be read, and entries that vanish during the walk, are left out silently.

// Memory for the records of a walk, in blocks that grow from a few KiB; those of 64 KiB and
// more are mapped from the system and unmapped with the store: what a walk of a large tree
// took goes back at once, whatever the allocator would keep.
class block_store {
 public:
  block_store() = default;
  block_store(block_store&& o) noexcept;
  block_store& operator=(block_store&& o) noexcept;
  block_store(const block_store&) = delete;
  block_store& operator=(const block_store&) = delete;
  ~block_store();

  // n bytes aligned for any record; throws std::bad_alloc when the system has no memory.
  void* take(size_t n);

 private:
  void release() noexcept;
  struct block {
    void* at;
    size_t size;
  };
  std::vector<block> blocks_;
  char* next_ = nullptr;
  size_t left_ = 0;
  size_t taken_ = 0;
};

// The same walk's result held compactly, directory by directory: what a run compares. About
// 32 bytes a file beside its name, in blocks of a few hundred KiB: no step of building it
// copies what it already holds.
class tree {
 public:
  struct file {
    const char* name;
    std::int64_t size;
    std::int64_t sec;  // modification time
    std::uint32_t nsec;
    std::uint16_t len;  // of the name (at most 255 bytes on Linux)
    std::string_view name_view() const noexcept { return {name, len}; }
  };
  struct dir {
    std::string_view prefix;  // "" or "a/b/"
    std::span<const file> files;
  };

  size_t file_count() const noexcept { return files_; }
  size_t dir_count() const noexcept { return dirs_.size(); }
  // Files and directories: what a walk of the tree met, roughly.
  size_t size() const noexcept { return files_ + dirs_.size(); }
  std::span<const dir> dirs() const noexcept { return dirs_; }
  // The directory with this prefix, once `index()` has been called; null when it holds no file.
  const dir* find(std::string_view prefix) const;

  // Records one directory's files (names are copied); empty lists are not recorded.
  void add(std::string_view prefix, std::span<const file> files);
  void append(tree&& part);
  // Sorts the directories by prefix for find().
  void index();

 private:
  block_store store_;
  std::vector<dir> dirs_;
  std::vector<block_store> more_;  // the stores of appended parts
  size_t files_ = 0;
};

// The workspace as a tree, walked on this thread and, for a tree with subdirectories to
// share out, on the file pool's other threads as well.
sys::result<tree> read_tree(std::string_view workdir);
// The same on this thread alone, given up (nullopt) once more than `names` directory entries
// have been met.
std::optional<sys::result<tree>> read_tree_within(std::string_view workdir, size_t names);

// One regular file met by the walk: its directory's descriptor (open while the visitor runs),
// its name within it, its key (of which the first dir_len bytes are its directory's prefix)
// and its metadata. In path order (below) the walk leaves the metadata to the visitor: st is
// null, and the file is regular by its directory entry, not yet by a look at the file.
struct file_entry {
  int dir;
  const char* name;
  std::string_view key;
  size_t dir_len;
  const struct stat* st;
};
using file_visitor = std::function<void(const file_entry&)>;

// One thread's share of a walk on every core (below): what it makes of the files it meets.
class walk_part {
 public:
  virtual ~walk_part() = default;
  virtual void visit(const file_entry& f) = 0;
  // The walk has ended for this thread.
  virtual void finish() {}
};
using part_maker = std::function<std::unique_ptr<walk_part>()>;

// The walk on this thread and on the file pool's other threads, when they are free: each
// thread visits through a part of its own, made by `make` (on that thread) when it takes work.
// Gives every part that saw work, the caller's own first. The parts are the only shared
// result: a helper that fails (no memory) makes the walk fail.
sys::result<std::vector<std::unique_ptr<walk_part>>> walk_parallel(std::string_view workdir,
                                                                   const part_maker& make);
// The same on this thread alone into one part, given up (nullopt) once more than `names`
// directory entries have been met.
std::optional<sys::status> walk_within(std::string_view workdir, size_t names, walk_part& part);

// The walk one step at a time, visiting files in ascending byte order of their keys
// (what a listing sends): each directory's entries are sorted, a directory's name counting as
// if it ended in "/". Holds the sorted names of the directories on the way down, no more.
class ordered_walk {
 public:
  // Opens the workspace and reads its own entries. A workspace path without workspace files
  // (see above) gives a walk that visits nothing.
  static sys::result<ordered_walk> open(std::string_view workdir);
  ordered_walk(ordered_walk&&) noexcept;
  ordered_walk& operator=(ordered_walk&&) noexcept;
  ~ordered_walk();

  // Visits up to `files` more files; false once the walk has ended. Fails when the service
  // ran out of descriptors or memory part-way: the rest is still in the workspace.
  sys::result<bool> step(size_t files, const file_visitor& visit);

 private:
  ordered_walk();
  struct state;
  std::unique_ptr<state> s_;
};

// Gives the allocator's free memory back to the system: after the walk of a large tree, the
// arenas of the threads that walked it would otherwise keep it resident.
void give_back_memory() noexcept;

}  // namespace kivosh::workspace
