// One JSON document per crash, on one line, for pipelines (schema: symbolizer/schema/).
#include <sstream>

#include "report/report.h"
#include "report/text_safety.h"

namespace symbolizer {
namespace {

class Json {
 public:
  Json& key(const char* name) {
    comma();
    text_ << '"' << name << "\":";
    fresh_ = true;
    return *this;
  }
  Json& string(std::string_view value) {
    comma();
    text_ << json_string(value);
    return *this;
  }
  Json& optional_string(bool present, std::string_view value) {
    return present ? string(value) : null();
  }
  Json& optional_number(bool present, int64_t value) { return present ? number(value) : null(); }
  Json& number(int64_t value) {
    comma();
    text_ << value;
    return *this;
  }
  Json& boolean(bool value) {
    comma();
    text_ << (value ? "true" : "false");
    return *this;
  }
  Json& null() {
    comma();
    text_ << "null";
    return *this;
  }
  Json& open(char bracket) {
    comma();
    text_ << bracket;
    fresh_ = true;
    return *this;
  }
  Json& close(char bracket) {
    text_ << bracket;
    fresh_ = false;
    return *this;
  }
  std::string str() const { return text_.str(); }

 private:
  // A value after another one in the same object or array needs a comma; after a key it does not.
  void comma() {
    if (!fresh_) text_ << ',';
    fresh_ = false;
  }
  std::ostringstream text_;
  bool fresh_ = true;
};

void source_fields(Json* json, const SourceFrame& frame) {
  json->key("function").optional_string(!frame.function.empty(), frame.function);
  json->key("source_file").optional_string(!frame.file.empty(), frame.file);
  json->key("line").optional_number(frame.line > 0, frame.line);
  json->key("column").optional_number(frame.line > 0, frame.column);
}

void write_frame(Json* json, const Frame& frame, const FrameResult& result) {
  json->open('{');
  json->key("number").number(frame.number);
  json->key("pc").string("0x" + frame.pc_text.substr(std::min(frame.pc_text.find_first_not_of('0'),
                                                              frame.pc_text.size() - 1)));
  json->key("location").string(frame.location);
  json->key("file").string(frame.file);
  json->key("soname").optional_string(!frame.soname.empty(), frame.soname);
  json->key("build_id").optional_string(!frame.build_id.empty(), frame.build_id);
  json->key("tombstone_function").optional_string(!frame.function.empty(), frame.function);
  json->key("match").string(match_name(result.choice.match));
  const SymbolFile* file = result.choice.file;
  json->key("symbol_file").optional_string(file != nullptr, file != nullptr ? file->path : "");
  json->key("symbol_file_build_id")
      .optional_string(file != nullptr && !file->facts.build_id.empty(),
                       file != nullptr ? file->facts.build_id : "");
  json->key("from_debuginfod").boolean(result.choice.from_server);

  const Resolution* resolution = result.resolution;
  const bool resolved = resolution != nullptr && !resolution->frames.empty();
  // The function the code belongs to is the last source frame; the ones before it were inlined.
  SourceFrame outer = resolved ? resolution->frames.back() : SourceFrame();
  source_fields(json, outer);
  json->key("symbol_offset")
      .optional_number(resolved && !resolution->has_lines,
                       resolved ? static_cast<int64_t>(resolution->symbol_offset) : 0);
  json->key("inlined").open('[');
  if (resolved) {
    for (size_t i = 0; i + 1 < resolution->frames.size(); ++i) {
      json->open('{');
      source_fields(json, resolution->frames[i]);
      json->close('}');
    }
  }
  json->close(']');
  json->close('}');
}

}  // namespace

void write_crash_json(std::ostream& out, const std::string& input, const Crash& crash,
                      const CrashResult& result) {
  write_crash_document(out, input, crash, result, crash_signature(crash, result));
}

void write_crash_document(std::ostream& out, const std::string& input, const Crash& crash,
                          const CrashResult& result, const std::string& signature) {
  Json json;
  json.open('{');
  json.key("input").string(input);
  json.key("pid").optional_number(crash.pid.has_value(), crash.pid.value_or(0));
  json.key("process").optional_string(crash.pid.has_value(), crash.process);
  json.key("signal");
  if (crash.signal) {
    const Signal& s = *crash.signal;
    json.open('{');
    json.key("number").number(s.number);
    json.key("name").string(s.name);
    json.key("code").number(s.code);
    json.key("code_name").string(s.code_name);
    json.key("fault_addr").optional_string(s.fault_addr.has_value(), s.fault_addr.value_or(""));
    json.key("sender_pid").optional_number(s.sender_pid.has_value(), s.sender_pid.value_or(0));
    json.key("sender_uid").optional_number(s.sender_uid.has_value(), s.sender_uid.value_or(0));
    json.close('}');
  } else {
    json.null();
  }
  json.key("abort_message")
      .optional_string(crash.abort_message.has_value(), crash.abort_message.value_or(""));
  json.key("signature").string(signature);
  json.key("threads").open('[');
  for (const Thread& thread : crash.threads) {
    json.open('{');
    json.key("tid").optional_number(thread.tid.has_value(), thread.tid.value_or(0));
    json.key("name").string(thread.name);
    json.key("crashed").boolean(thread.crashed);
    json.key("frames").open('[');
    for (size_t f : thread.frames) write_frame(&json, crash.frames[f], result[f]);
    json.close(']');
    json.close('}');
  }
  json.close(']');
  json.close('}');
  out << json.str();
}

void write_json(std::ostream& out, const std::string& input, const Capture& capture,
                const std::vector<CrashResult>& results) {
  for (size_t c = 0; c < capture.crashes.size(); ++c) {
    write_crash_json(out, input, capture.crashes[c], results[c]);
    out << '\n';
  }
}

void write_batch_reply(std::ostream& out, int status, const std::string& error,
                       const Capture& capture, const std::vector<CrashResult>& results) {
  Json json;
  json.open('{');
  json.key("status").number(status);
  if (!error.empty()) json.key("error").string(error);
  out << json.str();
  if (status == 2) {
    out << "}\n";
    return;
  }
  out << ",\"crashes\":[";
  for (size_t c = 0; c < capture.crashes.size(); ++c) {
    if (c != 0) out << ',';
    write_crash_json(out, "-", capture.crashes[c], results[c]);
  }
  out << "],\"sources_complete\":" << (sources_complete(results) ? "true" : "false") << "}\n";
}

bool sources_complete(const std::vector<CrashResult>& results) {
  for (const CrashResult& crash : results) {
    for (const FrameResult& frame : crash) {
      if (frame.choice.incomplete) return false;
    }
  }
  return true;
}

}  // namespace symbolizer
