// A symbol of an image as the crashed process has it loaded, looked up by name through the hash
// table of the image's dynamic section, all read from the process's memory: a few small reads per
// image, where a binding would open the file and walk its symbol tables. The images of a search
// go in groups, and each of the three reads every image needs (its header, its dynamic section,
// its hash table's header) is one call for the whole group. Nothing is bound or kept, so the
// sections that show bindings (the memory map's load biases) read the same with or without a
// lookup.
#include <string.h>

#include "common/bytes.h"
#include "elf/elf.h"
#include "elf/elf_format.h"

namespace {

constexpr uint32_t STN_UNDEF = 0;

// Real images have about ten program headers and forty dynamic entries, all in their first page.
constexpr uint64_t HEAD_READ = 1024;
constexpr uint64_t MAX_PROGRAM_HEADERS = 64;
constexpr uint64_t MAX_PROGRAM_HEADER_SIZE = 128;
constexpr uint64_t MAX_DYNAMIC_ENTRIES = 256;
// What one lookup may walk: real hash chains hold a handful of entries, and a 31-bit hash rarely
// matches a symbol of another name.
constexpr uint64_t MAX_CHAIN_ENTRIES = 1024;
constexpr uint64_t MAX_NAME_COMPARES = 8;
constexpr uint64_t CHAIN_READ = 64;  // GNU chain entries fetched per read
constexpr uint64_t BLOOM_READ = 64;  // bloom words fetched with the GNU header
constexpr uint64_t DYNAMIC_READ = 64 * ELF_DYN_SIZE;  // a longer section is read again, alone
constexpr uint64_t HASH_HEAD_READ = ELF_GNU_HASH_HEADER_SIZE + BLOOM_READ * 8;
constexpr size_t PROBE_GROUP = 32;

// Bytes of the process copied by one read, then walked through a cursor.
ByteCursor fetch(int32_t pid, uint64_t address, void* buffer, uint64_t length, HeldBytes* out) {
  return cursor_over_held(static_cast<uint8_t*>(buffer), remote_read(pid, address, buffer, length),
                          out);
}

StatusCode read_u32_at(int32_t pid, uint64_t address, uint32_t* value) {
  uint8_t bytes[4];
  HeldBytes fetched;
  ByteCursor cursor = fetch(pid, address, bytes, sizeof bytes, &fetched);
  return cursor_u32(&cursor, value);
}

// base + index * stride, false when it wraps.
bool element_address(uint64_t base, uint64_t index, uint64_t stride, uint64_t* address) {
  uint64_t step;
  return checked_mul(index, stride, &step) && checked_add(base, step, address);
}

struct LoadedImage {
  int32_t pid;
  ElfLoadedSpan span;
  uint64_t dynamic, dynamic_size;
};

// The dynamic symbols' tables where the process has them.
struct LoadedTables {
  uint64_t gnu_hash, sysv_hash, symbols, strings, strings_size, symbol_size;
};

// The header at the map's start (head: the first bytes of the map as read) and its program
// headers: the load bias, the extent and the dynamic segment.
StatusCode parse_image(int32_t pid, const MapEntry* map, uint8_t* head, uint64_t head_size,
                       LoadedImage* image) {
  HeldBytes fetched;
  ByteCursor cursor = cursor_over_held(head, head_size, &fetched);
  uint8_t header_bytes[ELF_HEADER_SIZE];
  RETURN_IF_FAILED(cursor_read(&cursor, header_bytes, sizeof header_bytes));
  ElfFileHeader h;
  elf_decode_header(header_bytes, &h);
  // The process's loader accepted the image already; its machine plays no part in a lookup.
  if (memcmp(h.ident, ELF_MAGIC, sizeof ELF_MAGIC) != 0 || h.ident[4] != ELFCLASS64 ||
      h.ident[5] != ELFDATA2LSB || (h.type != ET_EXEC && h.type != ET_DYN)) {
    return STATUS_NO_ELF;
  }
  if (h.phnum == 0 || h.phnum > MAX_PROGRAM_HEADERS || h.phentsize < ELF_PHDR_SIZE ||
      h.phentsize > MAX_PROGRAM_HEADER_SIZE) {
    return STATUS_BAD_FORMAT;
  }
  const uint64_t table_size = static_cast<uint64_t>(h.phnum) * h.phentsize;
  ByteCursor table = cursor_over(&fetched.source, h.phoff, table_size);
  uint8_t far_table[MAX_PROGRAM_HEADERS * MAX_PROGRAM_HEADER_SIZE];
  HeldBytes far;
  if (!range_fits(h.phoff, table_size, fetched.bytes.size)) {
    // Beyond the first read: one more, of just the table.
    uint64_t address;
    if (!checked_add(map->start, h.phoff, &address)) return STATUS_RANGE;
    table = fetch(pid, address, far_table, table_size, &far);
  }

  ElfLoadSegments loads = {};
  bool have_dynamic = false;
  for (uint64_t i = 0; i < h.phnum; ++i) {
    uint8_t bytes[ELF_PHDR_SIZE];
    RETURN_IF_FAILED(elf_read_record(table, i, h.phentsize, bytes, sizeof bytes));
    ElfProgramHeader p;
    elf_decode_phdr(bytes, &p);
    elf_take_load_segment(p, &loads);
    if (loads.wraps) return STATUS_BAD_FORMAT;
    if (p.type == ELF_PT_DYNAMIC && !have_dynamic) {
      image->dynamic = p.vaddr;
      image->dynamic_size = p.memsz;
      have_dynamic = true;
    }
  }
  if (!loads.seen || !have_dynamic) return STATUS_NOT_FOUND;
  image->pid = pid;
  // The map starts at the image's file offset 0, which the first load segment maps at its base.
  image->span = elf_loaded_span(loads, map->start - loads.base);
  image->dynamic += image->span.bias;
  return STATUS_OK;
}

uint64_t dynamic_read_size(const LoadedImage& image, uint64_t most) {
  return image.dynamic_size < most ? image.dynamic_size : most;
}

// The dynamic section's tables, from its first bytes as read; a section that goes on past them
// without its DT_NULL is read again, whole (up to MAX_DYNAMIC_ENTRIES), on its own.
StatusCode parse_dynamic(const LoadedImage& image, uint8_t* first, uint64_t first_size,
                         LoadedTables* tables) {
  HeldBytes fetched;
  ElfDynamicTables values;
  const ByteCursor entries = cursor_over_held(first, first_size, &fetched);
  const bool ended = elf_read_dynamic_tables(entries, &values);
  uint8_t whole[MAX_DYNAMIC_ENTRIES * ELF_DYN_SIZE];
  const uint64_t whole_size = dynamic_read_size(image, sizeof whole);
  if (!ended && first_size < whole_size) {
    elf_read_dynamic_tables(fetch(image.pid, image.dynamic, whole, whole_size, &fetched), &values);
  }
  *tables = LoadedTables{0, 0, 0, 0, values.strings_size, values.symbol_size};
  const ElfLoadedSpan& span = image.span;
  if (!elf_dynamic_address(span, values.symbols, &tables->symbols) ||
      !elf_dynamic_address(span, values.strings, &tables->strings) ||
      tables->symbol_size < ELF_SYM_SIZE) {
    return STATUS_NOT_FOUND;
  }
  if (values.gnu_hash == 0 || !elf_dynamic_address(span, values.gnu_hash, &tables->gnu_hash)) {
    tables->gnu_hash = 0;
  }
  if (values.sysv_hash == 0 || !elf_dynamic_address(span, values.sysv_hash, &tables->sysv_hash)) {
    tables->sysv_hash = 0;
  }
  return tables->gnu_hash != 0 || tables->sysv_hash != 0 ? STATUS_OK : STATUS_NOT_FOUND;
}

uint32_t gnu_hash_of(const char* name) {
  uint32_t h = 5381;
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(name); *c != '\0'; ++c) {
    h = h * 33 + *c;
  }
  return h;
}

