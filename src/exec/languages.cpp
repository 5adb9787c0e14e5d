#include "exec/languages.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "text/unicode.hpp"

namespace kivosh {
namespace {

// The lexically shortest form of p: repeated slashes collapse, "." elements vanish, ".."
// removes the element before it (at the root it is dropped; in a relative path with nothing
// left to remove it stays).
std::string clean_path(std::string_view p) {
  const bool rooted = !p.empty() && p.front() == '/';
  std::vector<std::string_view> parts;
  for (size_t i = 0; i <= p.size();) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(e);
      continue;
    }
    parts.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) out.assign(1, '.');  // (assign: g++ 12 warns falsely about "=" here)
  return out;
}

// Whether the effective user and group may run the file at path. Directories never qualify,
// even though their execute bit means something else.
bool executable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0) return true;
  // Without a usable check by the effective identities, any execute bit has to do.
  if (errno == ENOSYS || errno == EPERM) return (st.st_mode & 0111) != 0;
  return false;
}

}  // namespace

const std::map<std::string, language, std::less<>>& knownLanguages() {
  static const language python{"python", "python3", ".py"};
  static const language javascript{"javascript", "node", ".js"};
  static const std::map<std::string, language, std::less<>> table = {
      {"python", python},          {"python3", python},        {"bash", {"bash", "bash", ".sh"}},
      {"sh", {"sh", "sh", ".sh"}}, {"javascript", javascript}, {"node", javascript},
  };
  return table;
}

std::string look_path(std::string_view name) {
  const char* env = std::getenv("PATH");
  if (!env || !*env) return {};
  std::string_view path(env);
  for (size_t i = 0; i <= path.size();) {
    size_t j = path.find(':', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view dir = path.substr(i, j - i);
    i = j + 1;
    if (dir.empty()) dir = ".";
    std::string joined;
    joined.reserve(dir.size() + 1 + name.size());
    joined.append(dir).append(1, '/').append(name);
    std::string cand = clean_path(joined);
    if (!executable(cand)) continue;
    // A program found through a relative entry depends on whatever directory the service
    // happens to run in; rather than run that, the language counts as missing.
    if (cand.front() != '/') return {};
    return cand;
  }
  return {};
}

std::unique_ptr<server> newServer(const config& cfg, logger& log) {
  std::unique_ptr<server> s(new server{cfg, log, {}, std::make_unique<run_lock>()});
  for (const auto& [key, lang] : knownLanguages()) {
    std::string path = look_path(lang.bin);
    if (!path.empty()) s->langs.insert_or_assign(std::string(lang.name), std::move(path));
  }
  return s;
}

std::optional<runnable> find_runnable(const interpreter_map& found, std::string_view name) {
  const auto it = knownLanguages().find(text::to_lower(name));
  if (it == knownLanguages().end()) return std::nullopt;
  const auto path = found.find(it->second.name);
  if (path == found.end()) return std::nullopt;
  return runnable{&it->second, &path->second};
}

}  // namespace kivosh
