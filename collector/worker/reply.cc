#include "worker/reply.h"

#include <nlohmann/json.hpp>
#include <vector>

namespace collector {
namespace {

using nlohmann::json;

class ReplySax : public nlohmann::json_sax<json> {
 public:
  explicit ReplySax(ReplyFacts* facts) : facts_(facts) {}

  bool null() override { return true; }
  bool boolean(bool value) override {
    if (at_top("sources_complete")) facts_->sources_complete = value;
    return true;
  }
  bool number_integer(number_integer_t value) override { return integer(value); }
  bool number_unsigned(number_unsigned_t value) override {
    return integer(static_cast<int64_t>(std::min<number_unsigned_t>(value, INT32_MAX)));
  }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t& value) override {
    if (at_top("error")) facts_->error = value;
    // "signature" of the first object in the top object's "crashes" array.
    if (levels_.size() == 3 && levels_[1].crashes && first_crash_ && levels_[2].key == "signature") {
      facts_->signature = value;
    }
    return true;
  }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    if (levels_.size() == 2 && levels_[1].crashes) {
      first_crash_ = facts_->crashes == 0;
      ++facts_->crashes;
    }
    levels_.push_back(Level{});
    return true;
  }
  bool end_object() override { return pop(); }
  bool start_array(std::size_t) override {
    Level level;
    level.crashes = at_top("crashes");
    levels_.push_back(level);
    return true;
  }
  bool end_array() override { return pop(); }
  bool key(string_t& value) override {
    if (!levels_.empty()) levels_.back().key = value;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  struct Level {
    std::string key;
    bool crashes = false;
  };
  bool at_top(const char* key) const { return levels_.size() == 1 && levels_[0].key == key; }
  bool integer(int64_t value) {
    if (at_top("status")) {
      facts_->status = static_cast<int>(std::max<int64_t>(INT32_MIN, std::min<int64_t>(value, INT32_MAX)));
      facts_->valid = true;
    }
    return true;
  }
  bool pop() {
    if (!levels_.empty()) levels_.pop_back();
    return true;
  }

  ReplyFacts* facts_;
  std::vector<Level> levels_;
  bool first_crash_ = false;
};

}  // namespace

ReplyFacts read_reply(const std::string& line) {
  ReplyFacts facts;
  ReplySax sax(&facts);
  const bool parsed = json::sax_parse(line, &sax);
  facts.valid = parsed && facts.valid;
  // "0123456789abcdef " before the text, as --signature prints it.
  if (facts.signature && facts.signature->size() > 17 && (*facts.signature)[16] == ' ') {
    facts.signature = facts.signature->substr(17);
  }
  return facts;
}

}  // namespace collector
