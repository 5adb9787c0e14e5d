#include "workspace/path_error.hpp"

#include <string.h>

namespace kivosh::workspace {

sys::error path_error(std::string_view op, std::string_view path, std::string_view reason,
                      int err) {
  std::string text;
  text.reserve(op.size() + path.size() + reason.size() + 3);
  text.append(op).append(" ").append(path).append(": ");
  const size_t at = text.size();
  text.append(reason);
  if (text.size() > at + 1 && text[at] >= 'A' && text[at] <= 'Z' && text[at + 1] >= 'a' &&
      text[at + 1] <= 'z') {
    text[at] = static_cast<char>(text[at] - 'A' + 'a');
  }
  return sys::error{std::move(text), err};
}

sys::error path_error(std::string_view op, std::string_view path, int err) {
  // strerrordesc_np, unlike strerror, never writes into a shared buffer: snapshots and
  // digests run on several threads at once.
  const char* why = ::strerrordesc_np(err);
  if (why == nullptr) return path_error(op, path, "errno " + std::to_string(err), err);
  return path_error(op, path, why, err);
}

}  // namespace kivosh::workspace
