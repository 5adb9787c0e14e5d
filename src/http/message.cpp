/*
 * Joins the handler's request and response to the connection's body reader, client watch and reply
 * writer, mostly by forwarding calls through pointers that must be set before use. The one-shot
 * event is built on a timer whose cancellation wakes its waiters.
 */
#include "http/message.hpp"

#include "http/body_reader.hpp"
#include "http/client_watch.hpp"
#include "http/reply_writer.hpp"

namespace kivosh::http {

// With the furthest possible expiry, the timer in practice ends a wait only by being cancelled.
event::event(const asio::any_io_executor& ex) : t_(ex) {
  t_.expires_at(asio::steady_timer::time_point::max());
}

void event::fire() {
  if (fired_) return;
  fired_ = true;
  t_.cancel();
}

// A missing name and an empty value both give an empty view. With duplicates the first one added
// wins, as set_param appends without replacing.
std::string_view request::param(std::string_view name) const noexcept {
  for (const auto& [k, v] : params_)
    if (k == name) return v;
  return {};
}

void request::set_param(std::string_view name, std::string value) {
  params_.emplace_back(std::string(name), std::move(value));
}

task<sys::result<size_t>> request::read_body(std::span<char> buf) {
  co_return co_await body_->read(buf);
}

// Until the body is done this returns the event without starting a watch, so a handler that asked
// early must call again after reading it.
event& request::client_gone() {
  return watch_->gone(body_->done());
}

fields& response::header() noexcept {
  return w_->header();
}
void response::write_header(int status) {
  w_->write_header(status);
}
int response::status() const noexcept {
  return w_->status();
}
task<bool> response::write(std::string_view data) {
  co_return co_await w_->write(data);
}
task<bool> response::flush() {
  co_return co_await w_->flush();
}
task<bool> response::send_file(int fd, std::uint64_t count) {
  co_return co_await w_->send_file(fd, count);
}
task<bool> response::write_last(std::string_view data) {
  co_return co_await w_->write_last(data);
}
bool response::failed() const noexcept {
  return w_->failed();
}
bool response::retract() {
  return w_->retract();
}
void response::abort() noexcept {
  w_->abort();
}
void response::limit_stalls(std::chrono::steady_clock::duration limit) {
  w_->limit_stalls(limit);
}

}  // namespace kivosh::http
