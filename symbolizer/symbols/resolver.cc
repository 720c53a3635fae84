#include "symbols/resolver.h"

#include "symbols/symbol_table.h"

#include <cxxabi.h>
#include <dwarf.h>
#include <elfutils/libdwfl.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <set>
#include <utility>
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
// one walk of its DIE tree, and the unit's address space cut into segments that each know their
// innermost scope: an address costs one binary search however large the unit is.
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
  struct Segment {
    Dwarf_Addr start;  // up to the next segment's start
    int entry;         // the innermost scope there, -1 for none
  };
  std::vector<Entry> entries;
  std::vector<Range> ranges;  // only while the segments are built
  std::vector<Segment> segments;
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
        if (start < end) scopes->ranges.push_back({start, end, index});
      }
      enclosing = index;
    }
    if (may_hold_code(tag)) collect_scopes(&child, enclosing, depth + 1, scopes);
  } while (dwarf_siblingof(&child, &child) == 0);
}

// At every address the innermost scope is the deepest range that holds it, the first in DIE order
// among equally deep ones. A sweep over the range ends keeps the ranges open at each point ordered
// by that rule, so building costs n log n and every segment gets the scope a scan of all ranges
// would pick.
void build_segments(CuScopes* scopes) {
  struct Event {
    Dwarf_Addr at;
    bool opens;
    int range;
  };
  std::vector<Event> events;
  events.reserve(scopes->ranges.size() * 2);
  for (size_t i = 0; i < scopes->ranges.size(); ++i) {
    events.push_back({scopes->ranges[i].start, true, static_cast<int>(i)});
    events.push_back({scopes->ranges[i].end, false, static_cast<int>(i)});
  }
  std::sort(events.begin(), events.end(),
            [](const Event& a, const Event& b) { return a.at < b.at; });
  // (-depth, range): the first element is the deepest range, the earliest among equals.
  std::set<std::pair<int, int>> open;
  const auto key = [&](int range) {
    return std::make_pair(-scopes->entries[scopes->ranges[range].entry].depth, range);
  };
  for (size_t i = 0; i < events.size();) {
    const Dwarf_Addr at = events[i].at;
    for (; i < events.size() && events[i].at == at; ++i) {
      if (events[i].opens) {
        open.insert(key(events[i].range));
      } else {
        open.erase(key(events[i].range));
      }
    }
    const int entry = open.empty() ? -1 : scopes->ranges[open.begin()->second].entry;
    if (scopes->segments.empty() || scopes->segments.back().entry != entry)
      scopes->segments.push_back({at, entry});
  }
  scopes->ranges.clear();
  scopes->ranges.shrink_to_fit();
}

// The chain of scope entries at address, innermost first.
std::vector<int> scope_chain(const CuScopes& scopes, Dwarf_Addr address) {
  std::vector<int> chain;
  auto after = std::upper_bound(
      scopes.segments.begin(), scopes.segments.end(), address,
      [](Dwarf_Addr a, const CuScopes::Segment& segment) { return a < segment.start; });
  if (after == scopes.segments.begin()) return chain;
  for (int at = std::prev(after)->entry; at >= 0 && chain.size() <= kMaxScopeDepth;
       at = scopes.entries[static_cast<size_t>(at)].parent) {
    chain.push_back(at);
  }
  return chain;
}

// Answers kept per open file; past this many they are all dropped and found again as needed.
constexpr size_t kMaxAnswersPerFile = 1 << 16;
// Open symbol files at most, fewer when the descriptor limit is low: each holds a descriptor and a
// mapping of its file.
constexpr size_t kMaxOpenFiles = 64;

size_t open_file_limit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return kMaxOpenFiles;
  // Room for standard streams, the file being indexed, debuginfod transfers and the cache.
  const rlim_t spare = limit.rlim_cur > 64 ? limit.rlim_cur - 48 : limit.rlim_cur / 4;
  return std::clamp<size_t>(static_cast<size_t>(spare / 2), 1, kMaxOpenFiles);
}

bool is_resource_error(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM;
}

}  // namespace

