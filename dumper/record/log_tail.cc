// The log tail section: libzelklog's ring of the app's last lines, read with one bounded read and
// walked through a cursor, every size, count, index and text checked before it is used.
#include "record/log_tail.h"

#include <string.h>

#include "elf/elf.h"
#include "memory/cursor.h"
#include "memory/memory.h"
#include "output/civil_time.h"
#include "output/output.h"
#include "record/record_text.h"

namespace {

// The ring's layout, version 1 (zelklog/README.md).
constexpr char RING_SYMBOL[] = "zelklog_ring";
constexpr uint64_t RING_MAGIC = 0x474e49524b4c455aULL;  // "ZELKRING"
constexpr uint32_t RING_VERSION = 1;
constexpr uint64_t HEADER_NEXT_TICKET = 32;
constexpr uint64_t HEADER_MIN_SIZE = HEADER_NEXT_TICKET + 8;
constexpr uint64_t SLOT_TAG = 32;  // after sequence, time, pid, tid, priority and 7 reserved bytes

// What this reader takes, well above what the writer uses (64 slots of 512 bytes, texts of 32 and
// 448): a ring of other sizes is read as long as it keeps inside these.
constexpr uint64_t MAX_HEADER_SIZE = 4096;
constexpr uint64_t MAX_SLOTS = 1024;
constexpr uint64_t MAX_SLOT_SIZE = 8192;
constexpr uint64_t MAX_TAG_SIZE = 256;
constexpr uint64_t MAX_MESSAGE_SIZE = 4096;

// Each text escaped (at most 4 bytes per byte) and the fixed part: no line is ever cut.
constexpr size_t LINE_SIZE = 64 + 4 * MAX_TAG_SIZE + 4 * MAX_MESSAGE_SIZE;

constexpr char SECTION_HEAD[] = "--------- tail end of log main\n";

// Android log priorities as logcat prints them: 2 V to 7 F, 8 S.
char priority_letter(uint8_t priority) {
  constexpr char LETTERS[] = "??VDIWEFS";
  return priority < sizeof LETTERS - 1 ? LETTERS[priority] : '?';
}

struct RingLayout {
  uint64_t header_size, slot_count, slot_size, tag_size, message_size, next_ticket;
};

struct RingLine {
  uint64_t ticket, time_ms;
  int32_t pid, tid;
  uint8_t priority;
  char tag[MAX_TAG_SIZE];
  char message[MAX_MESSAGE_SIZE];
};

// Static: the dumper's stack stays small, and it runs one section at a time.
uint8_t g_ring[LOG_RING_READ_MAX];
char g_line[LINE_SIZE];
struct Complete {
  uint64_t ticket;
  uint64_t slot;
};
Complete g_complete[MAX_SLOTS];

StatusCode read_u32_field(ByteCursor cursor, uint64_t at, uint64_t* value) {
  uint32_t v = 0;
  RETURN_IF_FAILED(cursor_seek(&cursor, at));
  RETURN_IF_FAILED(cursor_u32(&cursor, &v));
  *value = v;
  return STATUS_OK;
}

// The header, with every size inside the reader's limits and every slot inside the bytes read.
StatusCode read_layout(ByteCursor ring, RingLayout* layout) {
  uint64_t magic = 0, version = 0;
  RETURN_IF_FAILED(cursor_u64(&ring, &magic));
  RETURN_IF_FAILED(read_u32_field(ring, 8, &version));
  if (magic != RING_MAGIC || version != RING_VERSION) return STATUS_BAD_FORMAT;
  RETURN_IF_FAILED(read_u32_field(ring, 12, &layout->header_size));
  RETURN_IF_FAILED(read_u32_field(ring, 16, &layout->slot_count));
  RETURN_IF_FAILED(read_u32_field(ring, 20, &layout->slot_size));
  RETURN_IF_FAILED(read_u32_field(ring, 24, &layout->tag_size));
  RETURN_IF_FAILED(read_u32_field(ring, 28, &layout->message_size));
  RETURN_IF_FAILED(cursor_seek(&ring, HEADER_NEXT_TICKET));
  RETURN_IF_FAILED(cursor_u64(&ring, &layout->next_ticket));
  const RingLayout& l = *layout;
  if (l.header_size < HEADER_MIN_SIZE || l.header_size > MAX_HEADER_SIZE || l.slot_count == 0 ||
      l.slot_count > MAX_SLOTS || l.tag_size == 0 || l.tag_size > MAX_TAG_SIZE ||
      l.message_size == 0 || l.message_size > MAX_MESSAGE_SIZE || l.slot_size > MAX_SLOT_SIZE ||
      SLOT_TAG + l.tag_size + l.message_size > l.slot_size) {
    return STATUS_BAD_FORMAT;
  }
  // Small enough not to wrap; the slots must all lie in what was read.
  if (l.header_size + l.slot_count * l.slot_size > ring.end) return STATUS_BAD_FORMAT;
  return STATUS_OK;
}

// A text field: its bytes up to a NUL that lies inside the field.
StatusCode read_text(ByteCursor slot, uint64_t at, uint64_t size, char* text) {
  RETURN_IF_FAILED(cursor_seek(&slot, slot.position + at));
  RETURN_IF_FAILED(cursor_limit(&slot, size));
  return cursor_string(&slot, text, size);
}

// The slot as a complete line of its ticket: its sequence even and non-zero, its ticket one that
// was handed out and that belongs to this slot, its texts terminated inside their fields. Anything
// else is a line being written at the moment of the crash, never written, or not the writer's.
bool read_line(ByteCursor ring, const RingLayout& layout, uint64_t slot, RingLine* line) {
  if (cursor_seek(&ring, layout.header_size + slot * layout.slot_size) != STATUS_OK ||
      cursor_limit(&ring, layout.slot_size) != STATUS_OK) {
    return false;
  }
  const ByteCursor start = ring;
  uint64_t sequence = 0, time_ms = 0;
  uint32_t pid = 0, tid = 0;
  uint8_t priority = 0;
  if (cursor_u64(&ring, &sequence) != STATUS_OK || cursor_u64(&ring, &time_ms) != STATUS_OK ||
      cursor_u32(&ring, &pid) != STATUS_OK || cursor_u32(&ring, &tid) != STATUS_OK ||
      cursor_u8(&ring, &priority) != STATUS_OK) {
    return false;
  }
  if (sequence == 0 || (sequence & 1) != 0) return false;
  const uint64_t ticket = sequence / 2 - 1;
  if (ticket >= layout.next_ticket || ticket % layout.slot_count != slot) return false;
  if (read_text(start, SLOT_TAG, layout.tag_size, line->tag) != STATUS_OK ||
      read_text(start, SLOT_TAG + layout.tag_size, layout.message_size, line->message) !=
          STATUS_OK) {
    return false;
  }
  line->ticket = ticket;
  line->time_ms = time_ms;
  line->pid = static_cast<int32_t>(pid);
  line->tid = static_cast<int32_t>(tid);
  line->priority = priority;
  return true;
}

// value as "%*d" gives it: right-aligned in width columns.
void append_padded_int(LineBuffer* line, int32_t value, size_t width) {
  char digits[16];
  LineBuffer text;
  line_init(&text, digits, sizeof digits);
  line_append_int(&text, value);
  for (size_t n = text.length; n < width; ++n) line_append_bytes(line, " ", 1);
  line_append_bytes(line, text.data, text.length);
}

// The platform's log line: "%s.%03d %5d %5d %c %-8s: %s", its texts escaped.
StatusCode write_line(const RingLine& entry, int64_t utc_offset_s, int fd) {
  struct tm tm = {};
  // Milliseconds of any 64-bit value make a year well inside what split_time can give.
  split_time(static_cast<int64_t>(entry.time_ms / 1000), utc_offset_s, &tm);
  LineBuffer line;
  line_init(&line, g_line, sizeof g_line);
  line_append_decimal(&line, static_cast<uint64_t>(tm.tm_mon + 1), 2);
  line_append_bytes(&line, "-", 1);
  line_append_decimal(&line, static_cast<uint64_t>(tm.tm_mday), 2);
  line_append_bytes(&line, " ", 1);
  line_append_decimal(&line, static_cast<uint64_t>(tm.tm_hour), 2);
  line_append_bytes(&line, ":", 1);
  line_append_decimal(&line, static_cast<uint64_t>(tm.tm_min), 2);
  line_append_bytes(&line, ":", 1);
  line_append_decimal(&line, static_cast<uint64_t>(tm.tm_sec), 2);
  line_append_bytes(&line, ".", 1);
  line_append_decimal(&line, entry.time_ms % 1000, 3);
  line_append_bytes(&line, " ", 1);
  append_padded_int(&line, entry.pid, 5);
  line_append_bytes(&line, " ", 1);
  append_padded_int(&line, entry.tid, 5);
  const char priority[] = {' ', priority_letter(entry.priority), ' '};
  line_append_bytes(&line, priority, sizeof priority);
  const size_t tag_start = line.length;
  line_append_text(&line, entry.tag);
  for (size_t n = line.length - tag_start; n < 8; ++n) line_append_bytes(&line, " ", 1);
  line_append_bytes(&line, ": ", 2);
  line_append_text(&line, entry.message);
  line_end(&line);
  return write_all(fd, line.data, line.length);
}

// A map where a file's image may start: readable, file-backed, and not a later segment of the
// file mapped just before it.
bool starts_image(const MapEntry* map) {
  if ((map->flags & MAP_READ) == 0 || (map->flags & MAP_DEVICE) != 0) return false;
  if (map->name == nullptr || map->name[0] != '/') return false;
  const MapEntry* previous = map->prev;
  return previous == nullptr || previous->end != map->start || previous->name == nullptr ||
         strcmp(previous->name, map->name) != 0;
}

}  // namespace

