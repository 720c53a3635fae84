/*
 * Compresses each named file once and posts it to the collector, resending the same bytes until
 * the answer is final or the attempts run out. upload_files drives one HTTP client through the
 * files in order; send turns a single exchange into an Attempt, whose kind decides between
 * stopping and another round. A file that cannot be read or is not accepted does not stop the
 * rest, but it makes the returned status 1.
 */
#include "client/upload.h"

#include <httplib.h>
#include <zlib.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <random>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace collector {
namespace {

// Outcome of one send. It starts as kRetry, so a path that sets only a message asks for another
// try.
struct Attempt {
  enum class Kind { kStored, kPermanent, kRetry } kind = Kind::kRetry;
  std::string message;
  // Negative means no usable header came; 0 is a real value and asks for an immediate retry.
  double retry_after = -1;  // from Retry-After, seconds
};

Attempt send(httplib::Client& client, const std::string& token, const std::string& body) {
  httplib::Headers headers = {{"Authorization", "Bearer " + token}, {"Content-Encoding", "gzip"}};
  const httplib::Result res = client.Post("/v1/tombstones", headers, body, "text/plain");
  Attempt a;
  // No HTTP answer at all, such as a refused connection or a timeout: the default kind stands.
  if (!res) {
    a.message = "no answer (" + httplib::to_string(res.error()) + ")";
    return a;
  }
  // With exceptions off, a body that is not JSON becomes a discarded value; is_object() is then
  // false and text() gives an empty string, so an HTML error page still yields a plain "HTTP 502".
  const nlohmann::json doc = nlohmann::json::parse(res->body, nullptr, false);
  auto text = [&](const char* key) {
    return doc.is_object() && doc.contains(key) && doc[key].is_string() ? doc[key].get<std::string>()
                                                                        : std::string();
  };
  // Both count as stored, so a resend after a lost answer succeeds when the service replies 200.
  if (res->status == 200 || res->status == 201) {
    a.kind = Attempt::Kind::kStored;
    a.message = (res->status == 200 ? "duplicate of " : "stored as ") + text("id");
    return a;
  }
  a.message = "HTTP " + std::to_string(res->status) + (text("error").empty() ? "" : ": " + text("error"));
  if (res->has_header("Retry-After")) {
    try {
      // "120" gives 120; the HTTP date form makes stod throw and leaves the wait to the caller's
      // backoff.
      a.retry_after = std::stod(res->get_header_value("Retry-After"));
    } catch (const std::exception&) {
      a.retry_after = -1;
    }
  }
  // 429 and 5xx are for now; every other answer would be the same next time.
  const bool later = res->status == 429 || res->status >= 500;
  a.kind = later ? Attempt::Kind::kRetry : Attempt::Kind::kPermanent;
  return a;
}

}  // namespace

std::string gzip(const std::string& data) {
  z_stream z{};
  // 15 window bits + 16: a gzip header and trailer rather than zlib's.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  // Room for the worst case, so a single deflate call with Z_FINISH can end the stream.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  // Freed before rc is checked, so the throw below does not leave zlib's memory behind.
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

int upload_files(const UploadOptions& options) {
  httplib::Client client(options.url);
  if (!client.is_valid()) {
    std::cerr << "sovrek_collect upload: '" << options.url << "' is not an http:// URL\n";
    return 2;
  }
  const auto whole = std::chrono::duration<double>(options.timeout_seconds);
  client.set_connection_timeout(std::chrono::duration_cast<std::chrono::microseconds>(whole));
  client.set_read_timeout(std::chrono::duration_cast<std::chrono::microseconds>(whole));
  client.set_write_timeout(std::chrono::duration_cast<std::chrono::microseconds>(whole));
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  std::mt19937 random(std::random_device{}());
  int status = 0;
  for (const std::string& file : options.files) {
    std::ifstream in(file, std::ios::binary);
    std::string content;
    if (in) content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in.is_open() || in.bad()) {
      std::cout << file << ": cannot read" << std::endl;
      status = 1;
      continue;
    }
    const std::string body = gzip(content);
    Attempt last;
    // With the default cap of 30 this runs 0.5, 1, 2, 4, 8, 16, 30 over the seven waits between
    // eight attempts. Jitter takes half to all of it, so the first wait is 0.25 to 0.5 s.
    double backoff = 0.5;
    for (int attempt = 1; attempt <= options.max_attempts; ++attempt) {
      last = send(client, options.token, body);
      if (last.kind != Attempt::Kind::kRetry || attempt == options.max_attempts) break;
      // Retry-After when the service gives one, else doubling waits with jitter, so a fleet
      // that lost the service does not come back all at once.
      double wait = last.retry_after >= 0 ? last.retry_after
                                          : std::uniform_real_distribution<double>(0.5, 1.0)(random) * backoff;
      // The cap also holds for Retry-After: 120 from the service becomes 30 by default.
      wait = std::min(wait, options.max_backoff_seconds);
      backoff = std::min(backoff * 2, options.max_backoff_seconds);
      std::cerr << "sovrek_collect upload: " << file << ": " << last.message << "; again in "
                << std::round(wait * 10) / 10 << " s" << std::endl;
      std::this_thread::sleep_for(std::chrono::duration<double>(wait));
    }
    std::cout << file << ": " << last.message << std::endl;
    if (last.kind != Attempt::Kind::kStored) status = 1;
  }
  return status;
}

}  // namespace collector
