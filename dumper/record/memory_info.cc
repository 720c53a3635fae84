// The memory info section: /proc/meminfo, status and limits copied, and the smaps counters of the
// crashed process summed per memory category.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "common/deadline.h"
#include "common/retry.h"
#include "common/text_words.h"
#include "output/output.h"
#include "record/memory_info.h"
#include "record/record.h"
#include "snapshot/line_reader.h"
#include "snapshot/proc_parse.h"
#include "snapshot/snapshot.h"

const char* const MEMORY_CATEGORY_NAMES[MEMORY_CATEGORY_COUNT] = {
    "Native Heap", "Dalvik Heap", "Dalvik Other", "Stack", "Cursor", "Ashmem", "Gfx dev",
    "Other dev", ".so mmap", ".jar mmap", ".apk mmap", ".ttf mmap", ".dex mmap", ".oat mmap",
    ".art mmap", "Other mmap", "Unknown", ".Heap", ".LOS", ".Zygote", ".NonMoving",
    ".LinearAlloc", ".GC", ".JITCache", ".CompilerMetadata", ".IndirectRef", ".Boot vdex",
    ".App dex", ".App vdex", ".App art", ".Boot art",
};

namespace {

constexpr size_t SMAPS_LINE_SIZE = 1024;
constexpr size_t PROC_LINE_SIZE = 512;
// A copied line, indented and ended, fits the 1024-byte buffer of write_fmt, so it was never cut.
static_assert(PROC_LINE_SIZE + 3 < 1024, "copied lines are written whole");
constexpr size_t PATH_SIZE = 64;
constexpr char DELETED_SUFFIX[] = " (deleted)";

struct DevicePrefix {
  const char* prefix;
  int main;
  int sub;
};

// Tried in order after "/dev/kgsl-3d0" and the non-ashmem devices.
constexpr DevicePrefix ASHMEM_CLASSES[] = {
    {"/dev/ashmem/dalvik-LinearAlloc", MEMORY_DALVIK_OTHER, MEMORY_SUB_LINEAR_ALLOC},
    {"/dev/ashmem/dalvik-alloc space", MEMORY_DALVIK_HEAP, MEMORY_SUB_HEAP},
    {"/dev/ashmem/dalvik-main space", MEMORY_DALVIK_HEAP, MEMORY_SUB_HEAP},
    {"/dev/ashmem/dalvik-large object space", MEMORY_DALVIK_HEAP, MEMORY_SUB_LOS},
    {"/dev/ashmem/dalvik-free list large object space", MEMORY_DALVIK_HEAP, MEMORY_SUB_LOS},
    {"/dev/ashmem/dalvik-non moving space", MEMORY_DALVIK_HEAP, MEMORY_SUB_NON_MOVING},
    {"/dev/ashmem/dalvik-zygote space", MEMORY_DALVIK_HEAP, MEMORY_SUB_ZYGOTE},
    {"/dev/ashmem/dalvik-indirect ref", MEMORY_DALVIK_OTHER, MEMORY_SUB_INDIRECT_REF},
    {"/dev/ashmem/dalvik-jit-code-cache", MEMORY_DALVIK_OTHER, MEMORY_SUB_JIT_CACHE},
    {"/dev/ashmem/dalvik-data-code-cache", MEMORY_DALVIK_OTHER, MEMORY_SUB_JIT_CACHE},
    {"/dev/ashmem/dalvik-CompilerMetadata", MEMORY_DALVIK_OTHER, MEMORY_SUB_COMPILER_METADATA},
    {"/dev/ashmem/dalvik-", MEMORY_DALVIK_OTHER, MEMORY_SUB_GC},
    {"/dev/ashmem/CursorWindow", MEMORY_CURSOR, MEMORY_UNKNOWN},
    {"/dev/ashmem/libc malloc", MEMORY_NATIVE_HEAP, MEMORY_UNKNOWN},
};

// Whether text begins with the first length bytes of prefix (which holds no NUL among them). A
// loop of its own: the text differs within a byte or two, far sooner than a strncmp call is set up,
// and this runs for every map and every smaps line.
bool has_prefix(const char* text, const char* prefix, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (text[i] != prefix[i]) return false;
  }
  return true;
}

