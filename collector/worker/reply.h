// What the worker needs of a batch reply line, read by nlohmann's event parser without building
// the document: the status, the error, how many crashes, the first crash's signature and whether
// every symbol source answered. The line itself is stored as it came.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace collector {

struct ReplyFacts {
  bool valid = false;  // well-formed JSON with an integer status
  int status = -1;
  std::string error;
  size_t crashes = 0;
  std::optional<std::string> signature;  // the first crash's, without the hash word
  bool sources_complete = true;
};

ReplyFacts read_reply(const std::string& line);

}  // namespace collector
