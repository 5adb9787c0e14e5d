// The service's shared record: the configuration, the logger, the interpreters found at
// start-up, and the run lock. Built once before the server listens (see exec/languages.hpp);
// the endpoints receive the parts of it they use.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "service/config.hpp"
#include "service/logger.hpp"
#include "sys/task.hpp"

namespace kivosh {

// Canonical language name -> the interpreter's absolute path.
using interpreter_map = std::map<std::string, std::string, std::less<>>;

// The available language names, sorted byte-wise; a new list on every call, empty (never
// absent) when no interpreter was found.
std::vector<std::string> languages(const interpreter_map& langs);

// A lock that waiting tasks await without holding a thread: a channel with room for one
// token. lock() puts the token in, waiting while the room is taken; unlock() takes it out.
class run_lock {
 public:
  run_lock();
  sys::task<> lock();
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
  interpreter_map langs;
  std::unique_ptr<run_lock> mu;

  std::vector<std::string> languages() const { return kivosh::languages(langs); }
};

}  // namespace kivosh
