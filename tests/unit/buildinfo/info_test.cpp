/*
 * Checks how a build's version, commit, date and tags are put together from the arguments of New
 * and from the settings that readBuildInfo gives, and how the result reads as text and as JSON.
 * readBuildInfo is a replaceable callable shared by the whole test binary, so a test that needs a
 * certain record calls useRecord first and New second. The last test takes no fixture: it reads
 * the real record and holds it against the strings compiled into the binary.
 */
#include "buildinfo/info.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "buildinfo/stamp.hpp"

namespace kivosh::buildinfo {
namespace {

using record = std::optional<std::vector<setting>>;

// Forty lowercase hex digits, the form the Stamp test asks of a real commit. Its first twelve,
// 0123456789ab, are what the short form shows.
const std::string kRev40 = "0123456789abcdef0123456789abcdef01234567";

// Every test stands in for the build record it needs and puts the real reader back.
class BuildInfoTest : public ::testing::Test {
 protected:
  // Runs after a failed assertion too, so a replaced reader cannot reach the Stamp test, which
  // needs the real one.
  void TearDown() override { readBuildInfo = saved_; }
  // The lambda keeps its own copy of the record, so callers may pass a temporary, and repeated
  // reads give the same settings.
  void useRecord(record r) {
    readBuildInfo = [r] { return r; };
  }

 private:
  // Initialised with the fixture object, which gtest builds anew for each test, so it is taken
  // before the body can call useRecord.
  decltype(readBuildInfo) saved_ = readBuildInfo;
};

// A commit is cut to 12 characters unless a "-" stands among those 12. In "0123456789a-b" the dash
// is the 12th character and the text stays whole; in "0123456789ab-c" it is the 13th and the text
// is cut.
TEST(ShortCommit, CutsBareHashesOnly) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"0123456789ab", "0123456789ab"},
      {"0123456789abc", "0123456789ab"},
      {kRev40, "0123456789ab"},
      {kRev40 + "-dirty", "0123456789ab"},         // the "-" comes after the 12th character
      {"v1.2.3-4-g0123456", "v1.2.3-4-g0123456"},  // a "-" within the first 12
      {"0123456789a-b", "0123456789a-b"},
      {"0123456789ab-c", "0123456789ab"},
  };
  for (const Case& c : cases) EXPECT_EQ(ShortCommit(c.in), c.want) << c.in;
}

