/*
 * Builds the route table once and returns a handler that checks the access key before passing a
 * request to it. The routes share what was prepared here, such as the encoded health body and the
 * exec context, through their captures. The returned handler in turn keeps the router alive.
 */
#include "front/handler.hpp"

#include <cstdint>
#include <memory>

#include "buildinfo/info.hpp"
#include "buildinfo/stamp.hpp"
#include "exec/handle_exec.hpp"
#include "http/router.hpp"
#include "json/encoder.hpp"
#include "json/write_json.hpp"
#include "workspace/handlers.hpp"

namespace kivosh {

namespace {

// Runs over every byte of equal-length values, so the time taken does not reveal where the
// first difference lies.
bool key_matches(std::string_view got, std::string_view want) {
  if (got.size() != want.size()) return false;
  // Gathers the differing bits: 'a' against 'c' leaves 0x02, and no later byte can clear it.
  // volatile keeps the compiler from ending the loop early.
  volatile unsigned char acc = 0;
  for (size_t i = 0; i < want.size(); ++i) acc = acc | static_cast<unsigned char>(got[i] ^ want[i]);
  return acc == 0;
}

}  // namespace

http::handler handler(server& s) {
  auto routes = std::make_shared<http::router>();
  // The interpreters are fixed before the server listens, so the probe's body is too.
  json::writer health;
  health.begin_object()
      .key("languages")
      .value(s.languages())
      .key("status")
      .value("ok")
      .end_object();
  routes->handle("GET /healthz", [body = health.take()](http::request&, http::response& w) {
    return writeJSON(w, 200, body);
  });
  auto info = std::make_shared<buildinfo::Info>(buildinfo::New(
      "exec", buildinfo::buildVersion, buildinfo::buildCommit, buildinfo::buildDate));
  routes->handle("GET /version",
                 [info](http::request& r, http::response& w) { return info->ServeHTTP(r, w); });
  // One context for all exec requests, so they share the server's mutex.
  auto exec = std::make_shared<exec_context>(
      exec_context{s.cfg.workdir, std::chrono::nanoseconds(s.cfg.maxTimeout), s.cfg.maxOutput,
                   s.langs, *s.mu, s.log, s.cfg.runAs, s.cfg.runLimits});
  routes->handle("POST /exec",
                 [exec](http::request& r, http::response& w) { return handleExec(*exec, r, w); });
  routes->handle("GET /files", [ws = s.cfg.workdir](http::request& r, http::response& w) {
    return handleList(ws, r, w);
  });
  routes->handle("GET /files/{path...}", [ws = s.cfg.workdir](http::request& r, http::response& w) {
    return handleGet(ws, r, w);
  });

  // A coroutine lambda reads its captures through the closure, so the handler object must outlive
  // every request still in progress.
  return [key = s.cfg.key, routes](http::request& r, http::response& w) -> http::task<> {
    // An empty key switches the check off. The two exempt paths must match exactly; other paths,
    // unknown ones included, get the 401 before any routing.
    if (!key.empty() && r.decoded_path() != "/healthz" && r.decoded_path() != "/version") {
      // A missing header is compared as an empty value, which fails on length since key is not
      // empty here.
      if (!key_matches(r.headers().get("X-Kivosh-Exec-Key").value_or(std::string_view()), key)) {
        co_await writeError(w, 401, "missing or invalid X-Kivosh-Exec-Key");
        co_return;
      }
    }
    co_await routes->serve(r, w);
  };
}

}  // namespace kivosh