uint32_t sysv_hash_of(const char* name) {
  uint32_t h = 0;
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(name); *c != '\0'; ++c) {
    h = (h << 4) + *c;
    const uint32_t g = h & 0xf0000000u;
    if (g != 0) h ^= g >> 24;
    h &= ~g;
  }
  return h;
}

// Symbol index of the tables, when it is a definition of name: its address and size.
StatusCode match_symbol(const LoadedImage& image, const LoadedTables& tables, uint64_t index,
                        const char* name, uint64_t* address, uint64_t* size) {
  uint64_t at;
  if (!element_address(tables.symbols, index, tables.symbol_size, &at)) return STATUS_RANGE;
  uint8_t bytes[ELF_SYM_SIZE];
  HeldBytes fetched;
  ByteCursor cursor = fetch(image.pid, at, bytes, sizeof bytes, &fetched);
  RETURN_IF_FAILED(cursor_read(&cursor, bytes, sizeof bytes));
  ElfSymbol symbol;
  elf_decode_sym(bytes, &symbol);
  if (symbol.shndx == SHN_UNDEF) return STATUS_NOT_FOUND;
  // The name and its NUL, which must lie inside the string table.
  const uint64_t length = strlen(name) + 1;
  char text[ELF_LOADED_NAME_MAX + 1];
  if (length > sizeof text || !range_fits(symbol.name, length, tables.strings_size)) {
    return STATUS_NOT_FOUND;
  }
  uint64_t text_address;
  if (!checked_add(tables.strings, symbol.name, &text_address)) return STATUS_RANGE;
  ByteCursor strings = fetch(image.pid, text_address, text, length, &fetched);
  RETURN_IF_FAILED(cursor_read(&strings, text, length));
  if (memcmp(text, name, length) != 0) return STATUS_NOT_FOUND;
  *address = image.span.bias + symbol.value;
  *size = symbol.size;
  return STATUS_OK;
}

