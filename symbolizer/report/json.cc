// One JSON document per crash, on one line, for pipelines (schema: symbolizer/schema/). Written
// straight to the stream as it goes: a crash of a million frames never sits in memory as text.
#include <cstdio>
#include <ostream>

#include "report/report.h"
#include "report/text_safety.h"

namespace symbolizer {
namespace {

// Turns crashes and their symbolization results into JSON. The writer class puts each token on the
// stream at once and remembers just whether a comma is due, so callers must pair keys, values and
// brackets themselves. The one-document-per-line output and the batch reply both reach
// write_crash_document through write_crash_json, and it goes from threads to their frame indices
// to write_frame. Results run parallel to the parsed input: results[c] belongs to
// capture.crashes[c] and result[f] to crash.frames[f], so neither may be shorter or in another
// order. An absent value is usually written as null with its key kept.
class Json {
 public:
  explicit Json(std::ostream& out) : text_(out) {}

  // The name goes out unescaped, so it must be a plain literal. Setting fresh_ again keeps the
  // value that follows from getting a comma after the colon.
  Json& key(const char* name) {
    comma();
    text_ << '"' << name << "\":";
    fresh_ = true;
    return *this;
  }
  // Adds no quotes of its own: json_string has to deliver the value both quoted and escaped.
  Json& string(std::string_view value) {
    comma();
    text_ << json_string(value);
    return *this;
  }
  // The value argument is evaluated even when present is false, so callers must pass something
  // valid in both cases, hence their value_or and null checks.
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
  // Clearing fresh_ matters after an empty array or object: open left it true, and the next
  // sibling would otherwise follow the bracket without a comma.
  Json& close(char bracket) {
    text_ << bracket;
    fresh_ = false;
    return *this;
  }

 private:
  // A value after another one in the same object or array needs a comma; after a key it does not.
  void comma() {
    // One flag is enough for any nesting depth, because a container that has just closed is itself
    // a value in its parent. Opening an object, then key pid, number 5, key tid gives
    // {"pid":5,"tid": with the single comma written by the second key.
    if (!fresh_) text_ << ',';
    fresh_ = false;
  }
  std::ostream& text_;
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
  // Drops leading zeros but keeps the last digit: "0000000000001234" becomes "0x1234", and for
  // "0000" the search finds nothing, so min picks index 3 and the result is "0x0". pc_text must
  // not be empty, since size() - 1 would wrap around.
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
  // Guards both the back() below and the loop over inlined frames, which need a non-null
  // resolution with at least one frame.
  const bool resolved = resolution != nullptr && !resolution->frames.empty();
  // The function the code belongs to is the last source frame; the ones before it were inlined.
  SourceFrame outer = resolved ? resolution->frames.back() : SourceFrame();
  source_fields(json, outer);
  // Given just when the resolution has no line data and the offset is known; otherwise null.
  json->key("symbol_offset")
      .optional_number(resolved && !resolution->has_lines && resolution->symbol_offset,
                       resolved ? static_cast<int64_t>(resolution->symbol_offset.value_or(0)) : 0);
  json->key("inlined").open('[');
  if (resolved) {
    // Stops before the last frame, already written above as the outer one. Three frames put
    // indices 0 and 1 here; a single frame leaves the array empty.
    for (size_t i = 0; i + 1 < resolution->frames.size(); ++i) {
      json->open('{');
      source_fields(json, resolution->frames[i]);
      json->close('}');
    }
  }
  json->close(']');
  json->close('}');
}

// Fixed width, unlike a frame's pc: 0x1234 gives "0x0000000000001234". That is 18 characters and
// the terminator, within the buffer. Being a string, it keeps all 64 bits in JSON readers that
// hold numbers as doubles.
std::string hex_address(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(value));
  return text;
}

// The sections some tombstones add: memory near the registers, the app's last log lines, where
// the fault address falls among the maps.
void write_sections(Json* json, const Crash& crash) {
  json->key("memory_near").open('[');
  for (const MemoryBlock& block : crash.memory_near) {
    static const char kDigits[] = "0123456789abcdef";
    std::string bytes;
    // The unsigned type keeps the shift from giving a negative index for bytes of 0x80 and up.
    // Byte 0xab gives indices 10 and 11, so "ab".
    for (unsigned char byte : block.bytes) {
      bytes += kDigits[byte >> 4];
      bytes += kDigits[byte & 15];
    }
    json->open('{');
    json->key("register").string(block.register_name);
    json->key("map").optional_string(block.map.has_value(), block.map.value_or(""));
    json->key("address").string(hex_address(block.address));
    json->key("bytes").string(bytes);
    json->close('}');
  }
  json->close(']');
  json->key("log");
  // The buffer name decides: without it the log is null, and with it an object whose lines array
  // may be empty.
  if (crash.log_buffer) {
    json->open('{');
    json->key("buffer").string(*crash.log_buffer);
    json->key("lines").open('[');
    for (const LogLine& line : crash.log_lines) {
      json->open('{');
      json->key("time").string(line.time);
      json->key("pid").number(line.pid);
      json->key("tid").number(line.tid);
      // A single char has no terminator, so the view is given its length of 1.
      json->key("priority").string(std::string_view(&line.priority, 1));
      json->key("tag").string(line.tag);
      json->key("message").string(line.message);
      json->close('}');
    }
    json->close(']');
    json->close('}');
  } else {
    json->null();
  }
  json->key("fault_in_maps");
  if (crash.fault_in_maps) {
    const FaultInMaps& fault = *crash.fault_in_maps;
    json->open('{');
    json->key("where").string(fault.where);
    json->key("map_line").optional_string(fault.where == "inside", fault.map_line);
    // The temporary string from hex_address lives until the end of this full statement, by which
    // time the view of it has been written.
    json->key("address")
        .optional_string(fault.address.has_value(), hex_address(fault.address.value_or(0)));
    json->close('}');
  } else {
    json->null();
  }
}

}  // namespace

