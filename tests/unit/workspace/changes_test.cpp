// What a run changed: new files, and files whose size or modification time differs.
#include "workspace/changes.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "tree.hpp"

namespace kivosh::workspace {
namespace {

fileState at(std::int64_t size, time_t sec, long nsec = 0) {
  return fileState{size, {sec, nsec}};
}

TEST(Changes, NewAndChangedInByteOrderRemovedNot) {
  const snapshot_map before = {
      {"same.txt", at(3, 100)},    {"grown.txt", at(3, 100)}, {"touched.txt", at(3, 100, 1)},
      {"removed.txt", at(3, 100)}, {"a/b.txt", at(3, 100)},
  };
  const snapshot_map after = {
      {"same.txt", at(3, 100)},    {"grown.txt", at(4, 100)}, {"touched.txt", at(3, 100, 2)},
      {"a/b.txt", at(3, 100)},     {"a.txt", at(1, 5)},       {"B.txt", at(0, 5)},
      {"a/new/c.txt", at(7, 100)},
  };
  std::vector<std::string> got;
  for (const auto& c : changes(to_tree(before), to_tree(after))) got.push_back(c.path);
  // upper case first, "." before "/"
  EXPECT_EQ(
      got, (std::vector<std::string>{"B.txt", "a.txt", "a/new/c.txt", "grown.txt", "touched.txt"}));
  EXPECT_TRUE(changes(to_tree(after), to_tree(after)).empty());
  EXPECT_TRUE(changes(to_tree(before), tree{}).empty());
}

}  // namespace
}  // namespace kivosh::workspace

namespace kivosh::workspace {
namespace {

using Walk = test::scratch;

std::vector<std::string> paths(const std::vector<change>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) {
    std::string line = c.path;
    line.append(" ").append(std::to_string(c.size));
    out.push_back(std::move(line));
  }
  return out;
}

// Walked on several threads or on one, a tree holds the same files; compared with an earlier
// one, it gives what changed, whether or not a directory lists its names in the same order.
TEST_F(Walk, TreesOnAnyThreadsAndTheirChanges) {
  for (int d = 0; d < 12; ++d) {
    for (int f = 0; f < 5; ++f) {
      std::string rel = "d";
      rel.append(std::to_string(d)).append("/s/f").append(std::to_string(f));
      ws.file(rel, std::string(size_t(f), 'x'));
    }
  }
  ws.file("top.txt", "t");
  ws.file("d3/changed.txt", "1");
  auto parallel = read_tree(ws.root);
  auto single = read_tree_within(ws.root, SIZE_MAX);
  ASSERT_TRUE(parallel && single && *single);
  EXPECT_EQ(to_map(*parallel).size(), 62u);
  EXPECT_EQ(test::keys(to_map(*parallel)), test::keys(to_map(**single)));

  ws.file("d3/changed.txt", "22");                   // another size
  ws.file("d7/s/new.txt", "n");                      // new, in a directory that existed
  ws.file("fresh/dir/new.txt", "nn");                // new, in a new directory
  ASSERT_EQ(::unlink(ws.at("d5/s/f0").c_str()), 0);  // removed: not a change
  const timespec later[2] = {{0, UTIME_OMIT}, {12345, 6789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, ws.at("d9/s/f4").c_str(), later, 0), 0);  // touched
  auto after = read_tree(ws.root);
  ASSERT_TRUE(after);
  const std::vector<std::string> want = {"d3/changed.txt 2", "d7/s/new.txt 1", "d9/s/f4 4",
                                         "fresh/dir/new.txt 2"};
  EXPECT_EQ(paths(changes(*parallel, *after)), want);
  EXPECT_TRUE(changes(*after, *after).empty());
  // Compared while walking, on several threads or on one: the same.
  auto walked = read_changes(ws.root, *parallel);
  ASSERT_TRUE(walked);
  EXPECT_EQ(paths(*walked), want);
  auto alone = read_changes_within(ws.root, *parallel, SIZE_MAX);
  ASSERT_TRUE(alone && *alone);
  EXPECT_EQ(paths(**alone), want);
  EXPECT_FALSE(read_changes_within(ws.root, *parallel, 3));  // given up

  // A tree whose directories list their names in reverse order: compared by name.
  tree reversed;
  for (const auto& d : after->dirs()) {
    std::vector<tree::file> files(d.files.rbegin(), d.files.rend());
    reversed.add(d.prefix, files);
  }
  reversed.index();
  EXPECT_EQ(paths(changes(*parallel, reversed)), want);
  EXPECT_TRUE(changes(reversed, *after).empty());
}

}  // namespace
}  // namespace kivosh::workspace