// head: the first HASH_HEAD_READ bytes of the GNU hash table as read.
StatusCode lookup_gnu(const LoadedImage& image, const LoadedTables& tables, uint8_t* head,
                      uint64_t head_size, const char* name, uint64_t* address, uint64_t* size) {
  const uint32_t hash = gnu_hash_of(name);
  HeldBytes fetched;
  ByteCursor cursor = cursor_over_held(head, head_size, &fetched);
  uint32_t buckets = 0, symbol_offset = 0, bloom_size = 0, bloom_shift = 0;
  RETURN_IF_FAILED(cursor_u32(&cursor, &buckets));
  RETURN_IF_FAILED(cursor_u32(&cursor, &symbol_offset));
  RETURN_IF_FAILED(cursor_u32(&cursor, &bloom_size));
  RETURN_IF_FAILED(cursor_u32(&cursor, &bloom_shift));
  if (buckets == 0 || bloom_size == 0) return STATUS_NOT_FOUND;

  // The bloom filter turns most names away with the words read along with the header.
  const uint64_t word_index = (hash / 64) % bloom_size;
  uint64_t word = 0;
  uint64_t word_address;
  if (!element_address(tables.gnu_hash + ELF_GNU_HASH_HEADER_SIZE, word_index, 8, &word_address)) {
    return STATUS_RANGE;
  }
  if (word_index < BLOOM_READ) {
    RETURN_IF_FAILED(cursor_seek(&cursor, ELF_GNU_HASH_HEADER_SIZE + word_index * 8));
    RETURN_IF_FAILED(cursor_u64(&cursor, &word));
  } else {
    uint8_t bytes[8];
    HeldBytes far;
    ByteCursor one = fetch(image.pid, word_address, bytes, sizeof bytes, &far);
    RETURN_IF_FAILED(cursor_u64(&one, &word));
  }
  const uint64_t bits =
      (uint64_t{1} << (hash % 64)) | (uint64_t{1} << ((hash >> (bloom_shift % 32)) % 64));
  if ((word & bits) != bits) return STATUS_NOT_FOUND;

  uint64_t bucket_table, chain_table;
  if (!element_address(tables.gnu_hash + ELF_GNU_HASH_HEADER_SIZE, bloom_size, 8, &bucket_table) ||
      !element_address(bucket_table, buckets, 4, &chain_table)) {
    return STATUS_RANGE;
  }
  uint64_t bucket_address;
  if (!element_address(bucket_table, hash % buckets, 4, &bucket_address)) return STATUS_RANGE;
  uint32_t first = 0;
  RETURN_IF_FAILED(read_u32_at(image.pid, bucket_address, &first));
  if (first < symbol_offset) return STATUS_NOT_FOUND;  // an empty bucket (0) included

  uint64_t compares = 0;
  uint8_t chain[CHAIN_READ * 4];
  HeldBytes chunk;
  ByteCursor entries = {nullptr, 0, 0};  // empty: the first entry is fetched
  for (uint64_t walked = 0; walked < MAX_CHAIN_ENTRIES; ++walked) {
    const uint64_t index = static_cast<uint64_t>(first) + walked;
    if (cursor_left(&entries) < 4) {
      uint64_t at;
      if (!element_address(chain_table, index - symbol_offset, 4, &at)) return STATUS_RANGE;
      entries = fetch(image.pid, at, chain, sizeof chain, &chunk);
    }
    uint32_t entry = 0;
    RETURN_IF_FAILED(cursor_u32(&entries, &entry));
    if (((entry ^ hash) >> 1) == 0) {
      const StatusCode matched = match_symbol(image, tables, index, name, address, size);
      if (matched == STATUS_OK) return STATUS_OK;
      if (++compares == MAX_NAME_COMPARES) return STATUS_NOT_FOUND;
    }
    if ((entry & 1) != 0) return STATUS_NOT_FOUND;  // the chain's last entry
  }
  return STATUS_NOT_FOUND;
}

