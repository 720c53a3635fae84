// A hostile symbol file and a tombstone that names it, through the index, the store, the resolver
// and every writer: no crash, no hang, no leak. The input is a 4-byte little-endian length, that
// many bytes of the symbol file, then the tombstone text; frames of the file at pcs taken from the
// input's last bytes are appended, so that every input resolves something.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "symbols/symbol_index.h"
#include "tests/fuzz_writers.h"

namespace {

std::string make_directory() {
  char name[] = "/tmp/sovrek-symbols-fuzzer-XXXXXX";
  if (mkdtemp(name) == nullptr) std::abort();
  return name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string directory = make_directory();
  static const std::string path = directory + "/libfuzz.so";
  uint32_t length = 0;
  if (size >= 4) std::memcpy(&length, data, 4);
  const size_t elf_size = size >= 4 ? std::min<size_t>(length, size - 4) : 0;
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) std::abort();
  if (elf_size != 0) std::fwrite(data + 4, 1, elf_size, file);
  std::fclose(file);

  std::string text(reinterpret_cast<const char*>(data) + 4 + elf_size,
                   size >= 4 ? size - 4 - elf_size : 0);
  text += "\nbacktrace:\n";
  for (size_t i = 0; i < 8; ++i) {
    uint64_t pc = 0;
    if (size >= 8 * (i + 1)) std::memcpy(&pc, data + size - 8 * (i + 1), 8);
    char line[96];
    std::snprintf(line, sizeof line, "    #%02zu pc %016llx  /data/app/libfuzz.so\n", i,
                  static_cast<unsigned long long>(pc & 0xffffff));
    text += line;
  }

  std::ostringstream warnings;
  symbolizer::Diagnostics diagnostics(warnings);
  symbolizer::SymbolIndex index(&diagnostics);
  index.add_directory(directory);
  symbolizer::SymbolStore store(&index, &diagnostics, true, nullptr);
  symbolizer::Resolver resolver(&diagnostics);
  symbolizer::symbolize_and_write_all(symbolizer::parse_capture(std::move(text)), &store,
                                      &resolver);
  return 0;
}