bool find_log_ring(const MapList* maps, int32_t pid, uint64_t* address, uint64_t* size) {
  if (maps == nullptr) return false;
  static const MapEntry* images[LOG_RING_MAX_IMAGES];
  size_t count = 0;
  for (const MapEntry* map = maps->first; map != nullptr && count < LOG_RING_MAX_IMAGES;
       map = map->next) {
    if (starts_image(map)) images[count++] = map;
  }
  size_t which;
  return elf_find_loaded_symbol_in(pid, images, count, RING_SYMBOL, &which, address, size) ==
         STATUS_OK;
}

StatusCode write_log_ring(const uint8_t* ring, uint64_t size, int64_t utc_offset_s, int fd) {
  HeldBytes held;
  const ByteCursor cursor = cursor_over_held(const_cast<uint8_t*>(ring), size, &held);
  RingLayout layout;
  if (read_layout(cursor, &layout) != STATUS_OK) return STATUS_OK;

  static RingLine line;
  uint64_t count = 0;
  for (uint64_t slot = 0; slot < layout.slot_count; ++slot) {
    if (!read_line(cursor, layout, slot, &line)) continue;
    // In ticket order as they come: a few dozen slots, mostly in order already.
    uint64_t at = count++;
    while (at > 0 && g_complete[at - 1].ticket > line.ticket) {
      g_complete[at] = g_complete[at - 1];
      --at;
    }
    g_complete[at] = Complete{line.ticket, slot};
  }
  if (count == 0) return STATUS_OK;

  RETURN_IF_FAILED(write_str(fd, SECTION_HEAD));
  for (uint64_t i = count > LOG_TAIL_LINES ? count - LOG_TAIL_LINES : 0; i < count; ++i) {
    if (!read_line(cursor, layout, g_complete[i].slot, &line)) continue;
    RETURN_IF_FAILED(write_line(line, utc_offset_s, fd));
  }
  return write_str(fd, "\n");
}

StatusCode write_log_tail(const ProcessSnapshot* snapshot, int fd, int64_t utc_offset_s) {
  const int32_t pid = snapshot_read_pid(snapshot);
  uint64_t address = 0, size = 0;
  if (!find_log_ring(snapshot->maps, pid, &address, &size)) return STATUS_OK;
  // One read of the whole object; a symbol without a size is read as far as any ring may reach.
  const uint64_t wanted = size != 0 && size < sizeof g_ring ? size : sizeof g_ring;
  const uint64_t read = remote_read(pid, address, g_ring, wanted);
  return write_log_ring(g_ring, read, utc_offset_s, fd);
}
