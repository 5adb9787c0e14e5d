// What a run reports at its end: the payload of the "result" event.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
};

}  // namespace kivosh
