// What the symbolizer prints: the input with source lines after every frame it resolves, one JSON
// document per crash, or one signature line per crash.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "grouping/rules.h"
#include "input/tombstone.h"
#include "symbols/resolver.h"
#include "symbols/symbol_store.h"

namespace symbolizer {

struct FrameResult {
  Choice choice;
  const Resolution* resolution = nullptr;  // null when no file was used; points into owner
  std::shared_ptr<const Resolution> owner;  // keeps the answer after its file was closed
};

// Parallel to Crash::frames.
using CrashResult = std::vector<FrameResult>;

std::vector<CrashResult> symbolize(const Capture& capture, SymbolStore* store, Resolver* resolver);

void write_text(std::ostream& out, const Capture& capture, const std::vector<CrashResult>& results);
// One line per crash.
void write_json(std::ostream& out, const std::string& input, const Capture& capture,
                const std::vector<CrashResult>& results);
// One crash's document, without a line end.
void write_crash_json(std::ostream& out, const std::string& input, const Crash& crash,
                      const CrashResult& result);
// False when some frame's symbol source could not be reached (a later try may give more).
bool sources_complete(const std::vector<CrashResult>& results);
// The one line --batch writes per request: {"status": S, "error": ..., "crashes": [...],
// "sources_complete": B}; status 2 (a broken request) carries only the error.
void write_batch_reply(std::ostream& out, int status, const std::string& error,
                       const Capture& capture, const std::vector<CrashResult>& results);
// What a crash's document holds: all of it (--json), or only what the grouping rules read of it
// (the sections and the threads that did not crash left out), so that a signature never costs a
// second copy of a tombstone's every frame.
enum class DocumentScope { kWhole, kForSignature };
// The document with the given "signature" field.
void write_crash_document(std::ostream& out, const std::string& input, const Crash& crash,
                          const CrashResult& result, const std::string& signature,
                          DocumentScope scope);
// "HASH f0 | f1 | ...": the grouping rules' signature of the crash's document, with a hash of it.
std::string crash_signature(const Crash& crash, const CrashResult& result);
// The rules crash_signature applies (the compiled-in default until this is called); the rules
// must outlive every later call.
void set_signature_rules(const grouping::Rules* rules);

}  // namespace symbolizer
