// The structured logger: one compact JSON object per line on stderr, written whole in one
// write(2) under the logger's own lock so that lines never interleave.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kivosh {

class logger {
 public:
  enum class level { info, warn, error };
  struct attr {
    std::string_view key;
    std::variant<std::string_view, const std::vector<std::string>*> value;
  };

  explicit logger(int fd = 2) : fd_(fd) {}

  // {"time":...,"level":...,"msg":...,<attrs in order>}\n
  void log(level lv, std::string_view msg, std::initializer_list<attr> attrs = {});
  void info(std::string_view msg, std::initializer_list<attr> attrs = {}) {
    log(level::info, msg, attrs);
  }
  void warn(std::string_view msg, std::initializer_list<attr> attrs = {}) {
    log(level::warn, msg, attrs);
  }
  void error(std::string_view msg, std::initializer_list<attr> attrs = {}) {
    log(level::error, msg, attrs);
  }

  // The line that log() writes, for tests; time given as seconds and nanoseconds.
  static std::string format(std::int64_t sec, long nsec, level lv, std::string_view msg,
                            std::initializer_list<attr> attrs);

 private:
  int fd_;
  std::mutex mu_;
};

}  // namespace kivosh
