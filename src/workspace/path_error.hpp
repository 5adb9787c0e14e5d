// Failures of file operations in the platform's usual form: "operation path: reason".
#pragma once

#include <string>
#include <string_view>

#include "sys/error.hpp"

namespace kivosh::workspace {

// The reason is the system's description of err, its first letter lowered the way such
// messages are usually shown ("no such file or directory"); acronyms keep their case.
sys::error path_error(std::string_view op, std::string_view path, int err);

// The same form with a reason of our own, for refusals the system has no words for.
sys::error path_error(std::string_view op, std::string_view path, std::string_view reason, int err);

}  // namespace kivosh::workspace
