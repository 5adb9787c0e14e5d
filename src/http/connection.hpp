// One client connection, as the protocol runs: read a request's head, hand the request to the
// handler, complete its reply, drop what is left of its body, and again, until the client
// leaves or the connection must close.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>

#include "http/body_reader.hpp"
#include "http/client_watch.hpp"
#include "http/input_buffer.hpp"
#include "http/message.hpp"
#include "http/reply_writer.hpp"

namespace kivosh::http {

struct connection_limits {
  std::chrono::steady_clock::duration header_timeout;
  // The header block may be this long, plus a little slack for the request line. Chunk-size
  // lines and trailers are held to the same bound.
  size_t max_header_bytes;
};

class connection : public std::enable_shared_from_this<connection> {
 public:
  connection(asio::ip::tcp::socket sock, const handler& h, const connection_limits& lim);
  // Serves requests until the client leaves or the connection must close.
  task<> run();
  asio::any_io_executor executor() { return sock_.get_executor(); }

 private:
  enum class head_result { ok, closed, timed_out, refused };
  struct head_read {
    head_result result;
    refusal why = refusal::bad_request;  // of a refused head
  };

  task<head_read> read_head();
  task<bool> receive();
  task<> serve_one();
  task<> reply_error(refusal why);
  task<> close_gracefully();
  void end_exchange();

  asio::ip::tcp::socket sock_;
  // Owned by serve(), which destroys its event loops, and with them every connection, before
  // the handler goes.
  const handler& handler_;
  connection_limits lim_;
  input_buffer in_;
  asio::steady_timer timer_;  // the header clock; the bound on the last drain
  bool timed_out_ = false;
  bool idle_ = false;

  body_reader body_;
  client_watch watch_;
  reply_writer reply_;
  request req_;
  response res_;
};

}  // namespace kivosh::http
