#include "workspace/handlers.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>

#include "json/encoder.hpp"
#include "json/write_json.hpp"
#include "sys/blocking.hpp"
#include "text/time.hpp"
#include "text/unicode.hpp"
#include "workspace/digest.hpp"
#include "workspace/listing.hpp"
#include "workspace/root.hpp"
#include "workspace/snapshot.hpp"

namespace kivosh {

namespace {

constexpr auto kListingStall = std::chrono::seconds(60);

std::string error_json(std::string_view text) {
  json::writer j;
  j.begin_object().key("error").value(text).end_object();
  return j.take();
}

// A download path: non-empty, no backslash, valid UTF-8, and either "." or elements that are
// neither empty, "." nor "..".
bool valid_path(std::string_view p) {
  if (p.empty() || p.find('\\') != std::string_view::npos || !text::valid_utf8(p)) return false;
  if (p == ".") return true;
  for (;;) {
    size_t slash = p.find('/');
    std::string_view el = p.substr(0, slash);
    if (el.empty() || el == "." || el == "..") return false;
    if (slash == std::string_view::npos) return true;
    p.remove_prefix(slash + 1);
  }
}

struct opened {
  enum { ok, root_failed, not_found } state = not_found;
  std::string error;
  sys::fd file;
  std::uint64_t size = 0;
};

opened open_download(const std::string& workdir, const std::string& rel) {
  opened o;
  auto ws = workspace::root::open(workdir);
  if (!ws) {
    o.state = opened::root_failed;
    o.error = ws.error().text;
    return o;
  }
  if (rel == ".") return o;  // the workspace itself, a directory
  // A link named directly is refused; links on the way are followed within the workspace.
  auto st = ws->lstat(rel);
  if (!st || !S_ISREG(st->st_mode)) return o;
  auto f = ws->open_read(rel);
  if (!f) return o;
  struct stat fst;
  if (::fstat(f->get(), &fst) != 0 || !S_ISREG(fst.st_mode)) return o;
  o.state = opened::ok;
  o.file = std::move(*f);
  o.size = std::uint64_t(fst.st_size);
  return o;
}

}  // namespace

// The listing is written as it is produced. Until the workspace's own entries have been read
// it can still fail with an error reply; after that nothing fails but the means (memory,
// descriptors), and a failure then, once bytes have gone out, ends the connection without
// completing the reply.
http::task<> handleList(std::string_view ws, http::request&, http::response& w) {
  std::string workdir(ws);
  co_await workspace::listing::wait_turn();
  const workspace::listing::turn turn;
  auto opened = co_await sys::offload([&] { return workspace::listing::open(workdir); });
  if (!opened) {
    co_await writeJSON(w, 500, error_json(opened.error().text));
    co_return;
  }
  auto& list = **opened;
  // A client that takes nothing for this long while holding a turn is taken for gone: it
  // would keep the listings queued behind it waiting.
  w.limit_stalls(kListingStall);
  w.header().set("Content-Type", "application/json");
  w.write_header(200);
  if (!co_await w.write(R"({"files":[)")) co_return;
  bool first = true;
  for (;;) {
    co_await list.ready();
    auto p = list.take();
    if (p.kind == workspace::listing::piece::end) break;
    if (p.kind == workspace::listing::piece::failed) {
      if (w.retract()) {
        co_await writeJSON(w, 500, error_json("listing failed"));
      } else {
        w.abort();
      }
      co_return;
    }
    std::string_view body = p.body;
    if (body.empty()) continue;
    if (first) {
      body.remove_prefix(1);  // the first entry's comma
      first = false;
    }
    if (!co_await w.write(body)) {
      list.cancel();
      co_return;
    }
  }
  co_await w.write("]}\n");
  workspace::give_back_memory();
}

http::task<> handleGet(std::string_view ws, http::request& r, http::response& w) {
  std::string rel(r.param("path"));
  if (!valid_path(rel)) {
    co_await writeJSON(w, 400, R"({"error":"invalid path"})");
    co_return;
  }
  std::string workdir(ws);
  auto opening =
      co_await sys::offload([&]() -> sys::result<opened> { return open_download(workdir, rel); });
  if (!opening) {
    co_await writeJSON(w, 500, error_json(opening.error().text));
    co_return;
  }
  opened& o = *opening;
  if (o.state == opened::root_failed) {
    co_await writeJSON(w, 500, error_json(o.error));
    co_return;
  }
  if (o.state == opened::not_found) {
    co_await writeJSON(w, 404, R"({"error":"not found"})");
    co_return;
  }
  std::string_view base = rel;
  if (size_t slash = base.rfind('/'); slash != std::string_view::npos)
    base.remove_prefix(slash + 1);
  w.header().set("Content-Type", "application/octet-stream");
  w.header().set("Content-Length", std::to_string(o.size));
  w.header().set("Content-Disposition", "attachment; filename=" + text::quote(base));
  w.header().set("X-Content-Type-Options", "nosniff");
  co_await w.send_file(o.file.get(), o.size);
}

}  // namespace kivosh
