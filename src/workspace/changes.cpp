/*
 * Finds new or altered files by size and modification time alone, without reading contents. Both
 * routes rest on one comparer, told of each directory as it starts and then asked about its files
 * one at a time: either a second tree feeds it, or a walk of the live workspace does. The hits
 * gather unordered and are sorted by path last.
 */
#include "workspace/changes.hpp"

#include <algorithm>
#include <exception>
#include <string_view>
#include <unordered_map>

namespace kivosh::workspace {

namespace {

// Equality, not order: a file put back with an older time counts as changed too.
bool same(std::int64_t size_a, std::int64_t sec_a, long nsec_a, const tree::file& b) {
  return size_a == b.size && sec_a == b.sec && nsec_a == long(b.nsec);
}

// Compares the files of one directory of the later tree, as they come, with that directory's
// files in the earlier one: by position while the names match (an unchanged directory lists
// its names in the same order), by name from the first mismatch on.
class dir_compare {
 public:
  // Must come before the first file of each directory. Null means the earlier tree had no such
  // directory, so all its files count as changed. The tree must outlive the comparison, since the
  // map keeps views and pointers into it.
  void begin(const tree::dir* was) {
    was_ = was;
    next_ = 0;
    by_name_.clear();
    mapped_ = false;
  }

  // Whether a file of the later tree is new or changed.
  bool changed(std::string_view name, std::int64_t size, std::int64_t sec, long nsec) {
    if (!was_) return true;
    const auto old = was_->files;
    if (!mapped_) {
      if (next_ < old.size() && old[next_].name_view() == name)
        return !same(size, sec, nsec, old[next_++]);
      // The orders part: the rest by name.
      mapped_ = true;
      by_name_.reserve(old.size() - next_);
      // Earlier a, b, c against a, c now: a matches at 0, c meets b at 1, so b and c are mapped
      // and c is found there. Names already matched are left out.
      for (size_t k = next_; k < old.size(); ++k) by_name_.emplace(old[k].name_view(), &old[k]);
    }
    auto it = by_name_.find(name);
    return it == by_name_.end() || !same(size, sec, nsec, *it->second);
  }

 private:
  const tree::dir* was_ = nullptr;
  size_t next_ = 0;
  bool mapped_ = false;
  std::unordered_map<std::string_view, const tree::file*> by_name_;
};

void sort_paths(std::vector<change>& out) {
  std::sort(out.begin(), out.end(),
            [](const change& a, const change& b) { return a.path < b.path; });
}

// One thread's share of a comparison with the workspace.
class compare_part : public walk_part {
 public:
  explicit compare_part(const tree& before) : before_(before) {}

  void visit(const file_entry& f) override {
    const std::string_view dir = f.key.substr(0, f.dir_len);
    // The flag is needed because prefix_ starts empty: a first directory with an empty prefix
    // would otherwise seem already begun.
    if (!started_ || dir != prefix_) {
      started_ = true;
      prefix_.assign(dir);
      cmp_.begin(before_.find(dir));
    }
    const struct stat& st = *f.st;
    if (cmp_.changed(f.key.substr(f.dir_len), st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec))
      out.push_back(change{std::string(f.key), static_cast<std::int64_t>(st.st_size)});
  }

  std::vector<change> out;

 private:
  const tree& before_;
  bool started_ = false;
  std::string prefix_;
  dir_compare cmp_;
};

}  // namespace

std::vector<change> changes(const tree& before, const tree& after) {
  std::vector<change> out;
  dir_compare cmp;
  for (const auto& d : after.dirs()) {
    cmp.begin(before.find(d.prefix));
    for (const auto& f : d.files) {
      if (cmp.changed(f.name_view(), f.size, f.sec, long(f.nsec))) {
        std::string path(d.prefix);
        path.append(f.name_view());
        out.push_back(change{std::move(path), f.size});
      }
    }
  }
  // Directory by directory is not path order: m/x sorts between a and z of the top directory.
  sort_paths(out);
  return out;
}

sys::result<std::vector<change>> read_changes(std::string_view workdir, const tree& before) {
  std::vector<change> out;
  try {
    auto parts = walk_parallel(workdir, [&] { return std::make_unique<compare_part>(before); });
    if (!parts) return sys::fail(std::move(parts.error()));
    for (auto& p : *parts) {
      auto& mine = static_cast<compare_part&>(*p).out;
      // The first non-empty share is taken over whole; later ones are appended.
      if (out.empty())
        out = std::move(mine);
      else
        out.insert(out.end(), std::make_move_iterator(mine.begin()),
                   std::make_move_iterator(mine.end()));
    }
  } catch (const std::exception& e) {
    return sys::fail(std::string("walk: ") + e.what());
  }
  sort_paths(out);
  give_back_memory();
  return out;
}

std::optional<sys::result<std::vector<change>>> read_changes_within(std::string_view workdir,
                                                                    const tree& before,
                                                                    size_t names) {
  compare_part part(before);
  auto walked = walk_within(workdir, names, part);
  // The outer optional tells giving up from a failed walk, which is the inner error.
  if (!walked) return std::nullopt;
  if (!*walked) return sys::fail(std::move(walked->error()));
  sort_paths(part.out);
  // A member is not moved implicitly on return, so without the move the list would be copied.
  return std::move(part.out);
}

}  // namespace kivosh::workspace
