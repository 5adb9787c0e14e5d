/*
 * Checks how the service's settings are read: envInt and loadConfig take them from environment
 * variables, while parseRunAs and parseRunLimits are handed their text directly. The ConfigTest
 * cases share the process environment, so the fixture clears the listed variables before a test,
 * provides a temporary directory for key files, and puts everything back afterwards. A result
 * holds either a value or an error, and the error texts are mostly compared word for word, so
 * rewording a message means changing it here too. The RunAs and RunLimits cases touch no
 * environment and need no fixture.
 */
#include "service/config.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace kivosh {
namespace {

// A variable that a ConfigTest case sets has to be listed here, or its value would leak into later
// tests. SetUp and TearDown walk the list in the same order, so saved_[i] belongs to kVars[i].
constexpr const char* kVars[] = {
    "KIVOSH_EXEC_LISTEN",           "KIVOSH_EXEC_WORKDIR",    "KIVOSH_EXEC_MAX_TIMEOUT_SECONDS",
    "KIVOSH_EXEC_MAX_OUTPUT_BYTES", "KIVOSH_EXEC_KEY_FILE",   "KIVOSH_TEST_INT",
    "KIVOSH_EXEC_RUN_AS",           "KIVOSH_EXEC_RUN_LIMITS",
};

// Every test starts from an environment without the service's variables and leaves the one it
// found behind.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) {
      const char* old = ::getenv(v);
      // Copied into a string before unsetenv, because the pointer from getenv need not stay valid
      // once the environment changes. nullopt keeps "was unset" apart from "was set to an empty
      // value".
      saved_.push_back(old ? std::optional<std::string>(old) : std::nullopt);
      ::unsetenv(v);
    }
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kivosh-config-XXXXXX";
    // Comes after the loop on purpose: TearDown runs even when this fails, and it reads saved_ for
    // every entry of kVars.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    for (size_t i = 0; i < std::size(kVars); ++i) {
      if (saved_[i])
        ::setenv(kVars[i], saved_[i]->c_str(), 1);
      else
        ::unsetenv(kVars[i]);
    }
    // With an error code, a failed removal is reported as a test failure instead of an exception
    // leaving TearDown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    EXPECT_FALSE(ec) << ec.message();
  }

  // The unnamed stream is destroyed at the end of its statement, which flushes and closes the file
  // before the path is handed out. Opening truncates, so a loop can reuse one name for each case,
  // and binary mode leaves line ends such as "\r\n" as written.
  std::string writeFile(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // One entry for each name in kVars, in that order; nullopt means the variable was not set.
  std::vector<std::optional<std::string>> saved_;
  std::string dir_;
};

TEST_F(ConfigTest, EnvIntAcceptsOnlyPositiveDecimalIntegers) {
  struct Case {
    std::optional<std::string> value;  // nullopt: unset
    std::optional<std::int64_t> want;  // nullopt: refused
  };
  // Accepted are decimal digits with an optional plus sign; leading zeros do not make a number
  // octal, so "007" is 7. Unset and empty both give the default, 42. The upper edge is tested from
  // both sides: 9223372036854775807 fits in an int64_t, one more is refused and not clamped.
  const Case cases[] = {
      {std::nullopt, 42},
      {"", 42},
      {"5", 5},
      {"+5", 5},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"0", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"5\n", std::nullopt},
      {"1_000", std::nullopt},
      {"1,000", std::nullopt},
      {"1e3", std::nullopt},
      {"1.0", std::nullopt},
      {"0x10", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"-9223372036854775808", std::nullopt},
      {"five", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? "\"" + *c.value + "\"" : "unset");
    if (c.value)
      ::setenv("KIVOSH_TEST_INT", c.value->c_str(), 1);
    else
      ::unsetenv("KIVOSH_TEST_INT");
    auto got = envInt("KIVOSH_TEST_INT", 42);
    if (c.want) {
      // ASSERT leaves the whole test at once, so the value below is read only when there is one.
      ASSERT_TRUE(got.has_value()) << got.error().text;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().text, "KIVOSH_TEST_INT must be a positive integer");
    }
  }
}

