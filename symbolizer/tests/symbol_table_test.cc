// The sorted symbol table against the walk it replaces: for every other byte of each fixture's
// address range (and past its end), the same symbol and offset as dwfl_module_addrinfo.
#include "symbols/symbol_table.h"

#include <elfutils/libdwfl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace symbolizer {
namespace {

int no_debuginfo(Dwfl_Module*, void**, const char*, Dwarf_Addr, const char*, const char*,
                 GElf_Word, char**) {
  return -1;
}
const Dwfl_Callbacks kCallbacks = {nullptr, no_debuginfo, dwfl_offline_section_address, nullptr};

TEST(SymbolTable, PicksWhatTheWalkOverTheTablePicks) {
  const char* fixtures = std::getenv("FIXTURES");
  ASSERT_NE(fixtures, nullptr) << "FIXTURES names the cross-compiled fixtures";
  // The fixtures at every other byte; the cross toolchain's libc (only .dynsym, with absolute
  // version symbols and sizeless labels) at a prime stride.
  const std::pair<std::string, Dwarf_Addr> files[] = {
      {std::string(fixtures) + "/dwarf5/libsymfix_alpha.so", 2},
      {std::string(fixtures) + "/dwarf5/libsymfix_beta.so", 2},
      {std::string(fixtures) + "/dwarf4/sovrek_symfix", 2},
      {std::string(fixtures) + "/split/libsymfix_alpha.so", 2},
      {std::string(fixtures) + "/zip/libsymzip.so", 2},
      {"/usr/aarch64-linux-gnu/lib/libc.so.6", 61},
  };
  for (const auto& [path, stride] : files) {
    SCOPED_TRACE(path);
    Dwfl* dwfl = dwfl_begin(&kCallbacks);
    dwfl_report_begin(dwfl);
    Dwfl_Module* module = dwfl_report_elf(dwfl, path.c_str(), path.c_str(), -1, 0, true);
    dwfl_report_end(dwfl, nullptr, nullptr);
    ASSERT_NE(module, nullptr) << dwfl_errmsg(-1);
    Dwarf_Addr low = 0, high = 0;
    dwfl_module_info(module, nullptr, &low, &high, nullptr, nullptr, nullptr, nullptr);
    const SymbolTable table(module);
    size_t named = 0, differ = 0;
    for (Dwarf_Addr address = low; address < high + 64; address += stride) {
      GElf_Off offset = 0;
      GElf_Sym sym;
      const char* name =
          dwfl_module_addrinfo(module, address, &offset, &sym, nullptr, nullptr, nullptr);
      const auto hit = table.lookup(address);
      named += name != nullptr;
      const bool same = (name == nullptr) == !hit &&
                        (!hit || (std::strcmp(name, hit->name) == 0 && offset == hit->offset));
      if (!same && ++differ <= 5) {
        ADD_FAILURE() << std::hex << address << ": " << (name ? name : "none") << "+" << offset
                      << " against " << (hit ? hit->name : "none") << "+"
                      << (hit ? hit->offset : 0);
      }
    }
    EXPECT_EQ(differ, 0u);
    EXPECT_GT(named, 30u);
    dwfl_end(dwfl);
  }
}

}  // namespace
}  // namespace symbolizer
