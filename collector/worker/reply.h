// What the worker needs of a batch reply line: the status, the error, how many crashes, the first
// crash's signature and whether every symbol source answered. The line itself is stored as it
// came. Read by simdjson, which checks a whole reply (UTF-8 included) several times faster than
// nlohmann's event parser did: with eight workers this parse was a third of a worker's CPU.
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
