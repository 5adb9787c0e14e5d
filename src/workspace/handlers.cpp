#include "workspace/handlers.hpp"

#include <chrono>
#include <optional>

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

// The file to download, or nothing when the name holds no regular file (the workspace
// itself, ".", included); an error only when the workspace cannot be opened.
sys::result<std::optional<workspace::root::regular_file>> open_download(const std::string& workdir,
                                                                        const std::string& rel) {
  auto ws = workspace::root::open(workdir);
  if (!ws) return sys::fail(std::move(ws.error()));
  if (rel == ".") return std::nullopt;
  auto f = ws->open_regular(rel);
  if (!f) return std::nullopt;
  return std::move(*f);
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
    co_await writeError(w, 500, opened.error().text);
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
        co_await writeError(w, 500, "listing failed");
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
    co_await writeError(w, 400, "invalid path");
    co_return;
  }
  std::string workdir(ws);
  auto opening = co_await sys::offload([&] { return open_download(workdir, rel); });
  if (!opening) {
    co_await writeError(w, 500, opening.error().text);
    co_return;
  }
  if (!*opening) {
    co_await writeError(w, 404, "not found");
    co_return;
  }
  auto& o = **opening;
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
