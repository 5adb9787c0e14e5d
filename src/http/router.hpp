// A method + path pattern router: "GET /files/{path...}". It cleans paths (307 to the clean
// form), answers 404 and 405 (with Allow) itself, and lets GET routes answer HEAD.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"

namespace kivosh::http {

class router {
 public:
  // pattern: "METHOD /literal/segments" optionally ending in "/{name...}".
  void handle(std::string_view pattern, handler h);
  task<> serve(request& r, response& w) const;

 private:
  struct route {
    std::string method;
    std::vector<std::string> segments;  // literal segments
    std::string wildcard;               // name of a trailing {name...}, or empty
    handler h;
  };
  // Whether the escaped path matches a route's path; fills the wildcard's raw rest.
  static bool match_path(const route& rt, std::string_view path, std::string_view* rest);
  std::vector<route> routes_;
};

// Plain-text error reply: Content-Type text/plain, nosniff, body text + "\n".
task<> write_error(response& w, int status, std::string_view text);

}  // namespace kivosh::http
