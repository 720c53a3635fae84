// An upload's body as it comes off the connection. The HTTP library checks its size limit only
// against a Content-Length and inflates gzip itself without counting what came on the wire, so a
// chunked body (or one that runs to the end of the connection) would be bounded by nothing but
// what it inflates to. Here the bytes as sent count against one limit whatever the framing, a
// gzip body is inflated and stopped at a second limit, and the whole body has a deadline, so a
// client that trickles its bytes cannot hold its slot for longer than that.
#pragma once

#include <zlib.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace collector {

struct BodyLimits {
  size_t max_wire = 0;      // bytes as sent (after the transfer's chunking is undone)
  size_t max_inflated = 0;  // bytes a gzip body may inflate to
  std::chrono::steady_clock::time_point deadline;
};

class UploadBody {
 public:
  enum class State {
    kReading,         // nothing wrong so far
    kOverWire,        // more bytes sent than max_wire
    kOverInflated,    // the gzip stream inflates past max_inflated; inflating stopped there
    kPastDeadline,    // bytes still came after the deadline
    kBadGzip,         // not gzip (or zlib), bytes after its end, or it ends early
  };

  UploadBody(bool gzip, const BodyLimits& limits);
  ~UploadBody();
  UploadBody(const UploadBody&) = delete;
  UploadBody& operator=(const UploadBody&) = delete;

  // Takes the next bytes as sent; false once the body is refused (state() tells why), and then
  // for every later call.
  bool add(std::string_view sent);
  // After the last bytes: false when the gzip stream has not ended.
  bool finish();

  State state() const { return state_; }
  bool past_deadline() const { return std::chrono::steady_clock::now() > limits_.deadline; }
  // The text: the body itself, or what it inflated to.
  const std::string& text() const { return text_; }

 private:
  bool refuse(State why);
  bool inflate_some(std::string_view sent);

  const bool gzip_;
  const BodyLimits limits_;
  State state_ = State::kReading;
  size_t sent_ = 0;
  std::string text_;
  z_stream stream_{};
  bool stream_open_ = false;
  bool stream_ended_ = false;
};

}  // namespace collector
