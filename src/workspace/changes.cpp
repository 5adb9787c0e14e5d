#include "workspace/changes.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace kivosh::workspace {

namespace {

bool same(std::int64_t size_a, const struct timespec& mod_a, std::int64_t size_b,
          const struct timespec& mod_b) {
  return size_a == size_b && same_instant(mod_a, mod_b);
}

void add(std::vector<change>& out, const tree& t, const tree::dir& d, const tree::file& f) {
  std::string path;
  path.reserve(d.prefix_len + f.name_len);
  path.append(t.prefix(d)).append(t.name(f));
  out.push_back(change{std::move(path), f.size});
}

void compare_dir(const tree& before, const tree::dir* was, const tree& after, const tree::dir& now,
                 std::vector<change>& out) {
  const auto files = after.files_of(now);
  if (!was) {
    for (const auto& f : files) add(out, after, now, f);
    return;
  }
  const auto old = before.files_of(*was);
  // Same names in the same order: entry by entry.
  size_t i = 0;
  for (const size_t common = std::min(old.size(), files.size()); i < common; ++i) {
    const auto& a = files[i];
    const auto& b = old[i];
    if (after.name(a) != before.name(b)) break;
    if (!same(a.size, a.mod, b.size, b.mod)) add(out, after, now, a);
  }
  if (i == files.size()) return;
  // The orders part: the rest by name.
  std::unordered_map<std::string_view, const tree::file*> by_name;
  by_name.reserve(old.size() - i);
  for (size_t k = i; k < old.size(); ++k) by_name.emplace(before.name(old[k]), &old[k]);
  for (; i < files.size(); ++i) {
    const auto& a = files[i];
    auto it = by_name.find(after.name(a));
    if (it == by_name.end() || !same(a.size, a.mod, it->second->size, it->second->mod))
      add(out, after, now, a);
  }
}

}  // namespace

std::vector<change> changes(const tree& before, const tree& after) {
  std::unordered_map<std::string_view, const tree::dir*> dirs;
  dirs.reserve(before.dirs.size());
  for (const auto& d : before.dirs) dirs.emplace(before.prefix(d), &d);
  std::vector<change> out;
  for (const auto& d : after.dirs) {
    auto it = dirs.find(after.prefix(d));
    compare_dir(before, it == dirs.end() ? nullptr : it->second, after, d, out);
  }
  std::sort(out.begin(), out.end(),
            [](const change& a, const change& b) { return a.path < b.path; });
  return out;
}

std::vector<const std::string*> changed_paths(const snapshot_map& before,
                                              const snapshot_map& after) {
  std::vector<const std::string*> out;
  for (const auto& [path, st] : after) {
    auto it = before.find(path);
    if (it == before.end() || !same(it->second.size, it->second.mod, st.size, st.mod))
      out.push_back(&path);
  }
  std::sort(out.begin(), out.end(),
            [](const std::string* a, const std::string* b) { return *a < *b; });
  return out;
}

}  // namespace kivosh::workspace
