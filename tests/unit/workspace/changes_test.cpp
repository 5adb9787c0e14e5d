// What a run changed: new files, and files whose size or modification time differs.
#include "workspace/changes.hpp"

#include <gtest/gtest.h>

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
  for (const std::string* p : changed_paths(before, after)) got.push_back(*p);
  // upper case first, "." before "/"
  EXPECT_EQ(
      got, (std::vector<std::string>{"B.txt", "a.txt", "a/new/c.txt", "grown.txt", "touched.txt"}));
  EXPECT_TRUE(changed_paths(after, after).empty());
  EXPECT_TRUE(changed_paths(before, {}).empty());
}

}  // namespace
}  // namespace kivosh::workspace
