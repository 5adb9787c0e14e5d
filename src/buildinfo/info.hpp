// What is known about the running build: component, version, commit, build date, compiler,
// platform and build tags, with a short text form for log lines and a JSON form over HTTP.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"

namespace kivosh::buildinfo {

struct Info {
  std::string Component;
  std::string Version;            // "dev" when the build gave none
  std::string Commit;             // may carry "-dirty"
  std::string BuildDate;          // as given, else the commit time of the checkout
  std::string GoVersion;          // the compiler that built the program
  std::string Platform;           // "os/arch"
  std::vector<std::string> Tags;  // ascending

  // "version (short commit)", or the version alone without a commit.
  std::string String() const;
  bool HasTag(std::string_view tag) const;
  // Compact JSON followed by a line feed; empty commit, build date and tags are left out.
  std::string json() const;
  // GET and HEAD get the JSON; any other method gets 405.
  http::task<> ServeHTTP(http::request& r, http::response& w) const;
};

// The record for a component; the build record fills in what the arguments leave empty.
Info New(std::string_view component, std::string_view version, std::string_view commit,
         std::string_view date);

// At most 12 characters, unless a "-" among the first 12 says the commit is not a bare hash.
std::string ShortCommit(std::string_view commit);

// One key/value pair of the build record.
struct setting {
  std::string key, value;
};
// Reads the build record: the settings in build order, or nullopt when the program carries
// none. Replaceable, so that tests can stand in for a build.
extern std::function<std::optional<std::vector<setting>>()> readBuildInfo;

}  // namespace kivosh::buildinfo
