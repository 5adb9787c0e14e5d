// Decoding of a chunked request body as its bytes arrive. Chunk data is opaque: it is never
// scanned for line ends. The framing lines (chunk sizes, the line end after each chunk's data,
// trailers) end in CR LF or in a bare LF, as header lines may.
#pragma once

#include <cstdint>
#include <string_view>

namespace kivosh::http {

class chunked_decoder {
 public:
  enum class status {
    more,       // everything given was used; more input is needed
    data,       // body bytes are ready
    done,       // the body has ended (trailers included)
    bad,        // malformed framing
    too_large,  // a chunk-size line, or the trailers, longer than the line limit
  };

  // line_limit bounds a chunk-size line and the trailer block as a whole: these are the only
  // bytes the decoder needs to see whole, and so the only ones a connection has to buffer.
  explicit chunked_decoder(size_t line_limit) noexcept : limit_(line_limit) {}

  // Decodes from in, the input not used so far: sets used to the bytes it took (whatever the
  // status; the caller drops them) and, with status::data, data to between 1 and max_data
  // (> 0) body bytes, a view into in. A framing line is taken only once it is whole: with
  // status::more the bytes not used are to be offered again, with whatever follows them.
  status next(std::string_view in, size_t max_data, size_t& used, std::string_view& data) noexcept;

  bool done() const noexcept { return st_ == state::done; }

 private:
  enum class state { size_line, data, data_end, trailers, done, failed };

  status line(std::string_view in, size_t& used, std::string_view& line) noexcept;
  status size_line(std::string_view l) noexcept;

  size_t limit_;
  state st_ = state::size_line;
  std::uint64_t left_ = 0;    // data bytes of the current chunk still to come
  size_t scanned_ = 0;        // bytes of the current line already looked at
  size_t trailer_bytes_ = 0;  // of the trailer lines taken so far
};

}  // namespace kivosh::http
