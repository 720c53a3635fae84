// `sovrek_collect upload`: sends tombstone files to a collector, gzip-compressed, retrying what
// the network or the service refuses for now.
#pragma once

#include <string>
#include <vector>

namespace collector {

struct UploadOptions {
  std::string url;  // http://HOST:PORT
  std::string token;
  std::vector<std::string> files;
  int max_attempts = 8;           // per file
  double max_backoff_seconds = 30;
  double timeout_seconds = 30;
};

// Prints one line per file ("FILE: stored as ID" / "FILE: duplicate of ID" / "FILE: ERROR").
// Returns 0 only when every file was stored.
int upload_files(const UploadOptions& options);

// gzip (RFC 1952) of data.
std::string gzip(const std::string& data);

}  // namespace collector
