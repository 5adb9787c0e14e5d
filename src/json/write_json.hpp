#pragma once

#include <string_view>

#include "http/message.hpp"

namespace kivosh {

// A complete JSON reply: Content-Type application/json, the status, the compact text and one
// line feed, in one write. A failed write is ignored: the client has gone.
http::task<> writeJSON(http::response& w, int status, std::string_view json);

}  // namespace kivosh