// Writes the whole document and computes the signature itself; write_crash_document takes a
// signature from its caller instead.
void write_crash_json(std::ostream& out, const std::string& input, const Crash& crash,
                      const CrashResult& result) {
  write_crash_document(out, input, crash, result, crash_signature(crash, result),
                       DocumentScope::kWhole);
}

void write_crash_document(std::ostream& out, const std::string& input, const Crash& crash,
                          const CrashResult& result, const std::string& signature,
                          DocumentScope scope) {
  const bool whole = scope == DocumentScope::kWhole;
  Json json(out);
  json.open('{');
  json.key("input").string(input);
  json.key("pid").optional_number(crash.pid.has_value(), crash.pid.value_or(0));
  // Tied to the pid, not to the name: without a pid the process is null, and with one an empty
  // name is written as an empty string.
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
  json.key("cause").optional_string(crash.cause.has_value(), crash.cause.value_or(""));
  // Outside the whole scope these keys are missing altogether, not null.
  if (whole) write_sections(&json, crash);
  json.key("signature").string(signature);
  json.key("threads").open('[');
  for (const Thread& thread : crash.threads) {
    // A narrower scope keeps just crashed threads, so the array is empty when none is marked.
    if (!whole && !thread.crashed) continue;
    json.open('{');
    json.key("tid").optional_number(thread.tid.has_value(), thread.tid.value_or(0));
    json.key("name").string(thread.name);
    json.key("crashed").boolean(thread.crashed);
    json.key("frames").open('[');
    // The same index picks the frame and its result.
    for (size_t f : thread.frames) write_frame(&json, crash.frames[f], result[f]);
    json.close(']');
    json.close('}');
  }
  json.close(']');
  json.close('}');
}

void write_json(std::ostream& out, const std::string& input, const Capture& capture,
                const std::vector<CrashResult>& results) {
  for (size_t c = 0; c < capture.crashes.size(); ++c) {
    write_crash_json(out, input, capture.crashes[c], results[c]);
    // The newline ends each document, the last one included; a capture without crashes writes
    // nothing.
    out << '\n';
  }
}

void write_batch_reply(std::ostream& out, int status, const std::string& error,
                       const Capture& capture, const std::vector<CrashResult>& results) {
  Json json(out);
  json.open('{');
  json.key("status").number(status);
  if (!error.empty()) json.key("error").string(error);
  // Status 2 ends the reply after the status and any error; the crashes and results are not looked
  // at.
  if (status == 2) {
    out << "}\n";
    return;
  }
  // From here the punctuation is written by hand, because write_crash_json starts a writer of its
  // own on the same stream and this one's comma state no longer follows. The leading comma is
  // right since status always comes first.
  out << ",\"crashes\":[";
  for (size_t c = 0; c < capture.crashes.size(); ++c) {
    if (c != 0) out << ',';
    write_crash_json(out, "-", capture.crashes[c], results[c]);
  }
  out << "],\"sources_complete\":" << (sources_complete(results) ? "true" : "false") << "}\n";
}

// A single incomplete choice in any frame of any crash makes this false; with no crashes or no
// frames it is true.
bool sources_complete(const std::vector<CrashResult>& results) {
  for (const CrashResult& crash : results) {
    for (const FrameResult& frame : crash) {
      if (frame.choice.incomplete) return false;
    }
  }
  return true;
}

}  // namespace symbolizer
