// One client connection: reads requests, runs the handler, frames its reply.
#pragma once

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "http/message.hpp"
#include "http/request_parser.hpp"

namespace kivosh::http {

struct connection_limits {
  std::chrono::steady_clock::duration header_timeout;
  size_t max_header_bytes;
};

class connection : public std::enable_shared_from_this<connection> {
 public:
  connection(asio::ip::tcp::socket sock, const handler& h, const connection_limits& lim);
  // Serves requests until the client leaves or the connection must close.
  task<> run();
  asio::any_io_executor executor() { return sock_.get_executor(); }

 private:
  friend class request;
  friend class response;

  enum class read_result { ok, closed, timed_out, too_large, bad, bad_version, not_implemented };

  task<read_result> read_header();
  bool crlf_header();
  task<> serve_one();
  task<> reply_error(int status);
  task<> close_gracefully();

  // Body access for request::read_body.
  task<sys::result<size_t>> read_body(std::span<char> buf);
  task<bool> send_continue();
  event& client_gone();
  task<> watch_client(std::shared_ptr<connection> self);
  void stop_watching();

  // Reply framing for response.
  task<bool> write(std::string_view data);
  task<bool> flush();
  task<bool> send_file(int fd, std::uint64_t count);
  task<bool> write_last(std::string_view data);
  task<bool> write_last_committed(std::string_view head, std::string_view data);
  task<> finish();
  void commit(bool final, std::string& head);
  task<bool> send(std::string_view head, std::string_view body, bool unused);
  task<bool> write_all(std::span<asio::const_buffer> bufs);
  void mark_failed();

  asio::ip::tcp::socket sock_;
  const handler& handler_;
  connection_limits lim_;
  boost::beast::flat_buffer buf_;
  std::optional<request_parser> parser_;
  asio::steady_timer header_timer_;
  bool timed_out_ = false;

  // Per request.
  request req_;
  response res_;
  std::optional<event> gone_;
  asio::cancellation_signal watch_cancel_;
  bool watching_ = false;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  bool head_ = false;
  bool keep_alive_ = true;

  // Reply state.
  bool committed_ = false;
  bool chunked_ = false;
  bool failed_ = false;
  bool ended_ = false;  // the terminating chunk has been sent
  std::optional<std::uint64_t> declared_;
  std::uint64_t sent_ = 0;  // body bytes sent (or eaten for HEAD)
  std::string pending_;     // body held back before commit
};

}  // namespace kivosh::http
