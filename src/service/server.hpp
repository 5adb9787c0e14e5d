// The service's one record: configuration, logger, interpreters found at start-up, run lock.
// Its operations live with their subsystems (front/, exec/, workspace/).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"
#include "service/config.hpp"
#include "service/logger.hpp"

namespace kivosh {

struct language {
  std::string_view name;  // canonical name
  std::string_view bin;   // interpreter program, searched on PATH
  std::string_view ext;   // script suffix, dot included
};

// Request name (lower case) -> entry; aliases carry their canonical entry.
const std::map<std::string, language, std::less<>>& knownLanguages();

// PATH search for a bare program name: the resolved absolute path, or empty when not found.
std::string lookPath(std::string_view name);

// A lock that waiting tasks await without holding a thread: a channel with room for one
// token. lock() puts the token in, waiting while the room is taken; unlock() takes it out.
class run_lock {
 public:
  run_lock();
  http::task<> lock();
  void unlock();

 private:
  // Only the home of the channel's service, never run: completions are posted to each
  // waiter's own executor, so the lock needs no threads of its own.
  boost::asio::io_context home_;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

struct server {
  config cfg;
  logger& log;
  std::map<std::string, std::string, std::less<>> langs;  // canonical name -> interpreter path
  std::unique_ptr<run_lock> mu;

  std::vector<std::string> languages() const;

  // Defined with their subsystems.
  http::handler handler();                                       // front/
  http::task<> handleExec(http::request& r, http::response& w);  // exec/
  http::task<> handleList(http::request& r, http::response& w);  // workspace/
  http::task<> handleGet(http::request& r, http::response& w);   // workspace/
};

// Discovers the interpreters on PATH; cannot fail.
std::unique_ptr<server> newServer(const config& cfg, logger& log);

}  // namespace kivosh
