#include "service/logger.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "json/encoder.hpp"
#include "text/time.hpp"

namespace kivosh {
namespace {

std::string_view level_name(logger::level lv) noexcept {
  switch (lv) {
    case logger::level::info:
      return "INFO";
    case logger::level::warn:
      return "WARN";
    case logger::level::error:
      return "ERROR";
  }
  return "INFO";
}

// Writes all of s, resuming after signals and short writes. Nothing is reported: there is no
// better place than standard error to report a failure to write to it.
void write_all(int fd, std::string_view s) noexcept {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(size_t(n));
  }
}

}  // namespace

std::string logger::format(std::int64_t sec, long nsec, level lv, std::string_view msg,
                           std::initializer_list<attr> attrs) {
  std::string line;
  line.reserve(64 + msg.size());
  line += "{\"time\":\"";
  line += text::format_local(sec, nsec);
  line += "\",\"level\":\"";
  line += level_name(lv);
  line += "\",\"msg\":";
  json::append_log_string(line, msg);
  for (const attr& a : attrs) {
    line += ',';
    json::append_log_string(line, a.key);
    line += ':';
    if (const auto* text = std::get_if<std::string_view>(&a.value)) {
      json::append_log_string(line, *text);
      continue;
    }
    const std::vector<std::string>* list = std::get<const std::vector<std::string>*>(a.value);
    line += '[';
    if (list != nullptr) {
      for (size_t i = 0; i < list->size(); ++i) {
        if (i != 0) line += ',';
        json::append_log_string(line, (*list)[i]);
      }
    }
    line += ']';
  }
  line += "}\n";
  return line;
}

void logger::log(level lv, std::string_view msg, std::initializer_list<attr> attrs) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::string line = format(now.tv_sec, now.tv_nsec, lv, msg, attrs);
  std::lock_guard<std::mutex> lock(mu_);
  write_all(fd_, line);
}

}  // namespace kivosh
