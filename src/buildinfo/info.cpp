/*
 * Builds a description of the running program and renders it as a log string, as JSON and as an
 * HTTP reply. New starts from its arguments and the stamped platform and compiler, then walks the
 * record that readBuildInfo returns to fill an empty commit or date and to gather tags. The
 * rendering methods are const and only read the finished result.
 */
#include "buildinfo/info.hpp"

#include <algorithm>

#include "buildinfo/stamp.hpp"
#include "json/encoder.hpp"
#include "text/unicode.hpp"

namespace kivosh::buildinfo {
namespace {

std::optional<std::vector<setting>> stamped_record() {
  if (!buildSettings) return std::nullopt;
  std::vector<setting> out;
  // The array carries no length: the entry with a null key ends it, and that entry's value is not
  // read.
  for (const stamped_setting* s = buildSettings; s->key; ++s) out.push_back({s->key, s->value});
  return out;
}

}  // namespace

std::function<std::optional<std::vector<setting>>()> readBuildInfo = stamped_record;

Info New(std::string_view component, std::string_view version, std::string_view commit,
         std::string_view date) {
  Info in;
  in.Platform = platform;
  in.Component = component;
  in.Version = version;
  in.Commit = commit;
  in.BuildDate = date;
  in.GoVersion = compilerVersion;
  if (in.Version.empty()) in.Version = "dev";

  auto record = readBuildInfo();
  if (!record) return in;
  // Held until the loop is over, because vcs.modified may come before vcs.revision in the record.
  bool modified = false;
  for (const setting& s : *record) {
    if (s.key == "-tags") {
      std::string_view rest = s.value;
      // A value of "a, b,,c" yields a, b and c: blanks are trimmed, the empty piece is skipped,
      // and the piece with no comma after it is the last.
      for (;;) {
        size_t comma = rest.find(',');
        std::string_view tag = text::trim_space(rest.substr(0, comma));
        if (!tag.empty()) in.Tags.emplace_back(tag);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    } else if (s.key == "vcs.time") {
      if (in.BuildDate.empty()) in.BuildDate = s.value;
    } else if (s.key == "vcs.modified") {
      modified = s.value == "true";
    } else if (s.key == "vcs.revision") {
      if (in.Commit.empty()) in.Commit = s.value;
    }
  }
  // Only a commit read from the checkout says anything about the checkout's state.
  if (modified && commit.empty() && !in.Commit.empty()) in.Commit += "-dirty";
  // Repeated tags stay in the list.
  std::sort(in.Tags.begin(), in.Tags.end());
  return in;
}

std::string ShortCommit(std::string_view commit) {
  if (commit.size() <= 12) return std::string(commit);
  std::string_view head = commit.substr(0, 12);
  // "abc1234-dirty" has 13 characters with the "-" at index 7, so it comes back whole instead of
  // as "abc1234-dirt".
  if (head.find('-') != std::string_view::npos) return std::string(commit);
  return std::string(head);
}

std::string Info::String() const {
  if (Commit.empty()) return Version;
  return Version + " (" + ShortCommit(Commit) + ")";
}

bool Info::HasTag(std::string_view tag) const {
  return std::find(Tags.begin(), Tags.end(), tag) != Tags.end();
}

std::string Info::json() const {
  json::writer w;
  w.begin_object();
  w.key("component").value(Component);
  w.key("version").value(Version);
  if (!Commit.empty()) w.key("commit").value(Commit);
  if (!BuildDate.empty()) w.key("buildDate").value(BuildDate);
  w.key("goVersion").value(GoVersion);
  w.key("platform").value(Platform);
  if (!Tags.empty()) w.key("tags").value(Tags);
  w.end_object();
  std::string out = w.take();
  out += '\n';
  return out;
}

// The coroutine refers to this object, r and w without copying them, so all three must outlive the
// task.
http::task<> Info::ServeHTTP(http::request& r, http::response& w) const {
  if (r.method() == "GET" || r.method() == "HEAD") {
    w.header().set("Content-Type", "application/json");
    w.header().set("Cache-Control", "no-store");
    w.write_header(200);
    // The reply is informational; a client that went away is nobody's concern here.
    std::string body = json();
    co_await w.write(body);
    co_return;
  }
  w.header().set("Allow", "GET, HEAD");
  // A length set earlier for another body would not match the text written below.
  w.header().erase("Content-Length");
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.write_header(405);
  co_await w.write("method not allowed\n");
}

}  // namespace kivosh::buildinfo
