// The service's one request handler: the access-key gate in front of the route table.
#include <cstdint>
#include <memory>

#include "buildinfo/info.hpp"
#include "buildinfo/stamp.hpp"
#include "http/router.hpp"
#include "json/encoder.hpp"
#include "json/write_json.hpp"
#include "service/server.hpp"

namespace kivosh {

namespace {

// Runs over every byte of equal-length values, so the time taken does not reveal where the
// first difference lies.
bool key_matches(std::string_view got, std::string_view want) {
  if (got.size() != want.size()) return false;
  volatile unsigned char acc = 0;
  for (size_t i = 0; i < want.size(); ++i) acc = acc | static_cast<unsigned char>(got[i] ^ want[i]);
  return acc == 0;
}

}  // namespace

http::handler server::handler() {
  auto routes = std::make_shared<http::router>();
  // The interpreters are fixed before the server listens, so the probe's body is too.
  json::writer health;
  health.begin_object().key("languages").value(languages()).key("status").value("ok").end_object();
  routes->handle("GET /healthz", [body = health.take()](http::request&, http::response& w) {
    return writeJSON(w, 200, body);
  });
  auto info = std::make_shared<buildinfo::Info>(buildinfo::New(
      "exec", buildinfo::buildVersion, buildinfo::buildCommit, buildinfo::buildDate));
  routes->handle("GET /version",
                 [info](http::request& r, http::response& w) { return info->ServeHTTP(r, w); });
  routes->handle("POST /exec",
                 [this](http::request& r, http::response& w) { return handleExec(r, w); });
  routes->handle("GET /files",
                 [this](http::request& r, http::response& w) { return handleList(r, w); });
  routes->handle("GET /files/{path...}",
                 [this](http::request& r, http::response& w) { return handleGet(r, w); });

  return [this, routes](http::request& r, http::response& w) -> http::task<> {
    const std::string& key = cfg.key;
    if (!key.empty() && r.decoded_path() != "/healthz" && r.decoded_path() != "/version") {
      if (!key_matches(r.headers().get("X-Kivosh-Exec-Key").value_or(std::string_view()), key)) {
        co_await writeJSON(w, 401, R"({"error":"missing or invalid X-Kivosh-Exec-Key"})");
        co_return;
      }
    }
    co_await routes->serve(r, w);
  };
}

}  // namespace kivosh