// head: the first 8 bytes of the SysV hash table as read.
StatusCode lookup_sysv(const LoadedImage& image, const LoadedTables& tables, uint8_t* head,
                       uint64_t head_size, const char* name, uint64_t* address, uint64_t* size) {
  HeldBytes fetched;
  ByteCursor cursor = cursor_over_held(head, head_size, &fetched);
  uint32_t buckets = 0, chains = 0;
  RETURN_IF_FAILED(cursor_u32(&cursor, &buckets));
  RETURN_IF_FAILED(cursor_u32(&cursor, &chains));
  if (buckets == 0) return STATUS_NOT_FOUND;
  uint64_t bucket_address, chain_table;
  if (!element_address(tables.sysv_hash + 8, sysv_hash_of(name) % buckets, 4, &bucket_address) ||
      !element_address(tables.sysv_hash + 8, buckets, 4, &chain_table)) {
    return STATUS_RANGE;
  }
  uint32_t index = 0;
  RETURN_IF_FAILED(read_u32_at(image.pid, bucket_address, &index));
  // Each link is a symbol to compare: the walk is bounded by the compares alone.
  for (uint64_t compares = 0; index != STN_UNDEF && index < chains && compares < MAX_NAME_COMPARES;
       ++compares) {
    if (match_symbol(image, tables, index, name, address, size) == STATUS_OK) return STATUS_OK;
    uint64_t link;
    if (!element_address(chain_table, index, 4, &link)) return STATUS_RANGE;
    RETURN_IF_FAILED(read_u32_at(image.pid, link, &index));
  }
  return STATUS_NOT_FOUND;
}

// One image of a search, through the three reads that every image takes.
struct Probe {
  StatusCode status;  // STATUS_OK while the image is still in the running
  LoadedImage image;
  LoadedTables tables;
};

// What the group's reads land in; the dumper searches one group at a time.
uint8_t g_heads[PROBE_GROUP][HEAD_READ];
uint8_t g_dynamics[PROBE_GROUP][DYNAMIC_READ];
uint8_t g_hash_heads[PROBE_GROUP][HASH_HEAD_READ];

// One read for each image of the group still in the running: span(k, &span) says where; parse(k,
// bytes, size) takes what came back.
template <typename Where, typename Parse>
void read_round(int32_t pid, Probe* probes, size_t count, Where where, Parse parse) {
  RemoteSpan spans[PROBE_GROUP];
  size_t of_probe[PROBE_GROUP];
  size_t n = 0;
  for (size_t k = 0; k < count; ++k) {
    if (probes[k].status != STATUS_OK) continue;
    where(k, &spans[n]);
    of_probe[n++] = k;
  }
  remote_read_spans(pid, spans, n);
  for (size_t i = 0; i < n; ++i) {
    const size_t k = of_probe[i];
    probes[k].status = parse(k, static_cast<uint8_t*>(spans[i].destination), spans[i].read);
  }
}

