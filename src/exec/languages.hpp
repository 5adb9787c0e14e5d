// The languages the service can run: the fixed table of names, and the discovery of their
// interpreters on PATH at start-up.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "service/config.hpp"
#include "service/logger.hpp"
#include "service/server.hpp"

namespace kivosh {

struct language {
  std::string_view name;  // canonical name
  std::string_view bin;   // interpreter program, searched on PATH
  std::string_view ext;   // script suffix, dot included
};

// Request name (lower case) -> entry; aliases carry their canonical entry.
const std::map<std::string, language, std::less<>>& knownLanguages();

// A runnable language: its table entry and the interpreter found for it.
struct runnable {
  const language* lang;
  const std::string* interpreter;
};
// The language a request names (any case, aliases included), if its interpreter was found.
std::optional<runnable> find_runnable(const interpreter_map& found, std::string_view name);

// PATH search for a bare program name: the resolved absolute path, or empty when not found.
std::string look_path(std::string_view name);

// The service's record, with the interpreters of the table found on PATH; cannot fail.
std::unique_ptr<server> newServer(const config& cfg, logger& log);

}  // namespace kivosh
