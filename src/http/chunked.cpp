#include "http/chunked.hpp"

#include <algorithm>
#include <cstring>

#include "http/uri.hpp"

namespace kivosh::http {

// One whole framing line, without its line end. While it has not arrived: more, and the bytes
// looked at are remembered, so that a long line sent in small pieces is scanned once.
chunked_decoder::status chunked_decoder::line(std::string_view in, size_t& used,
                                              std::string_view& l) noexcept {
  const void* hit = scanned_ < in.size()
                        ? std::memchr(in.data() + scanned_, '\n', in.size() - scanned_)
                        : nullptr;
  if (!hit) {
    scanned_ = in.size();
    const size_t so_far = st_ == state::trailers ? trailer_bytes_ + in.size() : in.size();
    return so_far > limit_ ? status::too_large : status::more;
  }
  const size_t nl = size_t(static_cast<const char*>(hit) - in.data());
  scanned_ = 0;
  used = nl + 1;
  l = in.substr(0, nl);
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  if (st_ == state::trailers) {
    trailer_bytes_ += used;
    if (trailer_bytes_ > limit_) return status::too_large;
  } else if (used > limit_) {
    return status::too_large;
  }
  return status::data;  // "a line is here"
}

// chunk-size [ BWS ";" extensions ]: the size in hexadecimal, at most 64 bits of it.
chunked_decoder::status chunked_decoder::size_line(std::string_view l) noexcept {
  std::uint64_t size = 0;
  size_t i = 0;
  for (; i < l.size(); ++i) {
    const int d = hex_digit(l[i]);
    if (d < 0) break;
    if (size >> 60) return status::bad;  // would overflow
    size = size << 4 | unsigned(d);
  }
  if (i == 0) return status::bad;
  while (i < l.size() && (l[i] == ' ' || l[i] == '\t')) ++i;
  if (i < l.size()) {
    if (l[i] != ';') return status::bad;
    // Extensions are ignored, but no control character may hide in them.
    for (; i < l.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(l[i]);
      if ((c < 0x20 && c != '\t') || c == 0x7f) return status::bad;
    }
  }
  left_ = size;
  st_ = size == 0 ? state::trailers : state::data;
  return status::more;
}

chunked_decoder::status chunked_decoder::next(std::string_view in, size_t max_data, size_t& used,
                                              std::string_view& data) noexcept {
  used = 0;
  data = {};
  for (;;) {
    const std::string_view rest = in.substr(used);
    switch (st_) {
      case state::done:
        return status::done;
      case state::failed:
        return status::bad;
      case state::data: {
        if (rest.empty()) return status::more;
        const size_t n = size_t(std::min<std::uint64_t>({left_, rest.size(), max_data}));
        data = rest.substr(0, n);
        used += n;
        left_ -= n;
        if (left_ == 0) st_ = state::data_end;
        return status::data;
      }
      case state::data_end: {
        // The line end after a chunk's data, with nothing before it: judged from its first
        // bytes, so that junk here is refused at once rather than buffered as a line.
        if (rest.empty()) return status::more;
        size_t n = 0;
        if (rest[0] == '\n') {
          n = 1;
        } else if (rest[0] == '\r' && rest.size() == 1) {
          return status::more;
        } else if (rest[0] == '\r' && rest[1] == '\n') {
          n = 2;
        } else {
          st_ = state::failed;
          return status::bad;
        }
        used += n;
        st_ = state::size_line;
        break;
      }
      case state::size_line:
      case state::trailers: {
        size_t n = 0;
        std::string_view l;
        const status s = line(rest, n, l);
        if (s == status::more) return status::more;
        if (s != status::data) {
          st_ = state::failed;
          return s;
        }
        used += n;
        if (st_ == state::trailers) {
          if (l.empty()) {
            st_ = state::done;
            return status::done;
          }
        } else if (size_line(l) == status::bad) {
          st_ = state::failed;
          return status::bad;
        }
        break;
      }
    }
  }
}

}  // namespace kivosh::http
