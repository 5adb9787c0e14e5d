#include "workspace/digest.hpp"

#include <openssl/evp.h>

#include <stop_token>
#include <thread>

#include "tree.hpp"
#include "workspace/root.hpp"

namespace kivosh::workspace {
namespace {

constexpr std::string_view kEmpty =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::string_view kAbc =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

std::string reference_sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    static constexpr char kHex[] = "0123456789abcdef";
    hex += kHex[md[i] >> 4];
    hex += kHex[md[i] & 0xf];
  }
  return hex;
}

class Confined : public test::scratch {
 protected:
  // A workspace with files, directories and links of every kind the rules distinguish.
  void SetUp() override {
    test::scratch::SetUp();
    ws.file("empty.txt");
    ws.file("abc.txt", "abc");
    ws.file("sub/in.txt", "abc");
    ws.link("sub/back", "../abc.txt");
    ws.link("ldir", "sub");
    ws.link("ldir_slash", "sub/");
    ws.link("up", "../outside/secret.txt");
    ws.link("updir", "..");
    ws.link("abs_in", ws.at("abc.txt"));
    ws.link("abs_dir", ws.at("sub"));
    ws.link("self", "self");
    ws.fifo("pipe");
    ws.socket("sock");
    outside.file("secret.txt", "secret");
    // Chains of n links ending at abc.txt: cN_1 -> cN_2 -> ... -> cN_N -> abc.txt.
    for (int n : {8, 9}) {
      const std::string p = "c" + std::to_string(n) + "_";
      for (int i = 1; i <= n; ++i) {
        ws.link(p + std::to_string(i), i == n ? "abc.txt" : p + std::to_string(i + 1));
      }
    }
  }
};

TEST_F(Confined, DigestOrRefusal) {
  struct digest_case {
    std::string name;
    std::string_view want;  // the digest, or empty for an error
    int sys = 0;            // the error's errno, when one is expected
  };
  const digest_case cases[] = {
      {"empty.txt", kEmpty},
      {"abc.txt", kAbc},
      {"sub/in.txt", kAbc},
      {"sub/../abc.txt", kAbc},
      {"./sub/./in.txt", kAbc},
      {"sub/back", kAbc},     // relative link that stays inside
      {"ldir/in.txt", kAbc},  // through a linked directory inside
      {"ldir_slash/in.txt", kAbc},
      {"ldir/back", kAbc},  // two links on the way
      {"c8_1", kAbc},       // eight links: the most allowed
      {"c9_1", {}, ELOOP},  // nine
      {"self", {}, ELOOP},
      {"up", {}, EXDEV},  // leads outside
      {"updir/outside/secret.txt", {}, EXDEV},
      {"../outside/secret.txt", {}, EXDEV},
      {"sub/../../outside/secret.txt", {}, EXDEV},
      {"abs_in", {}, EXDEV},  // absolute target, even though it lies inside
      {"abs_dir/in.txt", {}, EXDEV},
      {ws.at("abc.txt"), {}, EXDEV},  // absolute name
      {"", {}, ENOENT},
      {"missing", {}, ENOENT},
      {"sub/missing/x", {}, ENOENT},
      {"abc.txt/", {}, ENOTDIR},
      {"abc.txt/x", {}, ENOTDIR},
      {"sub", {}, EISDIR},  // a directory opens, then fails to read
      {".", {}, EISDIR},
      {"ldir", {}, EISDIR},
      {"sock", {}, ENXIO},
  };
  auto root = root::open(ws.root);
  ASSERT_TRUE(root) << root.error().text;
  for (const auto& c : cases) {
    SCOPED_TRACE("name \"" + c.name + "\"");
    // Both ways in: opening the workspace afresh, and through a handle held for many files.
    for (auto got : {fileSHA256(ws.root, c.name), fileSHA256(*root, c.name)}) {
      if (!c.want.empty()) {
        ASSERT_TRUE(got) << got.error().text;
        EXPECT_EQ(got->sha256, c.want);
      } else {
        ASSERT_FALSE(got) << "digest " << got->sha256;
        EXPECT_EQ(got.error().sys, c.sys) << got.error().text;
        EXPECT_NE(got.error().text.find(c.name), std::string::npos) << got.error().text;
      }
    }
  }
}

TEST_F(Confined, DigestOfLargeFileReadInPieces) {
  std::string data(600 * 1024 + 7, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
  ws.file("big.bin", data);
  auto got = fileSHA256(ws.root, "big.bin");
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->sha256, reference_sha256(data));
  EXPECT_EQ(got->size, std::int64_t(data.size()));
}

// A named pipe must never block the digest, with or without a writer.
TEST_F(Confined, PipeRefusedWithoutBlocking) {
  const std::string got = test::in_child(
      [&] {
        std::string out;
        auto alone = fileSHA256(ws.root, "pipe");
        out += alone ? "digest" : alone.error().text;
        out += "\n";
        const int w = ::open(ws.at("pipe").c_str(), O_RDWR | O_CLOEXEC);  // a writer, no data
        auto written = fileSHA256(ws.root, "pipe");
        out += written ? "digest" : written.error().text;
        ::close(w);
        return out;
      },
      false, 5);
  EXPECT_EQ(got, "read pipe: not a regular file\nread pipe: not a regular file");
}

