// A handle on the workspace directory through which every look-up stays beneath it: no name,
// ".." element or symbolic link can lead outside, whatever a running program does to the tree
// meanwhile.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string_view>

#include "sys/error.hpp"
#include "sys/fd.hpp"

namespace kivosh::workspace {

// Names given to a root are relative, elements joined by "/". They are resolved one element
// at a time from the root, each through the held descriptor of its parent:
//   - a name beginning with "/" is refused;
//   - ".." returns to the directory the walk came from and is refused at the root itself;
//   - a symbolic link is followed only when its target is relative (an absolute target is
//     refused even when it points inside), and at most kMaxLinks links per resolution.
// Every refusal is an error of the operation.
class root {
 public:
  static constexpr int kMaxLinks = 8;

  // Opens the workspace as an ordinary path: a symbolic link at the path itself is followed.
  // Fails when the path is missing, cannot be opened or is not a directory; the error names
  // the path.
  static sys::result<root> open(std::string_view workdir);
  // The same, except that a symbolic link at the path itself is not followed (ELOOP). A
  // trailing "/" still follows one, as for any look-up of the path.
  static sys::result<root> open_unlinked(std::string_view workdir);

  // Metadata of a name without following a symbolic link in its last element.
  sys::result<struct stat> lstat(std::string_view name) const;

  // Opens a name read-only, following a symbolic link in its last element under the rules
  // above. Never blocks: a named pipe opens at once (the caller checks the file type).
  sys::result<sys::fd> open_read(std::string_view name) const;

  // A regular file to read from start to end: the name's last element must be a regular
  // file itself (a symbolic link there is refused, links on the way are followed), and the
  // file opened must still be one. Any other type fails with EINVAL.
  struct regular_file {
    sys::fd file;
    std::uint64_t size;
  };
  sys::result<regular_file> open_regular(std::string_view name) const;

  int fd() const noexcept { return dir_.get(); }

 private:
  explicit root(sys::fd dir) noexcept : dir_(std::move(dir)) {}
  static sys::result<root> open_with(std::string_view workdir, int flags);

  sys::fd dir_;
};

}  // namespace kivosh::workspace
