#include "symbols/resolver.h"

#include <cxxabi.h>
#include <dwarf.h>
#include <elfutils/libdwfl.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace symbolizer {

std::string demangle(const std::string& name) {
  if (name.compare(0, 2, "_Z") != 0) return name;
  int status = 0;
  char* text = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  if (status != 0 || text == nullptr) {
    std::free(text);
    return name;
  }
  std::string result(text);
  std::free(text);
  return result;
}

namespace {

// The symbol file is chosen by the caller: libdwfl must not go looking for another one (nor ask a
// debuginfod server behind the caller's back).
int no_separate_debuginfo(Dwfl_Module*, void**, const char*, Dwarf_Addr, const char*, const char*,
                          GElf_Word, char**) {
  return -1;
}

const Dwfl_Callbacks kCallbacks = {
    nullptr,  // find_elf: every module is reported with its file
    no_separate_debuginfo,
    dwfl_offline_section_address,
    nullptr,
};

std::string attribute_string(Dwarf_Die* die, unsigned int name) {
  Dwarf_Attribute attribute;
  if (dwarf_attr_integrate(die, name, &attribute) == nullptr) return {};
  const char* text = dwarf_formstring(&attribute);
  return text != nullptr ? text : std::string();
}

int attribute_number(Dwarf_Die* die, unsigned int name) {
  Dwarf_Attribute attribute;
  Dwarf_Word value = 0;
  if (dwarf_attr(die, name, &attribute) == nullptr || dwarf_formudata(&attribute, &value) != 0 ||
      value > INT32_MAX) {
    return 0;
  }
  return static_cast<int>(value);
}

// The name a symbolizer shows: the demangled linkage name, else the plain name (C functions).
std::string function_name(Dwarf_Die* die) {
  std::string name = attribute_string(die, DW_AT_linkage_name);
  if (name.empty()) name = attribute_string(die, DW_AT_MIPS_linkage_name);
  if (!name.empty()) return demangle(name);
  return attribute_string(die, DW_AT_name);
}

std::string absolute(const std::string& file, const std::string& comp_dir) {
  if (file.empty() || file[0] == '/' || comp_dir.empty()) return file;
  return comp_dir + "/" + file;
}

// libdw reads units lazily and turns a damaged one into "no line here": the unit headers are
// walked once up front, so that a damaged file is reported instead of silently giving less.
bool units_readable(Dwarf* dwarf) {
  Dwarf_Off offset = 0, next = 0;
  size_t header_size = 0;
  for (;;) {
    const int status = dwarf_next_unit(dwarf, offset, &next, &header_size, nullptr, nullptr,
                                       nullptr, nullptr, nullptr, nullptr);
    if (status == 1) return true;
    Dwarf_Die die;
    if (status != 0 || dwarf_offdie(dwarf, offset + header_size, &die) == nullptr) return false;
    offset = next;
  }
}

}  // namespace

// The functions and inlined instances of one compilation unit with their address ranges, read in
// one walk of its DIE tree. libdw's dwarf_getscopes walks the tree again for every address, which
// made a few hundred frames cost more than llvm-symbolizer takes for them.
struct CuScopes {
  struct Entry {
    Dwarf_Off die;
    int parent;  // the enclosing function or inlined instance, -1 for none
    int depth;
    bool inlined;
  };
  struct Range {
    Dwarf_Addr start, end;
    int entry;
  };
  std::vector<Entry> entries;
  std::vector<Range> ranges;
};

