// One program run: script file, child process group, streamed output, kill at the deadline or
// on client loss, and the files the run created or changed.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "exec/sse_writer.hpp"
#include "http/message.hpp"
#include "service/config.hpp"
#include "sys/error.hpp"

namespace kivosh {

struct Artefact {
  std::string Path;
  std::int64_t Size = 0;
  std::string SHA256;
};

struct execResult {
  int ExitCode = 0;
  std::int64_t DurationMs = 0;
  bool TimedOut = false;
  bool Truncated = false;
  std::vector<Artefact> Artefacts;

  std::string json() const;
};

// The child's environment: the service's own less "KIVOSH_EXEC_*", then HOME and
// PYTHONUNBUFFERED; of repeated names only the last occurrence stays, in its place.
std::vector<std::string> child_environment(char** environ_, std::string_view home);

// Who a program runs as, and within which limits: the service's own user and limits when
// neither is given.
struct run_identity {
  const run_user* user = nullptr;
  std::span<const run_limit> limits;
};

// Runs code with the interpreter in the workspace; output goes to w as it comes, and the
// result event ends it. gone fires when the client leaves. Non-zero exits, signals and
// time-outs are results, not errors; an error is returned for the caller to report. The
// script file and the child's descriptors are gone before the result is written.
http::task<sys::status> run(std::string_view workdir, http::event& gone, sseWriter& w,
                            std::string_view interpreter, std::string_view ext,
                            std::chrono::nanoseconds timeout, std::string_view code,
                            const run_identity& as);

}  // namespace kivosh
