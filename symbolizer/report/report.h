// What the symbolizer prints: the input with source lines after every frame it resolves, one JSON
// document per crash, or one signature line per crash.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "input/tombstone.h"
#include "symbols/resolver.h"
#include "symbols/symbol_store.h"

namespace symbolizer {

struct FrameResult {
  Choice choice;
  const Resolution* resolution = nullptr;  // null when no file was used
};

// Parallel to Crash::frames.
using CrashResult = std::vector<FrameResult>;

std::vector<CrashResult> symbolize(const Capture& capture, SymbolStore* store, Resolver* resolver);

void write_text(std::ostream& out, const Capture& capture, const std::vector<CrashResult>& results);
// One line per crash.
void write_json(std::ostream& out, const std::string& input, const Capture& capture,
                const std::vector<CrashResult>& results);
// "HASH SIGNAL/CODE f0 < f1 < ..." over the top frames outside libc and the dynamic loader.
std::string crash_signature(const Crash& crash, const CrashResult& result);

}  // namespace symbolizer