// The arguments win field by field, and the record fills only what they leave empty. The dirty
// mark belongs to a commit taken from the record, so a commit argument stays as given.
TEST_F(BuildInfoTest, ArgumentsAndBuildRecordCombine) {
  struct Args {
    std::string version, commit, date;
  };
  struct Want {
    std::string version, commit, date, text;
    // Empty by default, so a row that names no tags also checks that none appear.
    std::vector<std::string> tags = {};
  };
  struct Case {
    const char* name;
    record rec;
    Args args;
    Want want;
  };
  using S = std::vector<setting>;
  // Two different times, so that the row where the arguments win shows which source the date came
  // from.
  const std::string t1 = "2026-10-02T14:56:52Z", t2 = "2000-01-01T00:00:00Z";
  // In the tags rows, " b, a,,c ," splits into " b", " a", "", "c " and "", which trim and sort to
  // a, b, c. Byte order puts "Z" before "a", and a "b" given by two settings stays twice.
  const Case cases[] = {
      {"no record keeps the arguments",
       std::nullopt,
       {"v1", "abc", t1},
       {"v1", "abc", t1, "v1 (abc)"}},
      {"no version is dev, no commit shows the version alone", S{}, {}, {"dev", "", "", "dev"}},
      {"checkout fills commit and date",
       S{{"vcs.revision", kRev40}, {"vcs.time", t1}},
       {"v0.1.0", "", ""},
       {"v0.1.0", kRev40, t1, "v0.1.0 (0123456789ab)"}},
      {"arguments win over the checkout",
       S{{"vcs.revision", kRev40}, {"vcs.time", t2}},
       {"v1", "feedface", t1},
       {"v1", "feedface", t1, "v1 (feedface)"}},
      {"modified checkout marks its commit dirty",
       S{{"vcs.modified", "true"}, {"vcs.revision", kRev40}},
       {"v1", "", ""},
       {"v1", kRev40 + "-dirty", "", "v1 (0123456789ab)"}},
      {"a commit argument is never marked dirty",
       S{{"vcs.revision", kRev40}, {"vcs.modified", "true"}},
       {"v1", "feedface", ""},
       {"v1", "feedface", "", "v1 (feedface)"}},
      {"the last modified setting counts",
       S{{"vcs.revision", "abc"}, {"vcs.modified", "true"}, {"vcs.modified", "false"}},
       {"v1", "", ""},
       {"v1", "abc", "", "v1 (abc)"}},
      {"modified means exactly true",
       S{{"vcs.revision", "abc"}, {"vcs.modified", "TRUE"}},
       {"v1", "", ""},
       {"v1", "abc", "", "v1 (abc)"}},
      {"dirty without any commit stays empty",
       S{{"vcs.modified", "true"}},
       {"v1", "", ""},
       {"v1", "", "", "v1"}},
      {"keys compare exactly, others are ignored",
       S{{"VCS.revision", "abc"}, {"tags", "x"}, {"vcs.time ", "t"}},
       {"v1", "", ""},
       {"v1", "", "", "v1"}},
      {"tags trimmed, empties dropped, sorted",
       S{{"-tags", " b, a,,c ,"}},
       {"v1", "", ""},
       {"v1", "", "", "v1", {"a", "b", "c"}}},
      {"tags from several settings, duplicates kept, byte order",
       S{{"-tags", "b,Z"}, {"-tags", "\u00a0a\u00a0,b"}, {"-tags", ""}},
       {"v1", "", ""},
       {"v1", "", "", "v1", {"Z", "a", "b", "b"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    useRecord(c.rec);
    Info in = New("exec", c.args.version, c.args.commit, c.args.date);
    EXPECT_EQ(in.Component, "exec");
    EXPECT_EQ(in.Version, c.want.version);
    EXPECT_EQ(in.Commit, c.want.commit);
    EXPECT_EQ(in.BuildDate, c.want.date);
    EXPECT_EQ(in.Tags, c.want.tags);
    EXPECT_EQ(in.String(), c.want.text);
    // These two follow the stamp's constants, whatever the row's record and arguments are.
    EXPECT_EQ(in.GoVersion, compilerVersion);
    EXPECT_EQ(in.Platform, platform);
  }
}

TEST_F(BuildInfoTest, JsonKeepsKeyOrderAndLeavesOutEmptyFields) {
  Info full{"exec",       "v0.1.0",      "abc-dirty", "2026-10-02T14:56:52Z",
            "g++ 12.2.0", "linux/amd64", {"a<b", "z"}};
  EXPECT_EQ(full.json(), R"({"component":"exec","version":"v0.1.0","commit":"abc-dirty",)"
                         R"("buildDate":"2026-10-02T14:56:52Z","goVersion":"g++ 12.2.0",)"
                         R"("platform":"linux/amd64","tags":["a\u003cb","z"]})"
                         "\n");

  // Empty commit, date and tags must drop their keys altogether, not appear as "" or [].
  Info bare{"exec", "dev", "", "", "g++ 12.2.0", "linux/amd64", {}};
  EXPECT_EQ(bare.json(), R"({"component":"exec","version":"dev","goVersion":"g++ 12.2.0",)"
                         R"("platform":"linux/amd64"})"
                         "\n");
}

TEST_F(BuildInfoTest, DirtyCommitIsServedWholeButShownShort) {
  useRecord(std::vector<setting>{{"vcs.revision", kRev40}, {"vcs.modified", "true"}});
  Info in = New("exec", "v0.1.0", "", "");
  // The closing quote in the searched text proves that nothing follows the dirty mark.
  EXPECT_NE(in.json().find(R"("commit":")" + kRev40 + R"(-dirty")"), std::string::npos)
      << in.json();
  EXPECT_EQ(in.String(), "v0.1.0 (0123456789ab)");
}

TEST_F(BuildInfoTest, HasTag) {
  useRecord(std::vector<setting>{{"-tags", "netgo, osusergo"}});
  Info in = New("exec", "", "", "");
  EXPECT_TRUE(in.HasTag("netgo"));
  EXPECT_TRUE(in.HasTag("osusergo"));
  // "net" is only the beginning of "netgo": a tag has to match as a whole.
  EXPECT_FALSE(in.HasTag("net"));
  EXPECT_FALSE(in.HasTag(""));
}

// What the build stamped into this very binary hangs together.
TEST(Stamp, RecordAgreesWithTheBuildStrings) {
  EXPECT_NE(std::string(compilerVersion), "");
  EXPECT_TRUE(std::regex_match(platform, std::regex("[a-z0-9]+/[a-z0-9_]+"))) << platform;

  const std::string commit = buildCommit, date = buildDate;
  // An empty commit means a build without checkout data, so there is no format to check here; the
  // record is then required to hold no checkout settings either.
  if (!commit.empty()) {
    EXPECT_TRUE(std::regex_match(commit, std::regex("[0-9a-f]{40}"))) << commit;
    EXPECT_TRUE(std::regex_match(date, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << date;
  }
  auto rec = readBuildInfo();
  if (!rec) GTEST_SKIP() << "built without a build record";
  // Optionals tell a missing setting from one with an empty value.
  std::optional<std::string> revision, time, modified;
  for (const setting& s : *rec) {
    if (s.key == "vcs.revision") revision = s.value;
    if (s.key == "vcs.time") time = s.value;
    if (s.key == "vcs.modified") modified = s.value;
  }
  if (commit.empty()) {
    EXPECT_FALSE(revision || time || modified) << "checkout settings without a commit";
    return;
  }
  // An absent optional equals no string, so this fails for a missing setting as well as for a
  // different one.
  EXPECT_EQ(revision, commit);
  EXPECT_EQ(time, date);
  ASSERT_TRUE(modified);
  EXPECT_TRUE(*modified == "true" || *modified == "false") << *modified;
}

}  // namespace
}  // namespace kivosh::buildinfo
