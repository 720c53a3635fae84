// An upload body as it comes off the connection: the limits on the bytes as sent and inflated,
// however the bytes are cut into pieces, the gzip stream's end, and the deadline.
#include "server/upload_body.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "client/upload.h"

namespace collector {
namespace {

using State = UploadBody::State;
using Clock = std::chrono::steady_clock;

BodyLimits limits(size_t max_wire, size_t max_inflated) {
  return BodyLimits{max_wire, max_inflated, Clock::now() + std::chrono::hours(1)};
}

// Feeds data in pieces of `piece` bytes, then finishes; the state at the end.
State feed(UploadBody& body, const std::string& data, size_t piece) {
  for (size_t at = 0; at < data.size(); at += piece) {
    if (!body.add(std::string_view(data).substr(at, piece))) return body.state();
  }
  body.finish();
  return body.state();
}

TEST(UploadBody, GzipInflatesTheSameInAnyPieces) {
  // Zeros inflate from few bytes to many full output buffers: output is pending after the input.
  const std::string text = std::string(300000, '\0') + "tail";
  const std::string sent = gzip(text);
  for (const size_t piece : {size_t{1}, size_t{7}, size_t{4096}, sent.size()}) {
    UploadBody body(true, limits(sent.size(), text.size()));
    EXPECT_EQ(feed(body, sent, piece), State::kReading) << piece;
    EXPECT_EQ(body.text(), text) << piece;
  }
}

TEST(UploadBody, Limits) {
  const std::string text(100000, 'a');
  const std::string sent = gzip(text);
  struct Case {
    const char* name;
    bool gzip;
    size_t max_wire, max_inflated;
    State want;
  } cases[] = {
      {"plain at the wire limit", false, text.size(), 1, State::kReading},
      {"plain one over", false, text.size() - 1, 1 << 30, State::kOverWire},
      {"gzip at both limits", true, sent.size(), text.size(), State::kReading},
      {"gzip one over as sent", true, sent.size() - 1, 1 << 30, State::kOverWire},
      {"gzip inflating one past", true, 1 << 30, text.size() - 1, State::kOverInflated},
  };
  for (const Case& c : cases) {
    UploadBody body(c.gzip, limits(c.max_wire, c.max_inflated));
    EXPECT_EQ(feed(body, c.gzip ? sent : text, 4096), c.want) << c.name;
    // Inflating stopped at the limit: no more text than allowed is ever held.
    EXPECT_LE(body.text().size(), c.gzip ? c.max_inflated : c.max_wire) << c.name;
  }
}

TEST(UploadBody, GzipMustEndOnceAndAtTheEnd) {
  const std::string one = gzip("first");
  struct Case {
    const char* name;
    std::string sent;
    State want;
  } cases[] = {
      {"one member", one, State::kReading},
      {"two members", one + gzip("second"), State::kBadGzip},
      {"bytes after the end", one + "x", State::kBadGzip},
      {"cut short", one.substr(0, one.size() - 4), State::kBadGzip},
      {"empty", "", State::kBadGzip},
      {"not gzip", "plain text", State::kBadGzip},
  };
  for (const Case& c : cases) {
    UploadBody body(true, limits(1 << 20, 1 << 20));
    EXPECT_EQ(feed(body, c.sent, 3), c.want) << c.name;
  }
}

TEST(UploadBody, BytesAfterTheDeadlineAreRefused) {
  UploadBody body(false, BodyLimits{1 << 20, 1 << 20, Clock::now() + std::chrono::milliseconds(50)});
  EXPECT_TRUE(body.add("Tombstone"));
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_FALSE(body.add(" maker"));
  EXPECT_EQ(body.state(), State::kPastDeadline);
  EXPECT_FALSE(body.add("more"));  // refused stays refused
  EXPECT_EQ(body.text(), "Tombstone");
}

}  // namespace
}  // namespace collector