struct Resolver::Module {
  Dwfl* dwfl = nullptr;
  Dwfl_Module* mod = nullptr;
  std::map<Dwarf_Off, CuScopes> units;  // by the unit DIE's offset
  std::optional<SymbolTable> symbols;
  std::unordered_map<uint64_t, std::shared_ptr<const Resolution>> answers;
  std::list<std::string>::iterator use;  // its place in Resolver::recent_
  ~Module() {
    if (dwfl != nullptr) dwfl_end(dwfl);
  }
};

Resolver::Resolver(Diagnostics* diagnostics)
    : diagnostics_(diagnostics), max_open_(open_file_limit()) {}
Resolver::~Resolver() = default;

void Resolver::close_least_recent() {
  if (recent_.empty()) return;
  modules_.erase(recent_.back());
  recent_.pop_back();
}

std::unique_ptr<Resolver::Module> Resolver::open_module(const std::string& path,
                                                        bool expects_dwarf, int* error) {
  *error = 0;
  auto module = std::make_unique<Module>();
  int fd = -1;
  // A descriptor or memory shortage is met by closing files this run does not need now.
  for (;;) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0 || !is_resource_error(errno) || recent_.empty()) break;
    close_least_recent();
  }
  if (fd < 0 && is_resource_error(errno)) {
    *error = errno;
    return module;
  }
  if (fd < 0) {
    // Gone or unreadable since it was indexed: the file's trouble, not the run's.
    diagnostics_->warn_once(path, std::string("cannot read: ") + std::strerror(errno) + " (skipped)");
    return module;
  }
  module->dwfl = dwfl_begin(&kCallbacks);
  if (module->dwfl == nullptr) {
    close(fd);
    *error = ENOMEM;
    return module;
  }
  dwfl_report_begin(module->dwfl);
  // Laid out at the file's own virtual addresses: tombstone pcs are ELF-relative, load bias
  // included. libdwfl owns the descriptor once the module is reported.
  errno = 0;
  module->mod = dwfl_report_elf(module->dwfl, path.c_str(), path.c_str(), fd, 0, true);
  const int report_errno = errno;
  dwfl_report_end(module->dwfl, nullptr, nullptr);
  if (module->mod == nullptr) {
    close(fd);
    if (is_resource_error(report_errno)) {
      *error = report_errno;
      return module;
    }
    diagnostics_->warn_once(path, std::string("cannot read: ") + dwfl_errmsg(-1) + " (skipped)");
    return module;
  }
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
  return module;
}

Resolver::Module* Resolver::module(const std::string& path, bool expects_dwarf, int* error) {
  *error = 0;
  if (auto found = modules_.find(path); found != modules_.end()) {
    recent_.splice(recent_.begin(), recent_, found->second->use);
    return found->second.get();
  }
  while (modules_.size() >= max_open_) close_least_recent();
  std::unique_ptr<Module> module = open_module(path, expects_dwarf, error);
  // A file that could not be opened for want of resources is tried again by later frames.
  if (*error != 0) return nullptr;
  recent_.push_front(path);
  module->use = recent_.begin();
  Module* result = module.get();
  modules_.emplace(path, std::move(module));
  return result;
}

Resolution Resolver::compute(Module* m, uint64_t pc) {
  Resolution result;
  if (m->mod == nullptr) return result;
  if (!m->symbols) m->symbols.emplace(m->mod);
  const std::optional<SymbolTable::Hit> hit = m->symbols->lookup(pc);
  const char* symbol_name = hit ? hit->name : nullptr;
  const uint64_t symbol_offset = hit ? hit->offset : 0;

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
      build_segments(&unit->second);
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

std::shared_ptr<const Resolution> Resolver::resolve(const std::string& path, bool expects_dwarf,
                                                   uint64_t pc) {
  int error = 0;
  Module* m = module(path, expects_dwarf, &error);
  if (m == nullptr) {
    auto failed = std::make_shared<Resolution>();
    failed->resource_error = "cannot open " + path + ": " + std::strerror(error);
    diagnostics_->resource_error(path, std::string("cannot open: ") + std::strerror(error) +
                                           " (frames not symbolized)");
    return failed;
  }
  if (auto found = m->answers.find(pc); found != m->answers.end()) return found->second;
  if (m->answers.size() >= kMaxAnswersPerFile) m->answers.clear();
  auto result = std::make_shared<const Resolution>(compute(m, pc));
  m->answers.emplace(pc, result);
  return result;
}

}  // namespace symbolizer