namespace {

// Deeper nesting than any compiler writes is not followed (and cannot exhaust the stack).
constexpr int kMaxScopeDepth = 200;

bool may_hold_code(int tag) {
  switch (tag) {
    case DW_TAG_subprogram:
    case DW_TAG_inlined_subroutine:
    case DW_TAG_lexical_block:
    case DW_TAG_namespace:
    case DW_TAG_class_type:
    case DW_TAG_structure_type:
    case DW_TAG_union_type:
      return true;
    default:
      return false;
  }
}

void collect_scopes(Dwarf_Die* parent, int parent_entry, int depth, CuScopes* scopes) {
  Dwarf_Die child;
  if (depth > kMaxScopeDepth || dwarf_child(parent, &child) != 0) return;
  do {
    const int tag = dwarf_tag(&child);
    int enclosing = parent_entry;
    if (tag == DW_TAG_subprogram || tag == DW_TAG_inlined_subroutine) {
      const int index = static_cast<int>(scopes->entries.size());
      scopes->entries.push_back(
          {dwarf_dieoffset(&child), parent_entry, depth, tag == DW_TAG_inlined_subroutine});
      Dwarf_Addr base, start, end;
      for (ptrdiff_t offset = 0;
           (offset = dwarf_ranges(&child, offset, &base, &start, &end)) > 0;) {
        scopes->ranges.push_back({start, end, index});
      }
      enclosing = index;
    }
    if (may_hold_code(tag)) collect_scopes(&child, enclosing, depth + 1, scopes);
  } while (dwarf_siblingof(&child, &child) == 0);
}

// The chain of scope entries at address, innermost first.
std::vector<int> scope_chain(const CuScopes& scopes, Dwarf_Addr address) {
  int innermost = -1;
  for (const CuScopes::Range& range : scopes.ranges) {
    if (address < range.start || address >= range.end) continue;
    if (innermost < 0 || scopes.entries[range.entry].depth > scopes.entries[innermost].depth) {
      innermost = range.entry;
    }
  }
  std::vector<int> chain;
  for (int at = innermost; at >= 0 && chain.size() <= kMaxScopeDepth;
       at = scopes.entries[at].parent) {
    chain.push_back(at);
  }
  return chain;
}

}  // namespace

struct Resolver::Module {
  Dwfl* dwfl = nullptr;
  Dwfl_Module* mod = nullptr;
  std::map<Dwarf_Off, CuScopes> units;  // by the unit DIE's offset
  ~Module() {
    if (dwfl != nullptr) dwfl_end(dwfl);
  }
};

Resolver::Resolver(Diagnostics* diagnostics) : diagnostics_(diagnostics) {}
Resolver::~Resolver() = default;

Resolver::Module* Resolver::module(const std::string& path, bool expects_dwarf) {
  auto found = modules_.find(path);
  if (found != modules_.end()) return found->second.get();
  auto module = std::make_unique<Module>();
  module->dwfl = dwfl_begin(&kCallbacks);
  if (module->dwfl != nullptr) {
    dwfl_report_begin(module->dwfl);
    // Laid out at the file's own virtual addresses: tombstone pcs are ELF-relative, load bias
    // included.
    module->mod = dwfl_report_elf(module->dwfl, path.c_str(), path.c_str(), -1, 0, true);
    dwfl_report_end(module->dwfl, nullptr, nullptr);
  }
  if (module->mod == nullptr) {
    diagnostics_->warn_once(path, std::string("cannot read: ") + dwfl_errmsg(-1) + " (skipped)");
  } else {
    Dwarf_Addr bias = 0;
    // libdwfl remembers the failure: later lookups quietly use the symbol table.
    Dwarf* dwarf = dwfl_module_getdwarf(module->mod, &bias);
    if (dwarf == nullptr && expects_dwarf) {
      diagnostics_->warn_once(
          path, std::string("cannot read DWARF: ") + dwfl_errmsg(-1) + " (using the symbol table)");
    } else if (dwarf != nullptr && !units_readable(dwarf)) {
      diagnostics_->warn_once(path, std::string("corrupt DWARF: ") + dwarf_errmsg(-1) +
                                        " (using the symbol table where it fails)");
    }
  }
  Module* result = module.get();
  modules_.emplace(path, std::move(module));
  return result;
}

