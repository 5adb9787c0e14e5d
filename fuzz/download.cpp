// The download path: its validation, the confined look-up beneath the workspace, and the
// quoted base name of Content-Disposition.
//
// Input: the path value as the download handler receives it (already percent-decoded).
//
// The fixture, made once: a small workspace with files, directories, a named pipe and links
// of every kind (relative inside, relative leading out, absolute, to the workspace's parent,
// loops, a chain longer than the limit), next to a file outside it.
//
// Checked:
//   - the quoted form of any text is a valid HTTP quoted-string without control characters,
//     and reading its escapes back gives the text exactly;
//   - whatever the name, a successful look-up or open beneath the workspace root ends on
//     something inside the workspace, never the file outside;
//   - GET /files/{value} through the real service: 400 exactly when the value is not a valid
//     relative path; otherwise 404, or 200 with the content of a file inside, its length, and
//     the quoted base name in Content-Disposition.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "front/handler.hpp"
#include "loopback.hpp"
#include "service/server.hpp"
#include "text/unicode.hpp"
#include "workspace/root.hpp"

namespace {

namespace fs = std::filesystem;

std::string workdir;
const std::string kOutside = "TOP-SECRET: outside the workspace\n";
std::set<std::pair<dev_t, ino_t>> inside;  // every object in the workspace, links included
std::pair<dev_t, ino_t> outside_file;
std::set<std::string> inside_contents;
std::optional<kivosh::workspace::root> ws_root;
kivosh::http::handler* service_handler;

void check(bool ok, std::string_view what, std::string_view detail) {
  if (!ok) fuzz::fail(what, detail);
}

size_t utf8_len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n = c >= 0xF8 ? 0 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  char32_t cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (b(i + k) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_len(s, i);
    if (!n) return false;
    i += n;
  }
  return true;
}

// The validation rules of the download path, written out.
bool model_valid(std::string_view p) {
  if (p.empty() || p.find('\\') != std::string_view::npos || !valid_utf8(p)) return false;
  if (p == ".") return true;
  size_t i = 0;
  for (;;) {
    size_t j = p.find('/', i);
    std::string_view el = p.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (el.empty() || el == "." || el == "..") return false;
    if (j == std::string_view::npos) return true;
    i = j + 1;
  }
}

// Checks the quoted form and reads it back: \" \\ \a \b \f \n \r \t \v, \xhh (one byte),
// \uhhhh and \Uhhhhhhhh (one character, in UTF-8), all hex digits lower-case.
std::string unquote_checked(std::string_view in, std::string_view q) {
  check(q.size() >= 2 && q.front() == '"' && q.back() == '"', "quoted form not in quotes", q);
  std::string_view b = q.substr(1, q.size() - 2);
  std::string out;
  auto hex = [&](std::string_view h) {
    unsigned long v = 0;
    for (char c : h) {
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
      check(d >= 0, "escape without lower-case hex digits", q);
      v = v << 4 | unsigned(d);
    }
    return v;
  };
  for (size_t i = 0; i < b.size();) {
    unsigned char c = static_cast<unsigned char>(b[i]);
    check(c >= 0x20 && c != 0x7f, "control character inside the quoted form", q);
    check(c != '"', "unescaped quote inside the quoted form", q);
    if (c != '\\') {
      size_t n = utf8_len(b, i);
      check(n > 0, "raw bytes that are not UTF-8 in the quoted form", q);
      out.append(b.substr(i, n));
      i += n;
      continue;
    }
    check(i + 1 < b.size(), "dangling backslash", q);
    char e = b[i + 1];
    static constexpr std::string_view simple = "\"\\abfnrtv";
    static constexpr std::string_view value = "\"\\\a\b\f\n\r\t\v";
    if (size_t k = simple.find(e); k != std::string_view::npos) {
      out += value[k];
      i += 2;
    } else if (e == 'x') {
      check(i + 4 <= b.size(), "short \\x escape", q);
      out += char(hex(b.substr(i + 2, 2)));
      i += 4;
    } else if (e == 'u' || e == 'U') {
      size_t n = e == 'u' ? 4 : 8;
      check(i + 2 + n <= b.size(), "short \\u escape", q);
      unsigned long cp = hex(b.substr(i + 2, n));
      check(cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF), "escape of no character", q);
      check((e == 'u') == (cp <= 0xFFFF), "\\u and \\U used the wrong way round", q);
      kivosh::text::append_utf8(out, char32_t(cp));
      i += 2 + n;
    } else {
      check(false, "unknown escape", q);
    }
  }
  (void)in;
  return out;
}

void check_quote(std::string_view s) {
  std::string q = kivosh::text::quote(s);
  check(unquote_checked(s, q) == s, "the quoted form does not read back to the text", q);
}

void check_inside(const struct stat& st, std::string_view name, std::string_view op) {
  auto id = std::pair{st.st_dev, st.st_ino};
  check(id != outside_file, std::string(op) + " reached the file outside the workspace", name);
  check(inside.count(id) == 1, std::string(op) + " reached something outside the workspace", name);
}