template <size_t N>
bool starts_with(const char* text, const char (&prefix)[N]) {
  return has_prefix(text, prefix, N - 1);
}

template <size_t N>
bool ends_with(const char* text, size_t length, const char (&suffix)[N]) {
  return length >= N - 1 && has_prefix(text + length - (N - 1), suffix, N - 1);
}

bool is_boot_image(const char* name) {
  return strstr(name, "@boot") != nullptr || strstr(name, "/boot") != nullptr;
}

MemoryClass classify_device(const char* name) {
  if (starts_with(name, "/dev/kgsl-3d0")) return {MEMORY_GFX_DEV, MEMORY_UNKNOWN, false};
  if (!starts_with(name, "/dev/ashmem")) return {MEMORY_OTHER_DEV, MEMORY_UNKNOWN, false};
  for (const DevicePrefix& d : ASHMEM_CLASSES) {
    if (has_prefix(name, d.prefix, strlen(d.prefix))) return {d.main, d.sub, false};
  }
  return {MEMORY_ASHMEM, MEMORY_UNKNOWN, false};
}

bool has_sub_category(int main) {
  return main == MEMORY_DALVIK_HEAP || main == MEMORY_DALVIK_OTHER || main == MEMORY_DEX ||
         main == MEMORY_ART;
}

void add_counters(MemoryCounters* to, const MemoryCounters* from) {
  to->pss += from->pss;
  to->swappable_pss += from->swappable_pss;
  to->private_dirty += from->private_dirty;
  to->shared_dirty += from->shared_dirty;
  to->private_clean += from->private_clean;
  to->shared_clean += from->shared_clean;
  to->swap += from->swap;
  to->swap_pss += from->swap_pss;
}

// The counters the tables use, by the text that comes before their value on an smaps line. Each
// name is at most 16 bytes, and is also kept as two words to compare a line's first 16 bytes with.
struct CounterName {
  const char* text;
  size_t length;
  uint64_t MemoryCounters::*field;
  uint64_t head, head_mask, tail, tail_mask;
};
template <size_t N>
constexpr CounterName counter_name(const char (&text)[N], uint64_t MemoryCounters::*field) {
  static_assert(N - 1 <= 16, "a name longer than two words");
  return {text,
          N - 1,
          field,
          text_key(text, N - 1),
          text_mask(N - 1),
          N - 1 > 8 ? text_key(text + 8, N - 1 - 8) : 0,
          N - 1 > 8 ? text_mask(N - 1 - 8) : 0};
}
// By first letter: the names that begin with P, then those that begin with S.
constexpr CounterName COUNTER_NAMES[] = {
    counter_name("Pss:", &MemoryCounters::pss),
    counter_name("Private_Clean:", &MemoryCounters::private_clean),
    counter_name("Private_Dirty:", &MemoryCounters::private_dirty),
    counter_name("Shared_Clean:", &MemoryCounters::shared_clean),
    counter_name("Shared_Dirty:", &MemoryCounters::shared_dirty),
    counter_name("Swap:", &MemoryCounters::swap),
    counter_name("SwapPss:", &MemoryCounters::swap_pss),
};
constexpr size_t COUNTER_COUNT = sizeof COUNTER_NAMES / sizeof COUNTER_NAMES[0];

// How many names begin with P; COUNTER_COUNT + 1 when the table is not as said above.
constexpr size_t names_with_p() {
  size_t p = 0;
  while (p < COUNTER_COUNT && COUNTER_NAMES[p].text[0] == 'P') ++p;
  for (size_t i = p; i < COUNTER_COUNT; ++i) {
    if (COUNTER_NAMES[i].text[0] != 'S') return COUNTER_COUNT + 1;
  }
  return p;
}
constexpr size_t NAMES_WITH_P = names_with_p();
static_assert(NAMES_WITH_P <= COUNTER_COUNT, "counter names out of their order");

