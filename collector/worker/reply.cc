#include "worker/reply.h"

#include <simdjson.h>

#include <algorithm>
#include <cstdint>

namespace collector {
namespace {

// Integers of any JSON size, clamped to int; anything else is no integer.
std::optional<int> as_int(simdjson::dom::element value) {
  int64_t signed_value;
  if (value.get_int64().get(signed_value) == simdjson::SUCCESS) {
    return static_cast<int>(std::clamp<int64_t>(signed_value, INT32_MIN, INT32_MAX));
  }
  uint64_t unsigned_value;
  if (value.get_uint64().get(unsigned_value) == simdjson::SUCCESS) return INT32_MAX;
  return std::nullopt;
}

}  // namespace

ReplyFacts read_reply(const std::string& line) {
  ReplyFacts facts;
  // One parser per thread keeps its buffers from one reply to the next.
  thread_local simdjson::dom::parser parser;
  simdjson::dom::element doc;
  // The whole line is parsed and checked (UTF-8 included): it is stored as the report.
  if (parser.parse(line.data(), line.size(), true).get(doc) != simdjson::SUCCESS) return facts;
  simdjson::dom::object top;
  if (doc.get_object().get(top) != simdjson::SUCCESS) return facts;
  // A key given twice counts by its last value.
  for (const simdjson::dom::key_value_pair field : top) {
    if (field.key == "status") {
      const std::optional<int> status = as_int(field.value);
      if (status) {
        facts.status = *status;
        facts.valid = true;
      }
    } else if (field.key == "error") {
      std::string_view error;
      if (field.value.get_string().get(error) == simdjson::SUCCESS) facts.error = error;
    } else if (field.key == "sources_complete") {
      bool complete;
      if (field.value.get_bool().get(complete) == simdjson::SUCCESS) facts.sources_complete = complete;
    } else if (field.key == "crashes") {
      simdjson::dom::array crashes;
      if (field.value.get_array().get(crashes) != simdjson::SUCCESS) continue;
      facts.crashes = 0;
      facts.signature.reset();
      for (const simdjson::dom::element crash : crashes) {
        simdjson::dom::object object;
        if (crash.get_object().get(object) != simdjson::SUCCESS) continue;
        if (facts.crashes++ != 0) continue;
        for (const simdjson::dom::key_value_pair entry : object) {
          std::string_view signature;
          if (entry.key == "signature" && entry.value.get_string().get(signature) == simdjson::SUCCESS) {
            facts.signature = std::string(signature);
          }
        }
      }
    }
  }
  // "0123456789abcdef " before the text, as --signature prints it.
  if (facts.signature && facts.signature->size() > 17 && (*facts.signature)[16] == ' ') {
    facts.signature = facts.signature->substr(17);
  }
  return facts;
}

}  // namespace collector
