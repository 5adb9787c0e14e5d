// The script file a run's code is written to: in the temporary directory, created exclusively
// with mode 0600 under a fresh random name, and removed when the run ends.
#pragma once

#include <string>
#include <string_view>

#include "sys/error.hpp"

namespace kivosh {

class script_file {
 public:
  // "kivosh-exec-<random>" + ext in $TMPDIR (or /tmp), holding code in full. A name that
  // exists is never reused: another is drawn.
  static sys::result<script_file> create(std::string_view ext, std::string_view code);

  script_file(script_file&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  script_file& operator=(script_file&&) = delete;
  ~script_file();

  const std::string& path() const noexcept { return path_; }
  // Removes the file now rather than at destruction; a failure is ignored.
  void remove() noexcept;

 private:
  explicit script_file(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace kivosh