// The counter whose name begins the line, if any, among the names from FIRST to LAST. length:
// the bytes of the line that may be read; the text ends at its first NUL, and a name holds none,
// so a NUL is never matched.
// A template, so that the bounds of each letter's loop are constants.
template <size_t FIRST, size_t LAST>
const CounterName* find_counter(const char* line, size_t length) {
  if (length >= 16) {
    const uint64_t head = text_word(line), tail = text_word(line + 8);
    for (size_t i = FIRST; i < LAST; ++i) {
      const CounterName& name = COUNTER_NAMES[i];
      if ((head & name.head_mask) == name.head && (tail & name.tail_mask) == name.tail) {
        return &name;
      }
    }
    return nullptr;
  }
  for (size_t i = FIRST; i < LAST; ++i) {
    if (has_prefix(line, COUNTER_NAMES[i].text, COUNTER_NAMES[i].length)) return &COUNTER_NAMES[i];
  }
  return nullptr;
}

// The value at p as scan_number reads it in base 10: a counter's few digits in line, anything
// else through scan_number.
bool read_counter_value(const char* p, uint64_t* value) {
  return plain_digits<10>(p, value) != nullptr || scan_number(p, 10, value) != nullptr;
}

// A line "NAME: VALUE kB" of one of those counters, the value read as sscanf's " %zu" reads it.
// length as for find_counter; the byte after those is a NUL.
bool parse_counter(const char* line, size_t length, MemoryCounters* counters, bool* swap_pss_seen) {
  // Most lines of an entry begin with neither letter.
  const CounterName* name;
  if (line[0] == 'P') {
    name = find_counter<0, NAMES_WITH_P>(line, length);
  } else if (line[0] == 'S') {
    name = find_counter<NAMES_WITH_P, COUNTER_COUNT>(line, length);
  } else {
    return false;
  }
  if (name == nullptr) return false;
  uint64_t value;
  if (!read_counter_value(skip_blanks(line + name->length, line + length), &value)) return false;
  counters->*name->field = value;
  if (name->field == &MemoryCounters::swap_pss) *swap_pss_seen = true;
  return true;
}

// The printed seventh column: SwapPss when the kernel gives it, else Swap.
uint64_t swap_column(const MemoryCounters* c, bool swap_pss_seen) {
  return swap_pss_seen ? c->swap_pss : c->swap;
}

bool row_is_empty(const MemoryCounters* c, bool swap_pss_seen) {
  return c->pss == 0 && c->swappable_pss == 0 && c->shared_dirty == 0 && c->private_dirty == 0 &&
         c->shared_clean == 0 && c->private_clean == 0 && swap_column(c, swap_pss_seen) == 0;
}

StatusCode write_row(int fd, const char* name, uint64_t first, const MemoryCounters* c,
                     bool swap_pss_seen) {
  return write_libc_fmt(fd, "%13s %8zu %8zu %8zu %8zu %8zu %8zu %8zu\n", name,
                        static_cast<size_t>(first), static_cast<size_t>(c->swappable_pss),
                        static_cast<size_t>(c->shared_dirty), static_cast<size_t>(c->private_dirty),
                        static_cast<size_t>(c->shared_clean), static_cast<size_t>(c->private_clean),
                        static_cast<size_t>(swap_column(c, swap_pss_seen)));
}