Resolution Resolver::compute(Module* m, uint64_t pc) {
  Resolution result;
  if (m->mod == nullptr) return result;
  GElf_Off symbol_offset = 0;
  GElf_Sym symbol;
  const char* symbol_name =
      dwfl_module_addrinfo(m->mod, pc, &symbol_offset, &symbol, nullptr, nullptr, nullptr);

  Dwarf_Addr bias = 0;
  Dwarf_Die* cu = dwfl_module_addrdie(m->mod, pc, &bias);
  if (cu != nullptr) {
    const std::string comp_dir = attribute_string(cu, DW_AT_comp_dir);
    SourceFrame here;
    if (Dwfl_Line* line = dwfl_module_getsrc(m->mod, pc); line != nullptr) {
      const char* file = dwfl_lineinfo(line, nullptr, &here.line, &here.column, nullptr, nullptr);
      if (file != nullptr) here.file = absolute(file, comp_dir);
      result.has_lines = true;
    }
    Dwarf_Files* files = nullptr;
    size_t file_count = 0;
    if (dwarf_getsrcfiles(cu, &files, &file_count) != 0) file_count = 0;

    Dwarf* dwarf = dwfl_module_getdwarf(m->mod, &bias);
    auto unit = m->units.find(dwarf_dieoffset(cu));
    if (unit == m->units.end()) {
      unit = m->units.emplace(dwarf_dieoffset(cu), CuScopes()).first;
      collect_scopes(cu, -1, 0, &unit->second);
    }
    std::optional<Dwarf_Addr> function_entry;
    for (int index : scope_chain(unit->second, pc - bias)) {
      const CuScopes::Entry& entry = unit->second.entries[static_cast<size_t>(index)];
      Dwarf_Die die;
      if (dwarf == nullptr || dwarf_offdie(dwarf, entry.die, &die) == nullptr) {
        diagnostics_->warn_once(
            dwfl_module_info(m->mod, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            std::string("corrupt DWARF: ") + dwarf_errmsg(-1));
        break;
      }
      SourceFrame frame = here;
      frame.function = function_name(&die);
      frame.inlined = entry.inlined;
      result.frames.push_back(frame);
      if (!frame.inlined) {
        Dwarf_Addr entry = 0;
        if (dwarf_entrypc(&die, &entry) == 0 && entry <= pc - bias) function_entry = entry;
        break;
      }
      // The caller's location is where this function was inlined.
      const int call_file = attribute_number(&die, DW_AT_call_file);
      const char* name =
          file_count != 0 && static_cast<size_t>(call_file) < file_count
              ? dwarf_filesrc(files, static_cast<size_t>(call_file), nullptr, nullptr)
              : nullptr;
      here.file = name != nullptr ? absolute(name, comp_dir) : std::string();
      here.line = attribute_number(&die, DW_AT_call_line);
      here.column = attribute_number(&die, DW_AT_call_column);
    }
    if (result.frames.empty() && result.has_lines) {
      // Code with a line table but no function entries (assembly).
      result.frames.push_back(here);
    }
    // The function that holds the code is named by the symbol table where it has a name, as
    // llvm-symbolizer does: DWARF gives static functions no linkage name (so no parameters), and
    // compiler clones (".constprop.0") exist only there.
    if (!result.frames.empty() && symbol_name != nullptr)
      result.frames.back().function = demangle(symbol_name);
    // A function whose line table has no row for pc still says where in it pc lies.
    if (!result.has_lines && !result.frames.empty()) {
      if (symbol_name != nullptr) {
        result.symbol_offset = symbol_offset;
      } else if (function_entry) {
        result.symbol_offset = pc - bias - *function_entry;
      }
    }
  }
  if (result.frames.empty() && symbol_name != nullptr) {
    SourceFrame frame;
    frame.function = demangle(symbol_name);
    result.frames.push_back(frame);
    result.has_lines = false;
    result.symbol_offset = symbol_offset;
  }
  return result;
}

const Resolution& Resolver::resolve(const std::string& path, bool expects_dwarf, uint64_t pc) {
  auto& per_file = cache_[path];
  auto found = per_file.find(pc);
  if (found != per_file.end()) return found->second;
  Resolution result = compute(module(path, expects_dwarf), pc);
  return per_file.emplace(pc, std::move(result)).first->second;
}

}  // namespace symbolizer
