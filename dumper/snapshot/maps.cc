// /proc/PID/maps into the map list.
#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/dlog.h"
#include "common/list.h"
#include "output/output.h"
#include "snapshot/snapshot.h"

namespace {

constexpr size_t MAPS_LINE_SIZE = 512;

// One line (or the first piece of an overlong one) into an entry. STATUS_NOT_FOUND: not a map line.
StatusCode parse_line(char* line, MapEntry** out) {
  unsigned long start = 0, end = 0, offset = 0;
  char perms[5] = {0};
  // -1 until the scan has really reached the end of the inode field: sscanf may return 4 before that.
  int name_at = -1;
  if (sscanf(line, "%lx-%lx %4s %lx %*x:%*x %*d%n", &start, &end, perms, &offset, &name_at) != 4 ||
      name_at < 0) {
    return STATUS_NOT_FOUND;
  }
  char* name = trim_space(line + name_at);
  MapEntry* entry = static_cast<MapEntry*>(calloc(1, sizeof(MapEntry)));
  if (entry == nullptr) return STATUS_NO_MEMORY;
  entry->start = start;
  entry->end = end;
  entry->offset = offset;
  if (perms[0] == 'r') entry->flags |= MAP_READ;
  if (perms[0] != '\0' && perms[1] == 'w') entry->flags |= MAP_WRITE;
  if (perms[0] != '\0' && perms[1] != '\0' && perms[2] == 'x') entry->flags |= MAP_EXEC;
  if (name != nullptr && name[0] != '\0') {
    if (strncmp(name, "/dev/", 5) == 0 && strncmp(name + 5, "ashmem/", 7) != 0) {
      entry->flags |= MAP_DEVICE;
    }
    entry->name = strdup(name);
    if (entry->name == nullptr) {
      free(entry);
      return STATUS_NO_MEMORY;
    }
  }
  *out = entry;
  return STATUS_OK;
}

}  // namespace

MapList* map_list_create(int32_t pid) {
  MapList* list = static_cast<MapList*>(calloc(1, sizeof(MapList)));
  if (list == nullptr) return nullptr;
  list->first = nullptr;
  list->last = nullptr;
  list->pid = pid;
  return list;
}

StatusCode map_list_load_path(MapList* list, const char* path) {
  if (list == nullptr || path == nullptr) return STATUS_INVALID_ARG;
  errno = 0;
  FILE* file = fopen(path, "r");
  if (file == nullptr) return status_from_errno();
  char line[MAPS_LINE_SIZE];
  // fgets hands an overlong line over in pieces. Only the first keeps the start of the name; the
  // rest of that line is dropped, whatever it looks like (a long path may well contain text that
  // parses as a map line).
  bool in_continuation = false;
  StatusCode status = STATUS_OK;
  while (fgets(line, sizeof line, file) != nullptr) {
    const size_t length = strlen(line);
    const bool complete = length > 0 && line[length - 1] == '\n';
    const bool skip = in_continuation;
    in_continuation = !complete;
    if (skip) continue;
    MapEntry* entry = nullptr;
    StatusCode parsed = parse_line(line, &entry);
    if (parsed == STATUS_NOT_FOUND) continue;
    if (parsed != STATUS_OK) {
      status = parsed;
      break;
    }
    list_append(&list->first, &list->last, entry);
  }
  fclose(file);
  return status;
}

MapEntry* find_map(const MapList* maps, uint64_t address) {
  if (maps == nullptr) return nullptr;
  for (MapEntry* map = maps->first; map != nullptr; map = map->next) {
    if (map->start <= address && address < map->end) return map;
  }
  return nullptr;
}

void snapshot_load_maps(ProcessSnapshot* snapshot) {
  MapList* list = map_list_create(snapshot->pid);
  snapshot->maps = list;
  if (list == nullptr) {
    DLOG_ERROR("PROCESS: create maps failed, errno=%d", STATUS_NO_MEMORY);
    return;
  }
  char path[512];
  safe_format(path, sizeof path, "/proc/%d/maps", snapshot->pid);
  StatusCode status = map_list_load_path(list, path);
  if (status != STATUS_OK) DLOG_ERROR("PROCESS: create maps failed, errno=%d", status);
}