StatusCode write_tables(int fd, const SmapsTotals* totals) {
  const bool seen = totals->swap_pss_seen;
  const MemoryCounters* cat = totals->category;
  MemoryCounters sum = {};
  uint64_t total_pss = 0;
  for (int i = 0; i < MEMORY_MAIN_COUNT; i++) {
    add_counters(&sum, &cat[i]);
    total_pss += cat[i].pss + cat[i].swap_pss;
  }

  RETURN_IF_FAILED(write_str(fd, " Process Details (From: /proc/PID/smaps)\n"));
  const char* const header_format = "%13s %8s %8s %8s %8s %8s %8s %8s\n";
  RETURN_IF_FAILED(write_libc_fmt(fd, header_format, "", "Pss", "Pss", "Shared", "Private", "Shared",
                                  "Private", seen ? "SwapPss" : "Swap"));
  RETURN_IF_FAILED(write_libc_fmt(fd, header_format, "", "Total", "Clean", "Dirty", "Dirty", "Clean",
                                  "Clean", "Dirty"));
  RETURN_IF_FAILED(write_libc_fmt(fd, header_format, "", "------", "------", "------", "------",
                                  "------", "------", "------"));
  for (int i = 0; i < MEMORY_MAIN_COUNT; i++) {
    const bool always = i == MEMORY_NATIVE_HEAP || i == MEMORY_DALVIK_HEAP || i == MEMORY_UNKNOWN;
    if (!always && row_is_empty(&cat[i], seen)) continue;
    RETURN_IF_FAILED(write_row(fd, MEMORY_CATEGORY_NAMES[i], cat[i].pss, &cat[i], seen));
  }
  RETURN_IF_FAILED(write_row(fd, "TOTAL", total_pss, &sum, seen));

  RETURN_IF_FAILED(write_str(fd, "-\n Process Dalvik Details (From: /proc/PID/smaps)\n"));
  for (int i = MEMORY_MAIN_COUNT; i < MEMORY_CATEGORY_COUNT; i++) {
    if (row_is_empty(&cat[i], seen)) continue;
    RETURN_IF_FAILED(write_row(fd, MEMORY_CATEGORY_NAMES[i], cat[i].pss, &cat[i], seen));
  }

  RETURN_IF_FAILED(write_str(fd, "-\n Process Summary (From: /proc/PID/smaps)\n"));
  RETURN_IF_FAILED(write_libc_fmt(fd, "%21s %8s\n", "", "Pss(KB)"));
  RETURN_IF_FAILED(write_libc_fmt(fd, "%21s %8s\n", "", "------"));
  uint64_t code = 0;
  for (int i = MEMORY_SO; i <= MEMORY_OAT; i++) code += cat[i].private_dirty + cat[i].private_clean;
  static constexpr int OTHER_PRIVATE[] = {MEMORY_DALVIK_OTHER, MEMORY_CURSOR,   MEMORY_ASHMEM,
                                          MEMORY_GFX_DEV,      MEMORY_OTHER_DEV, MEMORY_OTHER_MMAP,
                                          MEMORY_UNKNOWN};
  uint64_t other = 0;
  for (int i : OTHER_PRIVATE) other += cat[i].private_dirty + cat[i].private_clean;
  const struct {
    const char* label;
    uint64_t value;
  } summary[] = {
      {"Java Heap:", cat[MEMORY_DALVIK_HEAP].private_dirty + cat[MEMORY_ART].private_dirty +
                         cat[MEMORY_ART].private_clean},
      {"Native Heap:", cat[MEMORY_NATIVE_HEAP].private_dirty},
      {"Code:", code},
      {"Stack:", cat[MEMORY_STACK].private_dirty},
      {"Private Other:", other},
      {"System:", total_pss - sum.private_dirty - sum.private_clean},
  };
  for (const auto& row : summary) {
    RETURN_IF_FAILED(write_libc_fmt(fd, "%21s %8zu\n", row.label, static_cast<size_t>(row.value)));
  }
  RETURN_IF_FAILED(write_libc_fmt(fd, "%21s %8zu %21s %8zu\n", "TOTAL:",
                                  static_cast<size_t>(total_pss),
                                  seen ? "TOTAL SWAP PSS:" : "TOTAL SWAP:",
                                  static_cast<size_t>(seen ? sum.swap_pss : sum.swap)));
  if (totals->deadline_cut) {
    RETURN_IF_FAILED(write_libc_fmt(fd, " (dump deadline: only the first %lu maps counted)\n",
                                    static_cast<unsigned long>(totals->entries)));
  }
  return write_str(fd, "-\n\n");
}

}  // namespace