TEST_F(ConfigTest, DefaultsWhenNothingIsSet) {
  auto c = loadConfig();
  ASSERT_TRUE(c.has_value()) << c.error().text;
  EXPECT_EQ(c->listen, ":8888");
  EXPECT_EQ(c->workdir, "/workspace");
  // The variable counts seconds but the field holds nanoseconds: 300 s times 1'000'000'000.
  EXPECT_EQ(c->maxTimeout, 300'000'000'000);
  EXPECT_EQ(c->maxOutput, 10485760);
  EXPECT_EQ(c->key, "");
}

TEST_F(ConfigTest, EmptyVariablesTakeTheDefaults) {
  // This also empties the variables for the user, the run limits and the integer test, so an empty
  // value there must not make loading fail either.
  for (const char* v : kVars) ::setenv(v, "", 1);
  auto c = loadConfig();
  ASSERT_TRUE(c.has_value()) << c.error().text;
  EXPECT_EQ(c->listen, ":8888");
  EXPECT_EQ(c->workdir, "/workspace");
  EXPECT_EQ(c->maxTimeout, 300'000'000'000);
  EXPECT_EQ(c->maxOutput, 10485760);
  EXPECT_EQ(c->key, "");
}

TEST_F(ConfigTest, ValuesAreTakenAsGiven) {
  ::setenv("KIVOSH_EXEC_LISTEN", "127.0.0.1:9000", 1);
  ::setenv("KIVOSH_EXEC_WORKDIR", "rel/dir", 1);
  ::setenv("KIVOSH_EXEC_MAX_TIMEOUT_SECONDS", "+2", 1);
  ::setenv("KIVOSH_EXEC_MAX_OUTPUT_BYTES", "0100", 1);
  auto c = loadConfig();
  ASSERT_TRUE(c.has_value()) << c.error().text;
  EXPECT_EQ(c->listen, "127.0.0.1:9000");
  // A relative directory stays relative; loading does not resolve it.
  EXPECT_EQ(c->workdir, "rel/dir");
  // "+2" is read as 2 seconds, then stored as 2 * 1'000'000'000 ns.
  EXPECT_EQ(c->maxTimeout, 2'000'000'000);
  // Read as decimal: an octal reading of "0100" would give 64.
  EXPECT_EQ(c->maxOutput, 100);
}

TEST_F(ConfigTest, FirstBadVariableWins) {
  // The key file does not exist either: it must not even be looked at.
  ::setenv("KIVOSH_EXEC_KEY_FILE", (dir_ + "/missing").c_str(), 1);

  ::setenv("KIVOSH_EXEC_MAX_TIMEOUT_SECONDS", "abc", 1);
  ::setenv("KIVOSH_EXEC_MAX_OUTPUT_BYTES", "-3", 1);
  auto c = loadConfig();
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().text, "KIVOSH_EXEC_MAX_TIMEOUT_SECONDS must be a positive integer");

  ::setenv("KIVOSH_EXEC_MAX_TIMEOUT_SECONDS", "10", 1);
  // With the timeout now valid, the error moves on to the output limit. The order of the checks is
  // thus fixed: timeout, output limit, and only then the key file.
  c = loadConfig();
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().text, "KIVOSH_EXEC_MAX_OUTPUT_BYTES must be a positive integer");
}

// The limit comes from the conversion, not from reading the number. 9223372036 s is
// 9223372036000000000 ns, just under the int64_t maximum of 9223372036854775807; one second more
// would pass it. The refusal uses the same text as for a value that is no number.
TEST_F(ConfigTest, TimeoutMustFitInNanoseconds) {
  ::setenv("KIVOSH_EXEC_MAX_TIMEOUT_SECONDS", "9223372036", 1);
  auto c = loadConfig();
  ASSERT_TRUE(c.has_value()) << c.error().text;
  EXPECT_EQ(c->maxTimeout, 9223372036'000'000'000);

  ::setenv("KIVOSH_EXEC_MAX_TIMEOUT_SECONDS", "9223372037", 1);
  c = loadConfig();
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().text, "KIVOSH_EXEC_MAX_TIMEOUT_SECONDS must be a positive integer");
}

TEST_F(ConfigTest, KeyFileContentIsTrimmed) {
  struct Case {
    const char* name;
    std::string content;
    std::string key;
  };
  // Trimming goes by Unicode white space and not just ASCII: U+00A0, U+3000, U+2028, U+2029 and
  // U+0085 disappear from both ends, while blanks and tabs inside the key stay.
  const Case cases[] = {
      {"line feed", "s3cret\n", "s3cret"},
      {"crlf and tabs", "\t s3cret\r\n", "s3cret"},
      {"inner blanks kept", "  two words\there \n", "two words\there"},
      {"no-break spaces", "\u00a0s3cret\u00a0\u3000", "s3cret"},
      {"other white space", "\u2028\u0085s3cret\u2029\v\f", "s3cret"},
      // Only white space is trimmed: a zero-width space is part of the key.
      {"zero width space", "\u200bs3cret", "\u200bs3cret"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("KIVOSH_EXEC_KEY_FILE", writeFile("key", c.content).c_str(), 1);
    auto got = loadConfig();
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(got->key, c.key);
  }
}

// A named key file that trims to nothing makes loading fail, instead of giving a config without a
// key.
TEST_F(ConfigTest, KeyFileWithOnlyWhiteSpaceIsRefused) {
  for (std::string content : {"", " \n\n  \t", "\u00a0\r\n\u2003"}) {
    SCOPED_TRACE(content);
    ::setenv("KIVOSH_EXEC_KEY_FILE", writeFile("key", content).c_str(), 1);
    auto got = loadConfig();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text, "KIVOSH_EXEC_KEY_FILE is empty");
  }
}

TEST_F(ConfigTest, UnreadableKeyFileNamesVariableAndPath) {
  // The second path exists but is a directory, which covers a failure other than a missing file.
  for (std::string path : {dir_ + "/missing", dir_}) {
    SCOPED_TRACE(path);
    ::setenv("KIVOSH_EXEC_KEY_FILE", path.c_str(), 1);
    auto got = loadConfig();
    ASSERT_FALSE(got.has_value());
    // Only the prefix and the path are fixed; the wording of the reason is left open.
    EXPECT_TRUE(got.error().text.starts_with("KIVOSH_EXEC_KEY_FILE: ")) << got.error().text;
    EXPECT_NE(got.error().text.find(path), std::string::npos) << got.error().text;
  }
}

}  // namespace
}  // namespace kivosh

