#include "store/text.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace collector {

std::string sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string to_hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string random_token() {
  unsigned char raw[32];
  size_t got = 0;
  while (got < sizeof raw) {
    const ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("getrandom failed");
    got += static_cast<size_t>(n);
  }
  return to_hex(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

std::string valid_text(std::string_view text) {
  // nlohmann's writer knows UTF-8; its replacing mode turns every invalid byte into U+FFFD.
  const std::string quoted = nlohmann::json(std::string(text)).dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out = nlohmann::json::parse(quoted).get<std::string>();
  static const std::string kReplacement = "\xef\xbf\xbd";
  for (size_t at = out.find('\0'); at != std::string::npos; at = out.find('\0', at)) {
    out.replace(at, 1, kReplacement);
  }
  return out;
}

}  // namespace collector
