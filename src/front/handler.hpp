// The service's one request handler: the access-key gate in front of the route table.
#pragma once

#include "http/message.hpp"
#include "service/server.hpp"

namespace kivosh {

// Built once at start-up, after the interpreters are known; s outlives it.
http::handler handler(server& s);

}  // namespace kivosh
