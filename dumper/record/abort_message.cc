// The abort message that bionic keeps for the process: from its named mapping (API level 29 on) or
// through libc's pointer to it (before).
#include <ctype.h>
#include <string.h>

#include "common/bytes.h"
#include "elf/elf.h"
#include "memory/memory.h"
#include "output/output.h"
#include "record/record.h"
#include "record/record_text.h"

// The abort message block of bionic from API level 29: a named anonymous mapping.
static constexpr const char ABORT_MAP_NAME[] = "[anon:abort message]";
static constexpr uint64_t ABORT_MAGIC_1 = 0xb18e40886ac388f0ULL;
static constexpr uint64_t ABORT_MAGIC_2 = 0xc6dfba755a1de0b5ULL;
// Before API level 29: a pointer to a pointer to the block, exported by libc.
static constexpr const char LEGACY_LIBC_PATH[] = "/system/lib64/libc.so";
static constexpr const char ABORT_POINTER_SYMBOL[] = "__abort_message_ptr";
static constexpr uint64_t MAX_ABORT_TEXT = 256;

static bool read_u64(int32_t pid, uint64_t address, uint64_t* value) {
  uint8_t bytes[8];
  if (remote_read_fully(pid, address, bytes, sizeof bytes) != STATUS_OK) return false;
  *value = load_le64(bytes);
  return true;
}

// Finds the block of the mapping form: text address and length.
static bool find_abort_mapping(const ProcessSnapshot* snapshot, uint64_t* text, uint64_t* length) {
  if (snapshot->maps == nullptr) return false;
  const int32_t pid = snapshot_read_pid(snapshot);
  for (const MapEntry* map = snapshot->maps->first; map != nullptr; map = map->next) {
    if (map->name == nullptr || strcmp(map->name, ABORT_MAP_NAME) != 0) continue;
    if (map->flags != (MAP_READ | MAP_WRITE)) continue;
    uint64_t magic;
    if (!read_u64(pid, map->start, &magic) || magic != ABORT_MAGIC_1) continue;
    if (!read_u64(pid, map->start + 8, &magic) || magic != ABORT_MAGIC_2) continue;
    uint64_t size;
    if (!read_u64(pid, map->start + 16, &size) || size < 26) return false;
    *length = size - 25 < MAX_ABORT_TEXT ? size - 25 : MAX_ABORT_TEXT;
    *text = map->start + 24;
    return true;
  }
  return false;
}

static bool find_abort_legacy(const ProcessSnapshot* snapshot, uint64_t* text, uint64_t* length) {
  if (snapshot->maps == nullptr) return false;
  const int32_t pid = snapshot_read_pid(snapshot);
  MapEntry* libc = nullptr;
  for (MapEntry* map = snapshot->maps->first; map != nullptr; map = map->next) {
    if (map->name != nullptr && strcmp(map->name, LEGACY_LIBC_PATH) == 0) {
      libc = map;
      break;
    }
  }
  if (libc == nullptr) return false;
  ElfBinding* binding = elf_bind_map(libc, pid);
  if (binding == nullptr || binding->image == nullptr) return false;
  uint64_t value;
  if (elf_image_find_symbol(binding->image, ABORT_POINTER_SYMBOL, &value) != STATUS_OK) return false;
  // The inverse of elf_map_relative_pc; wrapping arithmetic as the addresses themselves.
  const uint64_t address = value - binding->load_bias + libc->start - libc->elf_offset;
  if (address == 0) return false;
  uint64_t pointer, block, size;
  if (!read_u64(pid, address, &pointer) || pointer == 0) return false;
  if (!read_u64(pid, pointer, &block) || block == 0) return false;
  if (!read_u64(pid, block, &size) || size < 10) return false;
  if (!checked_add(block, 8, text)) return false;
  *length = size - 9 < MAX_ABORT_TEXT ? size - 9 : MAX_ABORT_TEXT;
  return true;
}

StatusCode write_abort_message(const ProcessSnapshot* snapshot, int fd, int32_t api_level) {
  char message[MAX_ABORT_TEXT + 1] = {};
  uint64_t text = 0, length = 0;
  const bool found = api_level >= 29 ? find_abort_mapping(snapshot, &text, &length)
                                     : find_abort_legacy(snapshot, &text, &length);
  if (!found) return STATUS_OK;
  if (remote_read_fully(snapshot_read_pid(snapshot), text, message, length) != STATUS_OK) {
    return STATUS_OK;
  }
  for (char* c = message; *c != '\0'; ++c) {
    if (*c != ' ' && isspace(static_cast<unsigned char>(*c))) *c = ' ';
  }
  // Room for every byte of the text as an escape: the message is never cut.
  char line_text[sizeof "Abort message: ''\n" + 4 * MAX_ABORT_TEXT];
  LineBuffer line;
  line_init(&line, line_text, sizeof line_text);
  line_append(&line, "Abort message: '");
  line_append_text(&line, message);
  line_append(&line, "'");
  line_end(&line);
  return write_all(fd, line.data, line.length);
}
