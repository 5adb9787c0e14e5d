#include "workspace/digest.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "sys/error.hpp"

namespace kivosh::workspace {
namespace {

constexpr size_t kPiece = 256 * 1024;
constexpr std::string_view kEmpty =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Fetched once: OpenSSL 3 looks the algorithm up again on every initialisation otherwise,
// which shows when a listing digests thousands of small files.
const EVP_MD* sha256() {
  static const EVP_MD* md = [] {
    const EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return m != nullptr ? m : EVP_sha256();
  }();
  return md;
}

// One read buffer per thread, kept: a fresh 256 KiB allocation per file would be mapped and
// unmapped again for each of thousands of small files.
unsigned char* piece() {
  thread_local std::unique_ptr<unsigned char[]> buf;
  if (!buf) buf = std::make_unique_for_overwrite<unsigned char[]>(kPiece);
  return buf.get();
}

// Digests the first `size` bytes of fd, or fewer if it ends before; the bytes taken go to
// `taken`.
sys::result<std::string> hash(int fd, std::string_view name, std::uint64_t size,
                              std::uint64_t& taken) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), sha256(), nullptr) != 1) {
    return sys::fail(sys::error{"sha256: cannot start the digest", 0});
  }
  unsigned char* buf = piece();
  taken = 0;
  while (taken < size) {
    const ssize_t n =
        ::read(fd, buf, static_cast<size_t>(std::min<std::uint64_t>(kPiece, size - taken)));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys::fail(sys::os_error("read", name, errno));
    }
    if (EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n)) != 1) {
      return sys::fail(sys::error{"sha256: digest failed", 0});
    }
    taken += static_cast<std::uint64_t>(n);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) {
    return sys::fail(sys::error{"sha256: digest failed", 0});
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * len, '\0');
  for (unsigned int i = 0; i < len; ++i) {
    out[2 * i] = kHex[md[i] >> 4];
    out[2 * i + 1] = kHex[md[i] & 0xf];
  }
  return out;
}

}  // namespace

sys::result<file_digest> fileSHA256(const root& ws, std::string_view rel) {
  auto f = ws.open_read(rel);
  if (!f) return sys::fail(std::move(f.error()));
  return digest_file(f->get(), rel);
}

sys::result<file_digest> digest_file(int fd, std::string_view rel) {
  struct stat st;
  return digest_file(fd, rel, st);
}

sys::result<file_digest> digest_file(int fd, std::string_view rel, struct stat& st) {
  if (::fstat(fd, &st) != 0) return sys::fail(sys::os_error("fstat", rel, errno));
  if (S_ISDIR(st.st_mode)) return sys::fail(sys::os_error("read", rel, EISDIR));
  // Anything else that is not a regular file could be read forever (a device) or yield
  // whatever a writer sends (a pipe).
  if (!S_ISREG(st.st_mode)) {
    return sys::fail(sys::os_error("read", rel, "not a regular file", EINVAL));
  }
  // Nothing to read: the digest of no bytes, without starting one. (A file that grows
  // meanwhile is digested as it was when opened, as any other.)
  if (st.st_size == 0) return file_digest{std::string(kEmpty), 0};
  std::uint64_t taken = 0;
  auto hex = hash(fd, rel, static_cast<std::uint64_t>(st.st_size), taken);
  if (!hex) return sys::fail(std::move(hex.error()));
  return file_digest{std::move(*hex), static_cast<std::int64_t>(taken)};
}

sys::result<file_digest> fileSHA256(std::string_view workdir, std::string_view rel) {
  auto ws = root::open(workdir);
  if (!ws) return sys::fail(std::move(ws.error()));
  return fileSHA256(*ws, rel);
}

}  // namespace kivosh::workspace
