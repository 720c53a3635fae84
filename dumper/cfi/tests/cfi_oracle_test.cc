// The CFI reader and CFA program against binutils' readelf on real AArch64 shared libraries: FDE
// ranges for every function symbol, and the rules and recovered registers of every row of
// --debug-dump=frames-interp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cfi/cfi.h"
#include "cfi/tests/cfi_test_util.h"
#include "memory/memory.h"
#include "memory/tests/self_reads.h"

namespace {

// Empty items are dropped, so "a;;b;" gives just a and b, and a trailing separator in the fixture
// list does not produce a nameless fixture.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string item;
  std::istringstream in(s);
  while (std::getline(in, item, sep)) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// Output arrives in pieces of at most 4095 characters, so a piece is appended to the pending line
// and the line is stored only once its newline is seen. A last line without a newline is kept too.
// If the pipe cannot be opened the result is empty, the same as for a command that prints nothing.
std::vector<std::string> run_lines(const std::string& command) {
  std::vector<std::string> lines;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return lines;
  char buffer[4096];
  std::string current;
  while (fgets(buffer, sizeof buffer, pipe) != nullptr) {
    current += buffer;
    if (!current.empty() && current.back() == '\n') {
      current.pop_back();
      lines.push_back(current);
      current.clear();
    }
  }
  if (!current.empty()) lines.push_back(current);
  pclose(pipe);
  return lines;
}

// The path is put in single quotes so that spaces survive the shell; it must not contain a single
// quote itself. Diagnostics are discarded so that only the tables reach the parsers.
std::string readelf(const std::string& args, const std::string& path) {
  return std::string(CFI_ORACLE_READELF) + " " + args + " '" + path + "' 2>/dev/null";
}

struct Section {
  uint64_t address = 0, offset = 0, size = 0;
  bool present = false;
};

std::map<std::string, Section> read_sections(const std::string& path) {
  std::map<std::string, Section> out;
  for (const std::string& line : run_lines(readelf("-SW", path))) {
    // The section index is printed as "[ 1]" or "[10]", which would split into two words or one.
    // Cutting after the bracket puts the name at word 0, the address at 2, the offset at 3 and the
    // size at 4. The heading row passes as well and lands under the key "Name", which no lookup
    // asks for.
    size_t close = line.find(']');
    if (line.find('[') == std::string::npos || close == std::string::npos) continue;
    std::vector<std::string> w = words(line.substr(close + 1));
    if (w.size() < 5) continue;
    Section s;
    s.address = strtoull(w[2].c_str(), nullptr, 16);
    s.offset = strtoull(w[3].c_str(), nullptr, 16);
    s.size = strtoull(w[4].c_str(), nullptr, 16);
    s.present = true;
    out[w[0]] = s;
  }
  return out;
}

struct Symbol {
  std::string name;
  uint64_t value, size;
};

std::vector<Symbol> read_functions(const std::string& path) {
  std::vector<Symbol> out;
  for (const std::string& line : run_lines(readelf("-sW", path))) {
    std::vector<std::string> w = words(line);
    if (w.size() < 8 || w[3] != "FUNC" || w[6] == "UND" || w[6] == "ABS") continue;
    // The value column is hexadecimal without a prefix, but the size is decimal until it grows
    // large and then gets a 0x prefix, hence base 0. Symbols of size 0 are left out because the
    // range test computes the last byte as value + size - 1.
    Symbol s{w[7], strtoull(w[1].c_str(), nullptr, 16), strtoull(w[2].c_str(), nullptr, 0)};
    if (s.size > 0) out.push_back(s);
  }
  return out;
}

// One line of the interpreted table, kept as text: cells[i] belongs to columns[i] of the Table
// that holds the row. The row applies from loc up to the loc of the next row, or to the end of the
// FDE.
struct Row {
  uint64_t loc;
  std::string cfa;
  std::vector<std::string> cells;
};

struct Table {
  std::vector<std::string> columns;
  std::vector<Row> rows;
};

// Filled in two passes: the range, the CIE offset and negates_ra come from the raw dump, the table
// from the interpreted one. The cie value is the key into the cies map of the same section.
struct OracleFde {
  uint64_t begin = 0, end = 0, cie = 0;
  bool negates_ra = false;
  Table table;
};

struct OracleSection {
  std::vector<OracleFde> fdes;
  std::map<uint64_t, Table> cies;
};

// Entries of --debug-dump=frames (ranges, opcodes) and frames-interp (rows), per section name.
std::map<std::string, OracleSection> read_frames(const std::string& path) {
  std::map<std::string, OracleSection> out;
  // The raw dump must come first because it creates the FDE records; the interpreted pass only
  // attaches rows to them. The n-th FDE of a section in one dump is taken to be the n-th in the
  // other. As the second pass adds no FDEs, its table pointers into the vectors stay valid.
  for (int interp = 0; interp < 2; ++interp) {
    std::string section;
    Table* table = nullptr;
    OracleFde* fde = nullptr;
    std::map<std::string, size_t> next_fde;
    for (const std::string& line : run_lines(readelf(interp ? "--debug-dump=frames-interp" : "--debug-dump=frames", path))) {
      const std::string contents = "Contents of the ";
      if (line.compare(0, contents.size(), contents) == 0) {
        section = words(line.substr(contents.size()))[0];
        table = nullptr;
        fde = nullptr;
        continue;
      }
      unsigned long long offset, length, id, cie, begin, end;
      if (sscanf(line.c_str(), "%llx %llx %llx FDE cie=%llx pc=%llx..%llx", &offset, &length, &id, &cie,
                 &begin, &end) == 6) {
        OracleSection& os = out[section];
        if (!interp) {
          os.fdes.push_back(OracleFde{begin, end, cie, false, {}});
          fde = &os.fdes.back();
        } else {
          size_t i = next_fde[section]++;
          fde = i < os.fdes.size() ? &os.fdes[i] : nullptr;
          table = fde != nullptr ? &fde->table : nullptr;
        }
        continue;
      }
      if (line.find(" CIE") != std::string::npos &&
          sscanf(line.c_str(), "%llx %llx %llx", &offset, &length, &id) == 3) {
        // Forgetting the current FDE keeps opcodes listed under this CIE from being credited to
        // the FDE printed before it.
        fde = nullptr;
        table = interp ? &out[section].cies[offset] : nullptr;
        continue;
      }
      if (!interp) {
        if (fde != nullptr && line.find("DW_CFA_AARCH64_negate_ra_state") != std::string::npos) {
          fde->negates_ra = true;
        }
        continue;
      }
      if (table == nullptr) continue;
      std::vector<std::string> w = words(line);
      if (w.size() >= 2 && w[0] == "LOC" && w[1] == "CFA") {
        // Words 0 and 1 are the LOC and CFA headings, so the register columns start at word 2,
        // just as the cells do in the rows below.
        table->columns.assign(w.begin() + 2, w.end());
      } else if (w.size() >= 2 && w[0].size() == 16) {
        Row row{strtoull(w[0].c_str(), nullptr, 16), w[1], {w.begin() + 2, w.end()}};
        table->rows.push_back(row);
      }
    }
  }
  return out;
}

// DWARF number of a readelf register name: x0..x30, sp, and ra (the CIE's column 30); -1 otherwise.
int register_number(const std::string& name) {
  if (name == "sp") return 31;
  if (name == "ra") return 30;
  // The length check matters: for a bare "x" the conversion would stop at the end of the string
  // with 0 and pass as x0. Names such as "xzr" or "x31" fail the checks below and give -1.
  if (name.size() >= 2 && name[0] == 'x') {
    char* end = nullptr;
    long n = strtol(name.c_str() + 1, &end, 10);
    if (*end == 0 && n >= 0 && n <= 30) return (int)n;
  }
  return -1;
}

// The readers borrow the source and do not own it. A null source means the file could not be
// opened or measured; a null reader means its section is absent, was refused, or the file could
// not be mapped.
struct Fixture {
  MemorySource* source = nullptr;
  CfiReader* hdr = nullptr;
  CfiReader* eh = nullptr;
  CfiReader* debug = nullptr;
};

Fixture open_fixture(const std::string& path, const std::map<std::string, Section>& sections) {
  Fixture f;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return f;
  f.source = file_memory_create();
  FileMemory* memory = file_memory_state(f.source);
  memory->fd = fd;
  if (file_memory_map(memory, ~0ull, 0, (uint64_t)st.st_size) != 0) return f;
  auto get = [&](const char* name) {
    auto it = sections.find(name);
    return it == sections.end() ? Section() : it->second;
  };
  Section hdr = get(".eh_frame_hdr"), eh = get(".eh_frame"), debug = get(".debug_frame");
  // The readers work in file offsets while readelf prints virtual addresses, and the bias turns
  // one into the other. With .eh_frame at address 0x12000 and offset 0x2000 the bias is 0x10000,
  // so a pc-relative field at file offset 0x2010 is resolved against 0x12010. The header table
  // gets a bias of its own, since its section may be mapped with a different difference.
  const uint64_t eh_bias = eh.address - eh.offset;
  if (hdr.present) {
    cfi_reader_create(&f.hdr, f.source, getpid(), eh_bias, hdr.address - hdr.offset, hdr.offset, hdr.size,
                      CFI_EH_FRAME_HDR);
  }
  if (eh.present) {
    cfi_reader_create(&f.eh, f.source, getpid(), eh_bias, 0, eh.offset, eh.size, CFI_EH_FRAME);
  }
  if (debug.present) {
    // No bias is needed here: the reader uses it only as the base of pc-relative values, and the
    // addresses in .debug_frame are absolute.
    cfi_reader_create(&f.debug, f.source, getpid(), 0, 0, debug.offset, debug.size, CFI_DEBUG_FRAME);
  }
  return f;
}

void close_fixture(Fixture& f) {
  for (CfiReader* r : {f.hdr, f.eh, f.debug}) cfi_reader_free(r);
  memory_source_release(f.source);
}

// Ranges are half-open, so a pc equal to end belongs to the next function. A null result is an
// expectation as well: the reader must then find nothing either.
const OracleFde* covering(const OracleSection& section, uint64_t pc) {
  for (const OracleFde& f : section.fdes) {
    if (pc >= f.begin && pc < f.end) return &f;
  }
  return nullptr;
}

class CfiOracle : public ::testing::TestWithParam<std::string> {};

// Every function symbol: the FDE found for its first and last byte is the one readelf prints.
TEST_P(CfiOracle, FdeRangesOfEveryFunction) {
  const std::string path = GetParam();
  auto sections = read_sections(path);
  auto frames = read_frames(path);
  auto functions = read_functions(path);
  ASSERT_FALSE(functions.empty()) << path;
  Fixture f = open_fixture(path, sections);
  ASSERT_NE(f.source, nullptr);
  // Creation reports refusal only through a null reader, and the loop below skips null readers.
  // Without these checks a section that the reader wrongly refuses would go untested unnoticed.
  if (sections.count(".eh_frame_hdr")) {
    ASSERT_NE(f.hdr, nullptr);
  }
  if (sections.count(".eh_frame")) {
    ASSERT_NE(f.eh, nullptr);
  }
  if (sections.count(".debug_frame")) {
    ASSERT_NE(f.debug, nullptr);
  }

  struct Pair {
    CfiReader* reader;
    const char* section;
  };
  // The table search and the linear walk are both held against the .eh_frame entries, so the two
  // lookup paths have to agree on the same FDEs.
  const Pair pairs[] = {{f.hdr, ".eh_frame"}, {f.eh, ".eh_frame"}, {f.debug, ".debug_frame"}};
  size_t matched = 0;
  for (const Pair& p : pairs) {
    if (p.reader == nullptr) continue;
    const OracleSection& os = frames[p.section];
    ASSERT_FALSE(os.fdes.empty()) << p.section;
    // A linear walk costs the whole section per lookup: over tens of thousands of FDEs it is
    // checked on an even sample, the table search on everything.
    const size_t stride = p.reader->kind == CFI_EH_FRAME_HDR ? 1 : std::max<size_t>(1, functions.size() / 300);
    // With 45000 symbols the stride is 150 and 300 of them are looked up; with 200 the division
    // gives 0, which is raised to 1 because a zero stride would never advance.
    for (size_t k = 0; k < functions.size(); k += stride) {
      const Symbol& s = functions[k];
      for (uint64_t pc : {s.value, s.value + s.size - 1}) {
        SCOPED_TRACE(::testing::Message() << p.section << " " << s.name << " pc 0x" << std::hex << pc);
        const OracleFde* want = covering(os, pc);
        FdeInfo got;
        const StatusCode status = cfi_find_fde(p.reader, pc, &got);
        // Both directions count: missing a covered pc fails, and so does returning an FDE for a pc
        // that readelf shows as uncovered.
        ASSERT_EQ(status == STATUS_OK, want != nullptr) << status;
        if (status != STATUS_OK) continue;
        EXPECT_EQ(got.pc_begin, want->begin);
        EXPECT_EQ(got.pc_end, want->end);
        ++matched;
      }
    }
  }
  EXPECT_GT(matched, 0u);
  close_fixture(f);
}

// A stack of this process for cfi_step to read, and the registers a frame starts with. Saved words
// carry bits 48..54 as a pointer-authentication code would.
struct FakeStack {
  std::vector<uint64_t> words = std::vector<uint64_t>(24576);
  uint64_t lo = 0, hi = 0;
  RegisterSet base;
  FakeStack() {
    // Each word carries its own index, so a load from the wrong slot shows up as a wrong value.
    // The index stays below 0x6000 and does not disturb the other bits: word 4098 is
    // 0x00550000abc01002.
    for (size_t i = 0; i < words.size(); ++i) words[i] = 0x0055000000000000ull | (0xabc00000ull + i);
    lo = (uint64_t)words.data();
    hi = lo + words.size() * 8;
    for (int i = 0; i < REG_COUNT; ++i) base.r[i] = 0x7000 + i;
    // SP and x29 are placed well inside the buffer so that frames based on either leave room on
    // both sides. With CFA sp+32, a cell "c-16" reads sp+16, which is word 4098.
    base.r[REG_SP] = lo + 4096 * 8;
    base.r[29] = lo + 8192 * 8;
    // Not zero, so a function that has not saved its return address does not look like the end of
    // the stack, and without high bits, so masking leaves it unchanged.
    base.r[30] = 0x0000000000123450ull;
  }
  bool holds(uint64_t at) const { return at >= lo && at + 8 <= hi; }
  // Valid only for an address that holds() accepted; there is no bounds check here.
  uint64_t at(uint64_t address) const { return words[(address - lo) / 8]; }
};

// The rows of an FDE; an FDE without rows of its own runs only its CIE's.
Table rows_of(const OracleSection& section, const OracleFde& fde) {
  if (!fde.table.rows.empty()) return fde.table;
  auto cie = section.cies.find(fde.cie);
  if (cie == section.cies.end() || cie->second.rows.empty()) {
    ADD_FAILURE() << "FDE 0x" << std::hex << fde.begin << " has no rows and no CIE rows";
    return Table();
  }
  // A copy, because other FDEs may share this CIE. Its first row is moved to the start of the FDE
  // and, being the only one left, then applies to the whole range.
  Table table = cie->second;
  table.rows.resize(1);
  table.rows[0].loc = fde.begin;
  return table;
}

// What the registers after the step must be, as the row's rules describe them.
struct Expected {
  RegisterSet regs;
  uint64_t cfa = 0;
  bool in_stack = true;  // every saved value lies in the fake stack
  bool ra_saved = false;
};

// The CFA "reg+off" of the row against the program's CFA rule.
void check_cfa(const Row& row, const CfiRow& rules, const FakeStack& stack, Expected* expected) {
  // "sp+32" splits into "sp" and "+32"; the sign stays with the number, so "x29-16" gives -16. A
  // CFA printed without an offset, such as an expression, fails the test here.
  size_t plus = row.cfa.find_first_of("+-");
  ASSERT_NE(plus, std::string::npos);
  int cfa_reg = register_number(row.cfa.substr(0, plus));
  int64_t cfa_off = strtoll(row.cfa.c_str() + plus, nullptr, 10);
  ASSERT_EQ(rules.cfa.kind, RULE_REGISTER);
  EXPECT_EQ((int)rules.cfa.reg, cfa_reg);
  EXPECT_EQ((int64_t)rules.cfa.offset, cfa_off);
  ASSERT_GE(cfa_reg, 0);
  expected->cfa = stack.base.r[cfa_reg] + cfa_off;
}

// One cell of the row ("u", "s", "c-16", "v+8", a register) against the register's rule.
void check_cell(const std::string& cell, int reg, const RegRule& r, const FakeStack& stack,
                Expected* expected) {
  if (cell == "u") {
    // readelf also prints "u" for a register that is only saved in a later row, where the program
    // still has its initial RULE_SAME, so both kinds are accepted.
    EXPECT_TRUE(r.kind == RULE_SAME || r.kind == RULE_UNDEFINED);
  } else if (cell == "s") {
    EXPECT_EQ(r.kind, RULE_SAME);
  } else if (cell[0] == 'c') {
    EXPECT_EQ(r.kind, RULE_OFFSET);
    int64_t n = strtoll(cell.c_str() + 1, nullptr, 10);
    EXPECT_EQ((int64_t)r.offset, n);
    const uint64_t at = expected->cfa + n;
    if (stack.holds(at)) {
      expected->regs.r[reg] = stack.at(at);
    } else {
      expected->in_stack = false;
    }
    // Noted even when the slot lies outside the fake stack: the signing check needs only the rule,
    // not the value.
    if (reg == 30) expected->ra_saved = true;
  } else if (cell[0] == 'v') {
    EXPECT_EQ(r.kind, RULE_VAL_OFFSET);
    int64_t n = strtoll(cell.c_str() + 1, nullptr, 10);
    EXPECT_EQ((int64_t)r.offset, n);
    expected->regs.r[reg] = expected->cfa + n;
  } else if (register_number(cell) >= 0) {
    EXPECT_EQ(r.kind, RULE_REGISTER);
    EXPECT_EQ((int)r.reg, register_number(cell));
    // Taken from the registers before the step, not from the expected set, which an earlier cell
    // of this row may already have changed.
    expected->regs.r[reg] = stack.base.r[register_number(cell)];
  } else {
    ADD_FAILURE() << "rule not understood";
  }
}

// Every column of the row; registers the row does not list keep RULE_SAME.
void check_register_rules(const Table& table, const Row& row, const CfiRow& rules,
                          const FakeStack& stack, Expected* expected) {
  std::vector<bool> listed(CFI_UNWOUND_REGISTERS, false);
  for (size_t c = 0; c < table.columns.size() && c < row.cells.size(); ++c) {
    int reg = register_number(table.columns[c]);
    if (reg < 0) continue;  // vector registers: accepted, never applied
    listed[reg] = true;
    SCOPED_TRACE(table.columns[c] + " " + row.cells[c]);
    check_cell(row.cells[c], reg, rules.regs[reg], stack, expected);
  }
  for (uint64_t m = 0; m < CFI_UNWOUND_REGISTERS; ++m) {
    // Catches a rule the program invents for a register that readelf does not mention.
    if (!listed[m]) {
      EXPECT_EQ(rules.regs[m].kind, RULE_SAME) << "register " << m;
    }
  }
}

// The authentication state: unsigned at the entry, signed wherever the return address is saved in
// a function built with pointer authentication. Returns whether the row counts as signed.
bool check_signing(const OracleFde& fde, uint64_t pc, const CfiRow& rules, const Expected& expected) {
  if (!fde.negates_ra) {
    EXPECT_EQ(rules.ra_signed, 0);
    return false;
  }
  if (pc == fde.begin) {
    EXPECT_EQ(rules.ra_signed, 0);
  }
  // While the return address is still in its register the row may lie on either side of the
  // signing instruction, so neither state can be demanded.
  if (!expected.ra_saved) return false;
  EXPECT_EQ(rules.ra_signed, 1);
  return true;
}

// cfi_step over the fake stack gives the registers the rules describe.
void check_step(CfiReader* reader, uint64_t pc, const CfiRow& rules, const FakeStack& stack,
                Expected expected) {
  RegisterSet regs = stack.base;
  int32_t finished = 0;
  ASSERT_EQ(cfi_step(reader, &regs, pc, 0, &finished), 0);
  expected.regs.r[REG_SP] = expected.cfa;
  uint64_t ra = rules.regs[30].kind == RULE_UNDEFINED ? 0 : expected.regs.r[30];
  // Only PC loses the authentication bits; x30 is expected exactly as loaded. A saved
  // 0x00550000abc01002 gives PC 0xabc01002 in a signed row and stays whole in an unsigned one. An
  // undefined return address gives PC 0, which must set finished.
  expected.regs.r[REG_PC] = rules.ra_signed ? ra & 0x0000ffffffffffffull : ra;
  EXPECT_EQ(finished, expected.regs.r[REG_PC] == 0 ? 1 : 0);
  for (int m = 0; m < REG_COUNT; ++m) EXPECT_EQ(regs.r[m], expected.regs.r[m]) << "register " << m;
}

struct RowCounts {
  size_t rows = 0, register_sets = 0, signed_rows = 0;
};

// One row at one pc: the program's rules, the signing state and, when the stack holds every saved
// value, the registers of the step.
void check_row(CfiReader* reader, const OracleFde& fde, const Table& table, const Row& row,
               uint64_t pc, const FakeStack& stack, bool step_values, RowCounts* counts) {
  FdeInfo info;
  ASSERT_EQ(cfi_find_fde(reader, pc, &info), STATUS_OK);
  CfiRow rules;
  ASSERT_EQ(cfi_run_program(reader, &info, pc, &rules), 0);
  ++counts->rows;
  Expected expected;
  expected.regs = stack.base;
  // An ASSERT inside a helper returns only from that helper. Without this wrapper the row would go
  // on with a CFA of 0 and report misleading mismatches.
  ASSERT_NO_FATAL_FAILURE(check_cfa(row, rules, stack, &expected));
  check_register_rules(table, row, rules, stack, &expected);
  if (check_signing(fde, pc, rules, expected)) ++counts->signed_rows;
  // The rules have been compared by now; only the step is skipped when its reads would leave the
  // buffer. A CFA equal to hi is allowed because saved slots lie below it.
  if (!step_values || !expected.in_stack || expected.cfa < stack.lo || expected.cfa > stack.hi) return;
  check_step(reader, pc, rules, stack, expected);
  ++counts->register_sets;
}

// Every row of frames-interp, at its first and its last pc: the same CFA and register rules, and
// cfi_step recovers the registers those rules describe from a fake stack.
TEST_P(CfiOracle, RowsMatchFramesInterp) {
  const std::string path = GetParam();
  auto sections = read_sections(path);
  auto frames = read_frames(path);
  Fixture f = open_fixture(path, sections);
  ASSERT_NE(f.source, nullptr);
  const bool step_values = self_reads_work();
  const FakeStack stack;

  struct Pair {
    CfiReader* reader;
    const char* section;
  };
  const Pair pairs[] = {{f.hdr, ".eh_frame"}, {f.eh, ".eh_frame"}, {f.debug, ".debug_frame"}};
  RowCounts counts;
  for (const Pair& p : pairs) {
    if (p.reader == nullptr) continue;
    const OracleSection& os = frames[p.section];
    const size_t stride = p.reader->kind == CFI_EH_FRAME_HDR ? 1 : std::max<size_t>(1, os.fdes.size() / 300);
    for (size_t k = 0; k < os.fdes.size(); k += stride) {
      const OracleFde& fde = os.fdes[k];
      const Table table = rows_of(os, fde);
      for (size_t i = 0; i < table.rows.size(); ++i) {
        const Row& row = table.rows[i];
        const uint64_t next = i + 1 < table.rows.size() ? table.rows[i + 1].loc : fde.end;
        // The last pc shows that a row holds right up to the next one: rows at 0x1000 and 0x1004
        // have the first checked at 0x1000 and 0x1003.
        for (uint64_t pc : {row.loc, next - 1}) {
          SCOPED_TRACE(::testing::Message() << p.section << " FDE 0x" << std::hex << fde.begin << " pc 0x" << pc
                                            << " CFA " << row.cfa);
          check_row(p.reader, fde, table, row, pc, stack, step_values, &counts);
        }
      }
    }
  }
  close_fixture(f);
  EXPECT_GT(counts.rows, 0u);
  if (step_values) {
    // Rows whose slots fall outside the fake stack are skipped silently, so this guards against
    // the step hardly being exercised at all.
    EXPECT_GT(counts.register_sets, counts.rows / 2);
  }
  // Chosen by the path alone: "pac" anywhere in it, directories included, demands at least one
  // signed row.
  if (path.find("pac") != std::string::npos) {
    EXPECT_GT(counts.signed_rows, 0u);
  }
  printf("%s: %zu rows, %zu register sets, %zu signed rows\n", path.c_str(), counts.rows,
         counts.register_sets, counts.signed_rows);
}

std::vector<std::string> fixture_list() { return split(CFI_ORACLE_FIXTURES, ';'); }

// gtest accepts only letters, digits and underscores in a parameter name, so "lib/foo-pac.so"
// becomes "foo_pac_so". Names must also be unique, so two fixtures may not share a file name, even
// in different directories, or differ only in punctuation.
std::string fixture_name(const ::testing::TestParamInfo<std::string>& info) {
  std::string name = info.param.substr(info.param.rfind('/') + 1);
  for (char& c : name) {
    if (!isalnum((unsigned char)c)) c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, CfiOracle, ::testing::ValuesIn(fixture_list()), fixture_name);

}  // namespace
