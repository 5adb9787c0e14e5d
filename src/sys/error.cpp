#include "sys/error.hpp"

#include <string.h>

namespace kivosh::sys {

namespace {

// The first letter lowered, unless it begins an acronym ("IO error" stays).
std::string lowered(std::string text) {
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace

std::string reason(int err) {
  // strerrordesc_np never writes into a shared buffer: walks and digests run on several
  // threads at once.
  const char* why = ::strerrordesc_np(err);
  return lowered(why ? why : "errno " + std::to_string(err));
}

std::string reason(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category())
    return reason(ec.value());
  return lowered(ec.message());
}

error os_error(std::string_view op, std::string_view path, std::string_view why, int err) {
  std::string text;
  text.reserve(op.size() + path.size() + why.size() + 3);
  text.append(op);
  if (!path.empty()) text.append(" ").append(path);
  text.append(": ").append(why);
  return error{std::move(text), err, err ? error_kind::platform : error_kind::other};
}

error os_error(std::string_view op, std::string_view path, int err) {
  return os_error(op, path, reason(err), err);
}

}  // namespace kivosh::sys
