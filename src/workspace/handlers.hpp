// GET /files (the listing) and GET /files/{path...} (one file as an attachment). Neither takes
// the run lock: both answer while a program runs and writes into the workspace.
#pragma once

#include <string_view>

#include "http/message.hpp"

namespace kivosh {

http::task<> handleList(std::string_view workdir, http::request& r, http::response& w);
http::task<> handleGet(std::string_view workdir, http::request& r, http::response& w);

}  // namespace kivosh
