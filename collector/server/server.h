// `sovrek_collect serve`: the upload and read service over HTTP.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace collector {

struct ServeOptions {
  std::string db_url;
  std::string host = "127.0.0.1";
  int port = 0;                             // 0: any free port (printed at start)
  size_t max_body = size_t{4} << 20;        // bytes on the wire
  size_t max_inflated = size_t{16} << 20;   // bytes a gzip body may inflate to
  double rate = 200;                        // uploads per second per token (0: no limit)
  double burst = 1000;                      // uploads a token may send at once
  double auth_rate = 1;                     // unknown tokens or sessions per second per client
  double auth_burst = 30;                   // and at once
  int64_t max_queue = 100000;               // queued jobs above which uploads get 503
  int threads = 96;                         // request threads (each keeps one connection open)
  int bodies = 64;                          // upload bodies held at once (each up to max_inflated)
  double body_seconds = 60;                 // the most time one upload body may take to arrive
  int db_connections = 32;
};

// Runs until SIGINT or SIGTERM. Prints "listening on HOST:PORT" once it accepts connections.
// Returns the exit status.
int serve(const ServeOptions& options);

}  // namespace collector
