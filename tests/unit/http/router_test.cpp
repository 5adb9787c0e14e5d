// The routing rules as a client meets them on a connection: which route runs, what it is given
// of the path, and what is answered when the path is unclean or no route takes it.
#include "http/router.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <string>

#include "http/connection.hpp"
#include "http/socket_read.hpp"

namespace kivosh::http {
namespace {

using asio::ip::tcp;

// The reply a handler gives: which route ran and, on the routes of one file, the path it got.
task<> echo(std::string_view route, request& r, response& w) {
  std::string body(route);
  if (route.ends_with("-one")) {
    body += " [";
    body += r.param("path");
    body += ']';
  }
  co_await w.write(body);
}

// The routes of the service, and a second method on one of them.
const router& routes() {
  static const router rt = [] {
    router r;
    r.handle("GET /healthz", [](request& q, response& w) { return echo("health", q, w); });
    r.handle("POST /exec", [](request& q, response& w) { return echo("exec", q, w); });
    r.handle("GET /files", [](request& q, response& w) { return echo("list", q, w); });
    r.handle("GET /files/{path...}", [](request& q, response& w) { return echo("get-one", q, w); });
    r.handle("DELETE /files/{path...}",
             [](request& q, response& w) { return echo("delete-one", q, w); });
    return r;
  }();
  return rt;
}

void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

struct reply {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};

// One request on a real loopback connection served by the routes; the client sends it, ends
// its side and reads the reply until the server's end closes.
reply exchange(std::string_view method, std::string_view target) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  const handler h = [](request& q, response& w) { return routes().serve(q, w); };
  auto c = std::make_shared<connection>(acceptor.accept(), h,
                                        connection_limits{std::chrono::seconds(30), 64 * 1024});
  asio::co_spawn(io, c->run(), rethrow);

  std::string req(method);
  req += ' ';
  req += target;
  req += " HTTP/1.1\r\nHost: test\r\n\r\n";
  std::string wire;
  asio::co_spawn(
      io,
      [&]() -> task<> {
        co_await asio::async_write(client, asio::buffer(req), kTuple);
        client.shutdown(tcp::socket::shutdown_send);
        co_await asio::async_read(client, asio::dynamic_buffer(wire), kTuple);
      },
      rethrow);
  io.run();