MemoryClass memory_classify(const char* name, uint64_t start, uint64_t previous_end,
                            int previous_main) {
  const size_t length = strlen(name);
  if (starts_with(name, "[heap]")) return {MEMORY_NATIVE_HEAP, MEMORY_UNKNOWN, false};
  if (starts_with(name, "[anon:libc_malloc]")) return {MEMORY_NATIVE_HEAP, MEMORY_UNKNOWN, false};
  if (starts_with(name, "[stack")) return {MEMORY_STACK, MEMORY_UNKNOWN, false};
  if (length >= 4) {
    if (ends_with(name, length, ".so")) return {MEMORY_SO, MEMORY_UNKNOWN, true};
    if (length >= 5) {
      if (ends_with(name, length, ".jar")) return {MEMORY_JAR, MEMORY_UNKNOWN, true};
      if (ends_with(name, length, ".apk")) return {MEMORY_APK, MEMORY_UNKNOWN, true};
      if (ends_with(name, length, ".ttf")) return {MEMORY_TTF, MEMORY_UNKNOWN, true};
      if (strstr(name, ".dex") != nullptr) return {MEMORY_DEX, MEMORY_SUB_APP_DEX, true};
      if (length >= 6) {
        if (ends_with(name, length, ".odex")) return {MEMORY_DEX, MEMORY_SUB_APP_DEX, true};
        if (ends_with(name, length, ".vdex")) {
          return {MEMORY_DEX, is_boot_image(name) ? MEMORY_SUB_BOOT_VDEX : MEMORY_SUB_APP_VDEX, true};
        }
      }
      if (ends_with(name, length, ".oat")) return {MEMORY_OAT, MEMORY_UNKNOWN, true};
      if (ends_with(name, length, ".art")) {
        return {MEMORY_ART, is_boot_image(name) ? MEMORY_SUB_BOOT_ART : MEMORY_SUB_APP_ART, true};
      }
    }
  }
  if (starts_with(name, "/dev/")) return classify_device(name);
  if (starts_with(name, "[anon:")) return {MEMORY_UNKNOWN, MEMORY_UNKNOWN, false};
  if (length > 0) return {MEMORY_OTHER_MMAP, MEMORY_UNKNOWN, false};
  // A nameless mapping right after a library's last mapping is its bss.
  if (start == previous_end && previous_main == MEMORY_SO) return {MEMORY_SO, MEMORY_UNKNOWN, false};
  return {MEMORY_UNKNOWN, MEMORY_UNKNOWN, false};
}

uint64_t memory_swappable_pss(const MemoryCounters* c, bool swappable) {
  if (!swappable || c->pss == 0) return 0;
  float ratio = 0;
  const uint64_t shared = c->shared_clean + c->shared_dirty;
  if (shared != 0) ratio = static_cast<float>((c->pss - c->private_dirty - c->private_clean) / shared);
  const float value = ratio * static_cast<float>(c->shared_clean) + static_cast<float>(c->private_clean);
  // Counters that do not add up (the subtraction wraps) must not make the conversion undefined.
  if (!(value < 18446744073709551616.0f)) return UINT64_MAX;
  return static_cast<uint64_t>(value);
}

void smaps_parse_fd(int fd, SmapsTotals* totals) {
  memset(totals, 0, sizeof *totals);
  // A piece of a long name is never taken for a header or a counter: the reader drops the rest of
  // an overlong line.
  char buffer[SMAPS_LINE_SIZE];
  LineReader reader;
  line_reader_init(&reader, fd, buffer, sizeof buffer);
  uint64_t previous_end = 0;
  int previous_main = MEMORY_UNKNOWN;
  MapsLine header;
  // Whether header already holds the parse of line (parsed_ok its result): the line that ends an
  // entry is parsed where it is found. Its line feed is still there then, which reads the same:
  // every field reader takes it for white space, and a NUL follows it.
  bool parsed = false, parsed_ok = false;
  char* line = line_reader_next_text(&reader);
  while (line != nullptr) {
    if (line[0] == '\0') break;
    if (deadline_passed(DEADLINE_SMAPS_MS)) {
      totals->deadline_cut = true;
      break;
    }
    // Only a line feed goes: the last line of a file or a cut line has none, and its last
    // character is part of the name.
    const size_t length = line_reader_has_nul(&reader) ? strlen(line) : line_reader_length(&reader);
    if (line[length - 1] == '\n') line[length - 1] = '\0';

    MemoryClass cls = {MEMORY_UNKNOWN, MEMORY_UNKNOWN, false};
    bool skip = true;
    if (parsed ? parsed_ok : maps_line_parse(line, &header) == STATUS_OK) {
      char* name = header.name + (skip_blanks(header.name, line + length) - header.name);
      while (is_c_space(*name)) name++;
      const size_t name_length = strlen(name);
      if (name_length > 10 && ends_with(name, name_length, DELETED_SUFFIX)) {
        name[name_length - (sizeof DELETED_SUFFIX - 1)] = '\0';
      }
      cls = memory_classify(name, header.start, previous_end, previous_main);
      skip = false;
      previous_end = header.end;
    }
    previous_main = cls.main;

    MemoryCounters counters = {};
    parsed = false;
    while ((line = line_reader_next_text(&reader)) != nullptr) {
      const size_t piece = line_reader_length(&reader);
      if (parse_counter(line, piece, &counters, &totals->swap_pss_seen)) continue;
      if (!maps_line_may_have_range(line)) continue;
      parsed_ok = maps_line_parse(line, &header) == STATUS_OK;
      if (parsed_ok || maps_line_reads_range(line)) {
        parsed = true;
        break;
      }
    }
    if (skip) continue;
    totals->entries++;
    counters.swappable_pss = memory_swappable_pss(&counters, cls.swappable);
    add_counters(&totals->category[cls.main], &counters);
    if (has_sub_category(cls.main) && cls.sub >= MEMORY_MAIN_COUNT && cls.sub < MEMORY_CATEGORY_COUNT) {
      add_counters(&totals->category[cls.sub], &counters);
    }
  }
}

