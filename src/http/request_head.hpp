// A request's head: finding where its header block ends, and reading the request line and
// header fields out of it. Pure functions of the bytes received, so that the connection, the
// unit tests and the fuzz targets share them.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "http/fields.hpp"

namespace kivosh::http {

// Finds the end of a header block in the bytes received so far. Lines may end in CR LF or in
// a bare LF; the block ends with its first empty line. Resumable: each call looks only at the
// bytes that arrived since the last one, so a block sent in many small pieces costs linear
// time. Blank lines before the request line are the caller's to skip.
//
// A request that cannot be one is refused as soon as that shows, not only once its block is
// complete: the request line is checked byte by byte as it arrives, and every header line when
// it ends (a token name and a colon, or the continuation of the line before). parse_head is
// still the judge of a complete block.
class head_scanner {
 public:
  enum class state { more, done, too_large, bad };

  explicit head_scanner(size_t limit) noexcept : limit_(limit) {}

  // received: every byte since the start of the block (later calls see the same bytes and
  // more). A block longer than the limit is too large, whether or not its end has arrived.
  state scan(std::string_view received) noexcept;

  // Once done: the block's length in bytes, its final empty line included.
  size_t length() const noexcept { return end_; }
  // Whether a line of the block ended in a bare LF.
  bool bare_lf() const noexcept { return bare_lf_; }

 private:
  // The request line so far: whether its bytes can still begin a valid one.
  bool request_line_ok(std::string_view received) noexcept;
  static bool header_line_ok(std::string_view line) noexcept;

  size_t limit_;
  size_t pos_ = 0;         // bytes looked at
  size_t line_start_ = 0;  // where the line being read began
  size_t end_ = 0;
  bool bare_lf_ = false;
  // The request line's check: how far it got, and in which part.
  size_t checked_ = 0;
  int part_ = 0;  // method, target, version text, major, dot, minor, line end
  size_t part_len_ = 0;
};

enum class body_framing { none, length, chunked };

// What the request line and the header fields say, checked.
struct request_head {
  std::string method;
  std::string target;
  unsigned version = 11;  // 10 or 11
  fields headers;
  bool keep_alive = true;
  body_framing body = body_framing::none;
  std::uint64_t length = 0;  // of a body_framing::length body

  // The target split: the path as sent (escapes kept; "*" for the asterisk form), the path
  // decoded, the raw query after the first "?" and whether there was one.
  std::string path;
  std::string decoded_path;
  std::string query;
  bool has_query = false;
};

// Why a request is refused on its head alone, as the status of the reply that says so.
enum class refusal : int {
  bad_request = 400,       // malformed, a version other than HTTP/1.0 and HTTP/1.1, a bad
                           // Host, a body whose length cannot be told
  header_too_large = 431,  // the header block over its bound
  not_implemented = 501,   // a transfer coding other than chunked alone
};

// Parses a complete header block (as found by head_scanner; bare_lf as it reported): fills out,
// or tells why the request is refused (never header_too_large: the scanner tells that).
std::expected<void, refusal> parse_head(std::string_view block, bool bare_lf, request_head& out);

}  // namespace kivosh::http
