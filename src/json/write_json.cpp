#include "json/write_json.hpp"

#include <string>

#include "json/encoder.hpp"

namespace kivosh {

http::task<> writeJSON(http::response& w, int status, std::string_view json) {
  w.header().set("Content-Type", "application/json");
  w.write_header(status);
  std::string body;
  body.reserve(json.size() + 1);
  body.append(json);
  body += '\n';
  co_await w.write(body);
}

http::task<> writeError(http::response& w, int status, std::string_view message) {
  json::writer j;
  j.begin_object().key("error").value(message).end_object();
  co_await writeJSON(w, status, j.str());
}

}  // namespace kivosh