// The first of count maps (at most PROBE_GROUP) whose image defines name, in their order; count
// when none does. Every probe's status says how far its image got.
size_t search_group(int32_t pid, const MapEntry* const* maps, size_t count, const char* name,
                    Probe* probes, uint64_t* address, uint64_t* size) {
  uint64_t hash_head_read[PROBE_GROUP] = {};
  for (size_t k = 0; k < count; ++k) {
    probes[k].status = maps[k]->end > maps[k]->start ? STATUS_OK : STATUS_NOT_FOUND;
  }
  read_round(
      pid, probes, count,
      [&](size_t k, RemoteSpan* span) {
        const uint64_t map_size = maps[k]->end - maps[k]->start;
        *span = RemoteSpan{maps[k]->start, g_heads[k], map_size < HEAD_READ ? map_size : HEAD_READ, 0};
      },
      [&](size_t k, uint8_t* bytes, uint64_t read) {
        return parse_image(pid, maps[k], bytes, read, &probes[k].image);
      });
  read_round(
      pid, probes, count,
      [&](size_t k, RemoteSpan* span) {
        const LoadedImage& image = probes[k].image;
        *span = RemoteSpan{image.dynamic, g_dynamics[k], dynamic_read_size(image, DYNAMIC_READ), 0};
      },
      [&](size_t k, uint8_t* bytes, uint64_t read) {
        return parse_dynamic(probes[k].image, bytes, read, &probes[k].tables);
      });
  read_round(
      pid, probes, count,
      [&](size_t k, RemoteSpan* span) {
        const LoadedTables& t = probes[k].tables;
        *span = t.gnu_hash != 0 ? RemoteSpan{t.gnu_hash, g_hash_heads[k], HASH_HEAD_READ, 0}
                                : RemoteSpan{t.sysv_hash, g_hash_heads[k], 8, 0};
      },
      [&](size_t k, uint8_t*, uint64_t read) {
        hash_head_read[k] = read;
        return STATUS_OK;
      });
  // The rest of a lookup reads on its own: few images get past their bloom filter.
  for (size_t k = 0; k < count; ++k) {
    Probe& probe = probes[k];
    if (probe.status != STATUS_OK) continue;
    probe.status = probe.tables.gnu_hash != 0
                       ? lookup_gnu(probe.image, probe.tables, g_hash_heads[k],
                                    hash_head_read[k], name, address, size)
                       : lookup_sysv(probe.image, probe.tables, g_hash_heads[k],
                                     hash_head_read[k], name, address, size);
    if (probe.status == STATUS_OK) return k;
  }
  return count;
}

}  // namespace

StatusCode elf_find_loaded_symbol(int32_t pid, const MapEntry* map, const char* name,
                                  uint64_t* address, uint64_t* size) {
  if (map == nullptr || name == nullptr) return STATUS_NOT_FOUND;
  if (strlen(name) > ELF_LOADED_NAME_MAX) return STATUS_RANGE;
  Probe probe;
  search_group(pid, &map, 1, name, &probe, address, size);
  return probe.status;
}

StatusCode elf_find_loaded_symbol_in(int32_t pid, const MapEntry* const* maps, size_t count,
                                     const char* name, size_t* which, uint64_t* address,
                                     uint64_t* size) {
  if (name == nullptr || strlen(name) > ELF_LOADED_NAME_MAX) return STATUS_RANGE;
  Probe probes[PROBE_GROUP];
  for (size_t first = 0; first < count; first += PROBE_GROUP) {
    const size_t n = count - first < PROBE_GROUP ? count - first : PROBE_GROUP;
    const size_t found = search_group(pid, maps + first, n, name, probes, address, size);
    if (found < n) {
      *which = first + found;
      return STATUS_OK;
    }
  }
  return STATUS_NOT_FOUND;
}