std::string pct(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void make_fixture() {
  const std::string& root = fuzz::scratch_dir();
  workdir = root + "/ws";
  const std::string& w = workdir;
  fs::create_directories(w + "/dir/sub");
  fs::create_directories(w + "/.../x");
  fs::create_directories(w + "/deep/a/b/c");
  fuzz::write_file(root + "/secret.txt", kOutside);
  for (std::string name :
       {"a.txt", "empty", "dir/b.txt", "dir/sub/c.txt", ".../x/y", "deep/a/b/c/d.txt", "q\"uote",
        "new\nline", "tab\tx", "del\x7fx", "caf\xC3\xA9", "nbsp\xC2\xA0x", "emoji\xF0\x9F\x98\x80",
        "zwsp\xE2\x80\x8Bx", "bell\x07", "sp ace", "colon:x", "pct%41"}) {
    fuzz::write_file(w + "/" + name, name == "empty" ? "" : "inside:" + name + "\n");
  }
  struct {
    const char *target, *link;
  } links[] = {
      {"a.txt", "link"},
      {"dir", "dirlink"},
      {"../a.txt", "dir/up"},
      {"../../secret.txt", "dir/out"},
      {"../secret.txt", "out"},
      {"..", "parent"},
      {"../..", "dir/sub/top"},
      {"../../..", "dir/sub/esc"},
      {"/etc/passwd", "abs"},
      {"loop", "loop"},
      {"", "dangling-none"},
      {"missing", "dangling"},
      {"dir/sub/", "subslash"},
      {"./dir/./sub/../sub", "dotty"},
      {"c2", "c1"},
      {"c3", "c2"},
      {"c4", "c3"},
      {"c5", "c4"},
      {"c6", "c5"},
      {"c7", "c6"},
      {"c8", "c7"},
      {"c9", "c8"},
      {"dir", "c9"},
  };
  for (const auto& l : links) {
    if (*l.target) (void)::symlink(l.target, (w + "/" + l.link).c_str());
  }
  (void)::symlink((w + "/a.txt").c_str(), (w + "/absin").c_str());
  ::mkfifo((w + "/fifo").c_str(), 0644);

  struct stat st;
  if (::lstat((root + "/secret.txt").c_str(), &st) != 0) fuzz::fail("fixture: no outside file");
  outside_file = {st.st_dev, st.st_ino};
  if (::lstat(w.c_str(), &st) != 0) fuzz::fail("fixture: no workspace");
  inside.insert({st.st_dev, st.st_ino});
  for (const auto& e : fs::recursive_directory_iterator(w)) {
    if (::lstat(e.path().c_str(), &st) != 0) fuzz::fail("fixture: lstat failed");
    inside.insert({st.st_dev, st.st_ino});
    if (S_ISREG(st.st_mode)) {
      std::string content;
      FILE* f = std::fopen(e.path().c_str(), "rb");
      char buf[256];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) content.append(buf, n);
      std::fclose(f);
      inside_contents.insert(content);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::init_openssl_before_pool();
  make_fixture();
  auto r = kivosh::workspace::root::open(workdir);
  if (!r) fuzz::fail("cannot open the workspace root", r.error().text);
  ws_root.emplace(std::move(*r));

  static kivosh::logger log(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  kivosh::config cfg;
  cfg.workdir = workdir;
  cfg.maxTimeout = 5'000'000'000;
  cfg.maxOutput = 1 << 20;
  static std::unique_ptr<kivosh::server> srv(
      new kivosh::server{cfg, log, {}, std::make_unique<kivosh::run_lock>()});
  service_handler = new kivosh::http::handler(kivosh::handler(*srv));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);

  // The quoted form, of the whole value and of its base name.
  check_quote(value);
  std::string_view base = value;
  if (size_t slash = base.rfind('/'); slash != std::string_view::npos)
    base.remove_prefix(slash + 1);
  check_quote(base);

  // The confined look-up, whatever the name.
  auto st = ws_root->lstat(value);
  if (st) check_inside(*st, value, "lstat");
  bool served_file = false;
  if (auto f = ws_root->open_read(value)) {
    struct stat fst;
    check(::fstat(f->get(), &fst) == 0, "fstat of an opened file failed", value);
    check_inside(fst, value, "open_read");
    served_file = st && S_ISREG(st->st_mode) && S_ISREG(fst.st_mode) && value != ".";
  }

  // The endpoint, through the real service.
  std::string req =
      "GET /files/" + pct(value) + " HTTP/1.1\r\nHost: fuzz\r\nConnection: close\r\n\r\n";
  kivosh::http::connection_limits lim{std::chrono::seconds(10), 1 << 20};
  auto ex = fuzz::serve_bytes(*service_handler, {req}, lim);
  auto replies = fuzz::parse_replies(ex.out, {});
  check(replies.size() == 1, "not exactly one reply", ex.out);
  const fuzz::reply& r = replies[0];
  if (!model_valid(value)) {
    check(r.status == 400 && r.body == "{\"error\":\"invalid path\"}\n",
          "an invalid path was not refused with 400", ex.out);
    return 0;
  }
  if (r.status == 404) {
    check(r.body == "{\"error\":\"not found\"}\n", "404 with another body", ex.out);
    check(!served_file, "a regular file inside the workspace was not served", ex.out);
    return 0;
  }
  check(r.status == 200, "a valid path got neither 200 nor 404", ex.out);
  check(served_file, "served something that is not a regular file reached inside", ex.out);
  check(r.body != kOutside && inside_contents.count(r.body) == 1,
        "the body is not the content of a file inside the workspace", ex.out);
  const auto cd = r.headers.get("Content-Disposition");
  check(cd && *cd == "attachment; filename=" + kivosh::text::quote(base),
        "Content-Disposition is not the quoted base name", ex.out);
  const auto cl = r.headers.get("Content-Length");
  check(cl && *cl == std::to_string(r.body.size()), "Content-Length differs from the body", ex.out);
  return 0;
}