TEST_F(Confined, WorkspaceRoot) {
  ws.file("real/f.txt", "abc");
  ws.link("linked", "real");
  outside.file("plain");
  const std::string missing = base + "/missing";

  auto linked = fileSHA256(ws.at("linked"), "f.txt");  // a link at the path itself is followed
  ASSERT_TRUE(linked) << linked.error().text;
  EXPECT_EQ(linked->sha256, kAbc);

  auto gone = fileSHA256(missing, "f.txt");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text, "open " + missing + ": no such file or directory");
  auto file = root::open(outside.at("plain"));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().text, "open " + outside.at("plain") + ": not a directory");
}

// lstat leaves a link in the last element alone (whatever its target), but resolves the
// elements before it under the same rules as an open.
TEST_F(Confined, LstatLastElement) {
  struct lstat_case {
    const char* name;
    mode_t type;  // 0 for an error
  };
  const lstat_case cases[] = {
      {"abc.txt", S_IFREG}, {"abs_in", S_IFLNK},   {"up", S_IFLNK},
      {"ldir", S_IFLNK},    {"ldir/", S_IFDIR},    {"ldir/in.txt", S_IFREG},
      {"sub/..", S_IFDIR},  {"pipe", S_IFIFO},     {"c9_1", S_IFLNK},
      {"up/x", 0},          {"abs_dir/in.txt", 0}, {"../ws/abc.txt", 0},
      {"/abc.txt", 0},      {"c9_1/x", 0},         {"missing", 0},
  };
  auto root = root::open(ws.root);
  ASSERT_TRUE(root) << root.error().text;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = root->lstat(c.name);
    if (c.type == 0) {
      EXPECT_FALSE(st) << "mode " << std::oct << st->st_mode;
    } else {
      ASSERT_TRUE(st) << st.error().text;
      EXPECT_EQ(st->st_mode & S_IFMT, c.type);
    }
  }
}

TEST_F(Confined, UnreadableFileAsUnprivilegedUser) {
  ws.file("private.txt", "abc", 0600);
  ws.dir("nosearch");
  ws.file("nosearch/f.txt", "abc");
  ASSERT_EQ(::chmod(ws.at("nosearch").c_str(), 0600), 0);
  const std::string got = test::in_child(
      [&] {
        std::string out;
        for (const char* name : {"abc.txt", "private.txt", "nosearch/f.txt"}) {
          auto d = fileSHA256(ws.root, name);
          out += d ? d->sha256 : d.error().text;
          out += "\n";
        }
        return out;
      },
      true);
  EXPECT_EQ(got, std::string(kAbc) + "\nopen private.txt: permission denied\n" +
                     "open nosearch/f.txt: permission denied\n");
}

// A program may swap links while we resolve them. Whatever interleaving occurs, a name must
// never yield the content of a file outside the workspace.
TEST_F(Confined, LinkSwapsNeverLeadOutside) {
  ws.file("inside.txt", "inside");
  ws.file("sub/f.txt", "inside sub");
  outside.file("outside.txt", "outside");
  outside.file("f.txt", "outside sub");
  struct swapped {
    const char* name;      // what we digest
    const char* link;      // the link being swapped
    std::string good;      // target inside
    std::string bad;       // target leading outside
    std::string expected;  // the digest when the inside target is seen
  };
  const swapped links[] = {
      {"l", "l", "inside.txt", "../outside/outside.txt", reference_sha256("inside")},
      {"a", "a", "inside.txt", outside.at("outside.txt"), reference_sha256("inside")},
      {"d/f.txt", "d", "sub", "../outside", reference_sha256("inside sub")},
      {"e/f.txt", "e", "sub", outside.root, reference_sha256("inside sub")},
  };
  for (const auto& s : links) ws.link(s.link, s.good);

  // Stopped and joined on every way out, a failed assertion included.
  std::jthread swapper([&](std::stop_token stop) {
    for (unsigned i = 0; !stop.stop_requested(); ++i) {
      for (const auto& s : links) {
        const std::string tmp = ws.at(std::string(".swap_") + s.link);
        ::unlink(tmp.c_str());
        if (::symlink((i % 2 ? s.good : s.bad).c_str(), tmp.c_str()) == 0) {
          ::rename(tmp.c_str(), ws.at(s.link).c_str());
        }
      }
    }
  });
  const std::string leaked[] = {reference_sha256("outside"), reference_sha256("outside sub")};
  int inside = 0, refused = 0;
  for (int i = 0; i < 4000; ++i) {
    for (const auto& s : links) {
      auto got = fileSHA256(ws.root, s.name);
      if (!got) {
        ++refused;
        continue;
      }
      ASSERT_NE(got->sha256, leaked[0]) << s.name;
      ASSERT_NE(got->sha256, leaked[1]) << s.name;
      EXPECT_EQ(got->sha256, s.expected) << s.name;
      ++inside;
    }
  }
  swapper.request_stop();
  swapper.join();
  // Both outcomes must have occurred, or the swaps did not interleave with the digests.
  EXPECT_GT(inside, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace kivosh::workspace
