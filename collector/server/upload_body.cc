#include "server/upload_body.h"

namespace collector {
namespace {

// 15 window bits, +32: a gzip or a zlib header, as the HTTP library's own inflating took both.
constexpr int kWindowBits = 15 + 32;
constexpr size_t kOutputBytes = 16384;

}  // namespace

UploadBody::UploadBody(bool gzip, const BodyLimits& limits) : gzip_(gzip), limits_(limits) {
  if (gzip_) {
    stream_open_ = inflateInit2(&stream_, kWindowBits) == Z_OK;
    if (!stream_open_) state_ = State::kBadGzip;
  }
}

UploadBody::~UploadBody() {
  if (stream_open_) inflateEnd(&stream_);
}

bool UploadBody::refuse(State why) {
  state_ = why;
  return false;
}

bool UploadBody::add(std::string_view sent) {
  if (state_ != State::kReading) return false;
  // Checked as bytes come: a client that sends nothing at all is ended by the per-read timeout.
  if (past_deadline()) return refuse(State::kPastDeadline);
  if (sent.size() > limits_.max_wire - sent_) return refuse(State::kOverWire);
  sent_ += sent.size();
  if (!gzip_) {
    text_.append(sent);
    return true;
  }
  // zlib counts its input in uInt: hand it over in slices it can hold.
  constexpr size_t kSlice = size_t{1} << 30;
  for (size_t at = 0; at < sent.size(); at += kSlice) {
    if (!inflate_some(sent.substr(at, kSlice))) return false;
  }
  return true;
}

bool UploadBody::inflate_some(std::string_view sent) {
  if (stream_ended_) return sent.empty() || refuse(State::kBadGzip);
  stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(sent.data()));
  stream_.avail_in = static_cast<uInt>(sent.size());
  char out[kOutputBytes];
  for (;;) {
    stream_.next_out = reinterpret_cast<Bytef*>(out);
    stream_.avail_out = sizeof out;
    const int rc = inflate(&stream_, Z_NO_FLUSH);
    if (rc == Z_BUF_ERROR) return true;  // all taken, no output pending: the next bytes, please
    if (rc != Z_OK && rc != Z_STREAM_END) return refuse(State::kBadGzip);
    const size_t produced = sizeof out - stream_.avail_out;
    if (produced > limits_.max_inflated - text_.size()) return refuse(State::kOverInflated);
    text_.append(out, produced);
    if (rc == Z_STREAM_END) {
      stream_ended_ = true;
      // One gzip member: what follows it would not be part of the text.
      return stream_.avail_in == 0 || refuse(State::kBadGzip);
    }
    // A full output buffer may leave more inflated bytes pending without new input.
    if (stream_.avail_in == 0 && stream_.avail_out != 0) return true;
  }
}

bool UploadBody::finish() {
  if (state_ != State::kReading) return false;
  if (gzip_ && !stream_ended_) return refuse(State::kBadGzip);
  return true;
}

}  // namespace collector