// text with its control bytes escaped (escape_text), but for the tabs that the kernel puts
// between a field and its value: the process's own name (Name:, which the kernel escapes only
// for \n and \\) must not bring any other control byte into the tombstone. Returns the length;
// out has room for every byte of text as an escape.
static size_t escape_proc_text(char* text, char (&out)[4 * PROC_LINE_SIZE]) {
  size_t length = 0;
  for (char* piece = text;;) {
    char* tab = strchr(piece, '\t');
    if (tab != nullptr) *tab = '\0';
    length += escape_text(out + length, sizeof out - length, piece);
    if (tab == nullptr) return length;
    out[length++] = '\t';
    piece = tab + 1;
  }
}

StatusCode copy_proc_file(int fd, const char* path, const char* title) {
  char line[PROC_LINE_SIZE];
  LineReader reader;
  if (line_reader_open(&reader, path, line, sizeof line) != STATUS_OK) return STATUS_OK;
  StatusCode status = write_str(fd, title);
  char escaped[4 * PROC_LINE_SIZE];
  // Piece by piece: the rest of a line longer than the buffer is written as lines of its own.
  while (status == STATUS_OK && line_reader_next_piece(&reader)) {
    char* text = trim_space(line);
    if (text[0] == '\0') continue;
    const size_t length = escape_proc_text(text, escaped);
    // "  %s\n" as write_fmt would print it, escapes and all: never cut.
    status = write_all(fd, "  ", 2);
    if (status == STATUS_OK) status = write_all(fd, escaped, length);
    if (status == STATUS_OK) status = write_all(fd, "\n", 1);
  }
  if (status == STATUS_OK) status = write_str(fd, "-\n");
  line_reader_close(&reader);
  return status;
}

StatusCode write_memory_info_from(const MemoryInfoPaths* paths, int fd) {
  // The counters come first; without smaps there is no section at all.
  const int smaps = open_retry(paths->smaps, O_RDONLY | O_CLOEXEC);
  if (smaps < 0) return STATUS_OK;
  SmapsTotals totals;
  smaps_parse_fd(smaps, &totals);
  close(smaps);

  RETURN_IF_FAILED(write_str(fd, "meminfo:\n"));
  RETURN_IF_FAILED(copy_proc_file(fd, paths->meminfo, " System Summary (From: /proc/meminfo)\n"));
  RETURN_IF_FAILED(copy_proc_file(fd, paths->status, " Process Status (From: /proc/PID/status)\n"));
  RETURN_IF_FAILED(copy_proc_file(fd, paths->limits, " Process Limits (From: /proc/PID/limits)\n"));
  return write_tables(fd, &totals);
}

StatusCode write_memory_info(int32_t pid, int fd) {
  char proc_dir[PATH_SIZE];
  snprintf(proc_dir, sizeof proc_dir, "/proc/%d", pid);
  return write_memory_info_in(proc_dir, fd);
}

StatusCode write_memory_info_in(const char* proc_dir, int fd) {
  char smaps[PATH_SIZE], status[PATH_SIZE], limits[PATH_SIZE];
  snprintf(smaps, sizeof smaps, "%s/smaps", proc_dir);
  snprintf(status, sizeof status, "%s/status", proc_dir);
  snprintf(limits, sizeof limits, "%s/limits", proc_dir);
  const MemoryInfoPaths paths = {smaps, "/proc/meminfo", status, limits};
  return write_memory_info_from(&paths, fd);
}
