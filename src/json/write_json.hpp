// The service's JSON replies as they go out: one complete body per reply, and the error
// object every endpoint refuses with.
#pragma once

#include <string_view>

#include "http/message.hpp"

namespace kivosh {

// A complete JSON reply: Content-Type application/json, the status, the compact text and one
// line feed, in one write. A failed write is ignored: the client has gone.
http::task<> writeJSON(http::response& w, int status, std::string_view json);

// The same for a refusal or failure: {"error":message}, the message escaped as JSON.
http::task<> writeError(http::response& w, int status, std::string_view message);

}  // namespace kivosh
