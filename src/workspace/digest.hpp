// SHA-256 digests of workspace files, read confined beneath the workspace.
#pragma once

#include <string>
#include <string_view>

#include "sys/error.hpp"
#include "workspace/root.hpp"

namespace kivosh::workspace {

// The digest of a workspace file as 64 lower-case hexadecimal digits. Opens the workspace
// afresh, resolves `rel` beneath it (see root), and closes the file, then the workspace. A
// name that is a directory fails at the read; pipes, sockets and devices are refused.
sys::result<std::string> fileSHA256(std::string_view workdir, std::string_view rel);

// The same through a workspace handle the caller already holds, for callers that digest
// many files in a row.
sys::result<std::string> fileSHA256(const root& ws, std::string_view rel);

// Reads fd from its current offset to its end through SHA-256, in pieces.
sys::result<std::string> sha256_fd(int fd);

}  // namespace kivosh::workspace
