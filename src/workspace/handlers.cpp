// GET /files (the listing) and GET /files/{path...} (one file as an attachment). Neither takes
// the run lock: both answer while a program runs and writes into the workspace.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "http/offload.hpp"
#include "json/encoder.hpp"
#include "json/time.hpp"
#include "json/unicode.hpp"
#include "json/write_json.hpp"
#include "service/server.hpp"
#include "workspace/digest.hpp"
#include "workspace/root.hpp"
#include "workspace/snapshot.hpp"

namespace kivosh {

namespace {

std::string error_json(std::string_view text) {
  json::writer j;
  j.begin_object().key("error").value(text).end_object();
  return j.take();
}

struct listing {
  bool ok = false;
  std::string body;  // the reply's JSON text
};

// Digests are computed on every core, each file into its own slot, and the reply is then
// written in path order: the same bytes as a sequential listing.
listing list_workspace(const std::string& workdir) {
  auto snap = workspace::snapshot(workdir);
  if (!snap) return {false, error_json(snap.error().text)};
  auto paths = workspace::sorted_paths(*snap);
  std::vector<std::string> digests(paths.size());
  auto ws = workspace::root::open(workdir);
  if (ws && !paths.empty()) {
    std::atomic<size_t> next{0};
    auto work = [&] {
      for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < paths.size();) {
        if (auto d = workspace::fileSHA256(*ws, *paths[i])) digests[i] = std::move(*d);
      }
    };
    unsigned helpers =
        std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()) - 1, paths.size() / 4);
    std::vector<std::jthread> pool;
    pool.reserve(helpers);
    for (unsigned i = 0; i < helpers; ++i) pool.emplace_back(work);
    work();
  }
  json::writer j;
  j.begin_object().key("files").begin_array();
  for (size_t i = 0; i < paths.size(); ++i) {
    if (digests[i].empty()) continue;  // unreadable or gone: left out silently
    const auto& st = snap->at(*paths[i]);
    j.begin_object()
        .key("path")
        .value(*paths[i])
        .key("size")
        .value(st.size)
        .key("modTime")
        .value(json::format_utc(st.mod.tv_sec, st.mod.tv_nsec))
        .key("sha256")
        .value(digests[i])
        .end_object();
  }
  j.end_array().end_object();
  return {true, j.take()};
}

// A download path: non-empty, no backslash, valid UTF-8, and either "." or elements that are
// neither empty, "." nor "..".
bool valid_path(std::string_view p) {
  if (p.empty() || p.find('\\') != std::string_view::npos || !json::valid_utf8(p)) return false;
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

http::task<> server::handleList(http::request&, http::response& w) {
  std::string workdir = cfg.workdir;
  auto l = co_await http::offload([&] { return list_workspace(workdir); });
  co_await writeJSON(w, l.ok ? 200 : 500, l.body);
}

http::task<> server::handleGet(http::request& r, http::response& w) {
  std::string rel(r.param("path"));
  if (!valid_path(rel)) {
    co_await writeJSON(w, 400, R"({"error":"invalid path"})");
    co_return;
  }
  std::string workdir = cfg.workdir;
  auto o = co_await http::offload([&] { return open_download(workdir, rel); });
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
  w.header().set("Content-Disposition", "attachment; filename=" + json::quote(base));
  w.header().set("X-Content-Type-Options", "nosniff");
  co_await w.send_file(o.file.get(), o.size);
}

}  // namespace kivosh