namespace kivosh {
namespace {

TEST(RunAs, UidAndGidAreNumbers) {
  struct Case {
    const char* text;
    std::optional<std::pair<uid_t, gid_t>> want;  // nullopt: refused
  } cases[] = {
      {"1000:1001", std::pair{1000u, 1001u}},
      {"0:0", std::pair{0u, 0u}},
      {"4294967294:5", std::pair{4294967294u, 5u}},
      {"4294967295", std::nullopt},  // (uid_t)-1 means "unchanged" to the system
      {"1000:", std::nullopt},
      {":1000", std::nullopt},
      {"nobody", std::nullopt},
      {"-1", std::nullopt},
      {"1000 ", std::nullopt},
      {"1000:1000:1000", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseRunAs(c.text);
    // Comparing the two flags first means that below, an accepted text also has a wanted pair, so
    // c.want can be dereferenced.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (!got) {
      EXPECT_EQ(got.error().text, "KIVOSH_EXEC_RUN_AS must be uid or uid:gid (numbers)");
      continue;
    }
    EXPECT_EQ(got->uid, c.want->first) << c.text;
    EXPECT_EQ(got->gid, c.want->second) << c.text;
  }
  // Without a gid: the user's group from the password database (root's is 0).
  auto root = parseRunAs("0");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->gid, 0u);
}

// Limits come back in the order of the text, with a core file limit of 0 added at the end though
// nobody asked for it. The name "memory" sets RLIMIT_DATA.
TEST(RunLimits, NamedLimitsWithSizesAndCoreFilesOff) {
  auto got = parseRunLimits("procs=256,memory=2G,fsize=1K,nofile=1024");
  ASSERT_TRUE(got) << got.error().text;
  std::vector<std::pair<int, rlim_t>> limits;
  for (const auto& l : *got) limits.emplace_back(l.resource, l.value);
  // The cast to rlim_t comes before the shift because 2 << 30 is 2147483648, too large for a
  // 32-bit int.
  EXPECT_EQ(limits, (std::vector<std::pair<int, rlim_t>>{{RLIMIT_NPROC, 256},
                                                         {RLIMIT_DATA, rlim_t(2) << 30},
                                                         {RLIMIT_FSIZE, 1024},
                                                         {RLIMIT_NOFILE, 1024},
                                                         {RLIMIT_CORE, 0}}));
  // Suffixes are powers of 1024: 3M is 3 * 1048576 = 3145728 bytes and 1T is 2 to the power of 40.
  auto sizes = parseRunLimits("memory=3M,fsize=1T");
  ASSERT_TRUE(sizes);
  EXPECT_EQ((*sizes)[0].value, rlim_t(3) << 20);
  EXPECT_EQ((*sizes)[1].value, rlim_t(1) << 40);

  const std::string k = "KIVOSH_EXEC_RUN_LIMITS: ";
  struct Case {
    const char* text;
    std::string error;
  } refused[] = {
      {"cpu=5", k + "unknown limit \"cpu=5\" (known: procs, memory, fsize, nofile)"},
      {"procs", k + "unknown limit \"procs\" (known: procs, memory, fsize, nofile)"},
      {"procs=5,,nofile=9", k + "unknown limit \"\" (known: procs, memory, fsize, nofile)"},
      {"procs=5,", k + "empty limit after the last comma"},
      {"procs=5,procs=6", k + "procs given twice"},
      {"procs=0", k + "procs must be a positive integer"},
      {"procs=2K", k + "procs must be a positive integer"},
      {"nofile=-1", k + "nofile must be a positive integer"},
      {"memory=", k + "memory must be a positive size (bytes, or a number ending in K, M, G or T)"},
      {"memory=2g",
       k + "memory must be a positive size (bytes, or a number ending in K, M, G or T)"},
      {"memory=1.5G",
       k + "memory must be a positive size (bytes, or a number ending in K, M, G or T)"},
      {"fsize=99999999999T",
       k + "fsize must be a positive size (bytes, or a number ending in K, M, G or T)"},
  };
  // Size suffixes work for memory and fsize only, so "procs=2K" is refused, and they must be
  // capitals, so "2g" is too. 99999999999T is refused because the product with 2 to the power of
  // 40 does not fit in 64 bits. An empty item between commas is reported as an unknown limit, one
  // after the last comma with its own text.
  for (const auto& c : refused) {
    auto r = parseRunLimits(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text, c.error) << c.text;
  }
}

}  // namespace
}  // namespace kivosh
