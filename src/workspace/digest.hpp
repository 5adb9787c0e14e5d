// SHA-256 digests of workspace files, read confined beneath the workspace.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "sys/error.hpp"
#include "workspace/root.hpp"

namespace kivosh::workspace {

// What a digest describes: the file's first `size` bytes, `size` being its length when it was
// opened. A file that a running program keeps growing is digested as it was then, in bounded
// time; one that shrinks meanwhile is digested up to its new end, and `size` says so.
struct file_digest {
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::int64_t size = 0;
};

// The digest of a workspace file. Opens the workspace afresh, resolves `rel` beneath it (see
// root), and closes the file, then the workspace. A name that is a directory fails at the
// read; pipes, sockets and devices are refused.
sys::result<file_digest> fileSHA256(std::string_view workdir, std::string_view rel);

// The same through a workspace handle the caller already holds, for callers that digest
// many files in a row.
sys::result<file_digest> fileSHA256(const root& ws, std::string_view rel);

// The digest of a file already opened (beneath the workspace, by the caller); name is for
// error texts.
sys::result<file_digest> digest_file(int fd, std::string_view name);
// The same, giving the metadata it read from the open file.
sys::result<file_digest> digest_file(int fd, std::string_view name, struct stat& st);

}  // namespace kivosh::workspace