  reply out;
  const size_t end = wire.find("\r\n\r\n");
  EXPECT_NE(end, std::string::npos) << wire;
  if (end == std::string::npos) return out;
  std::string_view head(wire.data(), end);
  out.body = wire.substr(end + 4);
  size_t eol = head.find("\r\n");
  out.status = std::stoi(std::string(head.substr(9, 3)));
  while (eol != std::string_view::npos) {
    head.remove_prefix(eol + 2);
    eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    const size_t colon = line.find(": ");
    out.headers.emplace(line.substr(0, colon), line.substr(colon + 2));
  }
  // One complete reply, nothing after it.
  if (method != "HEAD" && out.headers.contains("Content-Length")) {
    EXPECT_EQ(out.headers["Content-Length"], std::to_string(out.body.size())) << wire;
  }
  return out;
}

std::string header(const reply& r, const std::string& name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? "(none)" : it->second;
}

TEST(Router, RunsTheRouteOfTheMethodAndPath) {
  struct {
    const char* method;
    const char* target;
    const char* body;  // which route ran, [with the path it was given]
  } cases[] = {
      {"GET", "/healthz", "health"},
      {"POST", "/exec", "exec"},
      {"GET", "/files", "list"},
      {"GET", "/files?names=1", "list"},  // the query is no part of the path
      {"GET", "/files/a/b.txt", "get-one [a/b.txt]"},
      {"DELETE", "/files/a/b.txt", "delete-one [a/b.txt]"},
      {"GET", "/files/", "get-one []"},  // the rest may be empty
      // The rest is decoded as a whole: an escaped slash is part of the name.
      {"GET", "/files/a%20b", "get-one [a b]"},
      {"GET", "/files/dir%2Fx", "get-one [dir/x]"},
      // Cleaning is lexical on the path as sent: escaped dots are not segments to the router,
      // and reach the handler decoded, for it to judge.
      {"GET", "/files/%2E%2E/x", "get-one [../x]"},
      // Literal segments compare decoded.
      {"GET", "/fil%65s/x", "get-one [x]"},
      {"POST", "/%65xec", "exec"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.method << " " << c.target);
    const reply r = exchange(c.method, c.target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST(Router, HeadRunsTheGetRouteAndSendsItsHeadAlone) {
  for (const char* target : {"/healthz", "/files", "/files/a"}) {
    SCOPED_TRACE(target);
    const reply get = exchange("GET", target), head = exchange("HEAD", target);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(header(head, "Content-Length"), std::to_string(get.body.size()));
    EXPECT_EQ(head.body, "");
  }
}

TEST(Router, RedirectsAnUncleanPathToItsCleanForm) {
  struct {
    const char* method;
    const char* target;
    const char* location;
  } cases[] = {
      {"GET", "//files", "/files"},
      {"GET", "/files/./a", "/files/a"},
      {"GET", "/files/../x", "/x"},
      {"GET", "/a/b/..", "/a"},
      {"GET", "/files/a//b/", "/files/a/b/"},
      {"GET", "//files?x=1&y", "/files?x=1&y"},  // the query is kept as sent
      {"GET", "/files/./a?", "/files/a"},        // an empty one is not
      {"GET", "//files/a%20b", "/files/a%20b"},  // escapes are kept as sent
      {"GET", "//a\"b", "/a%22b"},               // a quote is escaped in the header
      {"HEAD", "//healthz", "/healthz"},
      {"POST", "/exec/.", "/exec"},
      {"DELETE", "/files/x/.", "/files/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.method << " " << c.target);
    const reply r = exchange(c.method, c.target);
    EXPECT_EQ(r.status, 307);
    EXPECT_EQ(header(r, "Location"), c.location);
    const std::string method = c.method;
    // A GET gets a link to follow; HEAD the same head without it; other methods no body.
    const bool html = method == "GET" || method == "HEAD";
    EXPECT_EQ(header(r, "Content-Type"), html ? "text/html; charset=utf-8" : "(none)");
    std::string link;
    if (method == "GET") {
      link = "<a href=\"";
      for (char ch : std::string_view(c.location)) link += ch == '&' ? "&amp;" : std::string(1, ch);
      link += "\">Temporary Redirect</a>.\n\n";
    }
    EXPECT_EQ(r.body, link);
  }
}

TEST(Router, AnswersWhatNoRouteTakes) {
  struct {
    const char* method;
    const char* target;
    int status;
    const char* allow;
  } cases[] = {
      {"GET", "/nothing", 404, "(none)"},
      {"GET", "/healthz/", 404, "(none)"},
      {"GET", "/healthz/more", 404, "(none)"},
      {"GET", "/exec", 405, "POST"},
      {"POST", "/healthz", 405, "GET, HEAD"},
      {"PUT", "/files/a", 405, "DELETE, GET, HEAD"},
      {"HEAD", "/exec", 405, "POST"},
      // A path without a trailing slash also collects the methods of the path with one: those
      // of the wildcard routes under it, DELETE included, though DELETE takes no /files.
      {"POST", "/files", 405, "DELETE, GET, HEAD"},
      {"DELETE", "/files", 405, "DELETE, GET, HEAD"},
      {"GET", "/", 404, "(none)"},
      {"GET", "/exec/", 404, "(none)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.method << " " << c.target);
    const reply r = exchange(c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(header(r, "Allow"), c.allow);
    EXPECT_EQ(header(r, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff");
    const bool head = std::string_view(c.method) == "HEAD";
    EXPECT_EQ(r.body, head              ? ""
                      : c.status == 404 ? "404 page not found\n"
                                        : "Method Not Allowed\n");
  }

  // The asterisk form names no resource; the connection ends after the refusal.
  const reply star = exchange("GET", "*");
  EXPECT_EQ(star.status, 400);
  EXPECT_EQ(header(star, "Connection"), "close");
  EXPECT_EQ(star.body, "");
}

}  // namespace
}  // namespace kivosh::http
