// Framing and writing a reply: the status line and headers, then the body with a
// Content-Length, in chunks, or (HTTP/1.0 without a length) up to the end of the connection;
// files with sendfile(2). Writes go out at once while the socket takes them.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "http/body_reader.hpp"
#include "http/client_watch.hpp"
#include "http/message.hpp"

namespace kivosh::http {

// The reason phrase of a status ("Not Found").
std::string_view reason(int status);
void append_status_line(std::string& out, int status, unsigned version);
void append_header(std::string& out, std::string_view name, std::string_view value);

class reply_writer {
 public:
  // The body's state decides the framing of the end (an unread body may end the connection);
  // a failed write tells the watch that the client has gone.
  reply_writer(asio::ip::tcp::socket& sock, body_reader& body, client_watch& watch);

  // A new exchange. keep_alive: what the request asked for; the reply may still end the
  // connection. owner is kept alive while a stall is timed.
  void start(unsigned version, bool head_only, bool keep_alive, std::weak_ptr<void> owner);

  fields& header() noexcept { return header_; }
  void write_header(int status);
  int status() const noexcept { return status_; }

  task<bool> write(std::string_view data);
  task<bool> flush();
  task<bool> send_file(int fd, std::uint64_t count);
  task<bool> write_last(std::string_view data);
  // Completes the reply: sends what is held back (with its Content-Length), or the
  // terminating chunk.
  task<> finish();
  void limit_stalls(std::chrono::steady_clock::duration limit);

  // Drops what is held back, status and headers included, while nothing has been sent: the
  // handler may then reply otherwise. False once the reply is committed.
  bool retract();
  // Ends the reply where it stands: nothing more is sent, no terminating chunk either, and the
  // connection closes. A client reading a chunked or measured body sees it cut short.
  void abort() noexcept;

  bool failed() const noexcept { return failed_; }
  bool committed() const noexcept { return committed_; }
  // Whether the connection may carry another request after this reply.
  bool keep_alive() const noexcept { return keep_alive_; }
  void close_after() noexcept { keep_alive_ = false; }

 private:
  std::string commit(bool final);
  task<bool> send(std::string_view head, std::string_view body);
  task<bool> send_last(std::string_view head, std::string_view data);
  task<bool> write_all(std::span<asio::const_buffer> bufs);
  task<bool> wait_writable();
  void arm_stall_timer();
  void mark_failed();

  asio::ip::tcp::socket& sock_;
  body_reader& body_;
  client_watch& watch_;
  std::weak_ptr<void> owner_;

  unsigned version_ = 11;
  bool head_only_ = false;
  bool keep_alive_ = true;
  fields header_;
  int status_ = 0;

  bool committed_ = false;
  bool chunked_ = false;
  bool failed_ = false;
  bool ended_ = false;  // the terminating chunk has been sent
  std::optional<std::uint64_t> declared_;
  std::uint64_t sent_ = 0;  // body bytes sent (or counted for HEAD)
  std::string pending_;     // body held back before commit

  std::optional<std::chrono::steady_clock::duration> stall_limit_;
  asio::steady_timer stall_timer_;
  bool write_waiting_ = false;
  bool stalled_ = false;
};

}  // namespace kivosh::http
