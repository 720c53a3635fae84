// A crash signature for grouping duplicates: names only, never addresses, so the same crash gives
// the same line under any address-space layout.
#include <cstdio>

#include "report/report.h"
#include "report/text_safety.h"

namespace symbolizer {
namespace {

constexpr size_t kSignatureFrames = 5;

bool starts_with(const std::string& text, const char* start) { return text.rfind(start, 0) == 0; }

// libc's and the dynamic loader's frames (abort, raise, the start code) say nothing of the crash.
bool is_runtime(const std::string& name) {
  return starts_with(name, "libc.so") || starts_with(name, "ld-linux") || name == "linker64" ||
         name == "linker";
}

uint64_t fnv1a(const std::string& text) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

}  // namespace

std::string crash_signature(const Crash& crash, const CrashResult& result) {
  std::string text =
      crash.signal ? crash.signal->name + "/" + crash.signal->code_name : "no-signal";
  const Thread* crashed = nullptr;
  for (const Thread& thread : crash.threads) {
    if (thread.crashed) {
      crashed = &thread;
      break;
    }
  }
  size_t used = 0;
  for (size_t i = 0; crashed != nullptr && i < crashed->frames.size() && used < kSignatureFrames;
       ++i) {
    const Frame& frame = crash.frames[crashed->frames[i]];
    FrameKey key;
    key.file = frame.file;
    key.soname = frame.soname;
    const std::string name = lookup_name(key);
    if (is_runtime(name)) continue;
    std::vector<std::string> functions;
    const Resolution* resolution = result[crashed->frames[i]].resolution;
    if (resolution != nullptr && !resolution->frames.empty()) {
      for (const SourceFrame& source : resolution->frames) {
        functions.push_back(source.function.empty() ? "??" : source.function);
      }
    } else if (!frame.function.empty()) {
      functions.push_back(demangle(frame.function));
    } else {
      functions.push_back(frame.file.empty() || frame.file[0] == '<' ? "?" : "?@" + name);
    }
    for (const std::string& function : functions) {
      if (used == kSignatureFrames) break;
      text += used == 0 ? " " : " < ";
      text += printable(function);
      ++used;
    }
  }
  char hash[20];
  std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(fnv1a(text)));
  return std::string(hash) + " " + printable(text);
}

}  // namespace symbolizer
