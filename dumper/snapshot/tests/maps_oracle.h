// An independent reading of maps text for the tests: whitespace-separated fields with the C++
// library, and the expected entries compared field by field with a parsed map list.
#pragma once

#include <string.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "snapshot/snapshot.h"

// One line of maps text as the tests expect it. name is borrowed, so the string behind it must
// outlive the entry.
struct ExpectedMap {
  uint64_t start, end, offset;
  uint16_t flags;
  const char* name;  // null: no name
};

// Collects the entries in list order and checks the links on the way: each prev must name the
// entry before it, null for the first, and last must be the final one.
inline std::vector<const MapEntry*> entries_of(const MapList* list) {
  std::vector<const MapEntry*> out;
  const MapEntry* prev = nullptr;
  for (const MapEntry* e = list->first; e != nullptr; e = e->next) {
    EXPECT_EQ(e->prev, prev) << "broken back link";
    prev = e;
    out.push_back(e);
  }
  if (!out.empty()) {
    EXPECT_EQ(list->last, out.back());
  }
  return out;
}

inline void expect_maps(const MapList* list, const std::vector<ExpectedMap>& expected) {
  std::vector<const MapEntry*> got = entries_of(list);
  // ASSERT rather than EXPECT, since the loop below indexes both vectors by the same i.
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); i++) {
    SCOPED_TRACE(testing::Message() << "entry " << i);
    EXPECT_EQ(got[i]->start, expected[i].start);
    EXPECT_EQ(got[i]->end, expected[i].end);
    EXPECT_EQ(got[i]->offset, expected[i].offset);
    EXPECT_EQ(got[i]->flags, expected[i].flags);
    if (expected[i].name == nullptr) {
      EXPECT_EQ(got[i]->name, nullptr);
    } else {
      ASSERT_NE(got[i]->name, nullptr);
      EXPECT_STREQ(got[i]->name, expected[i].name);
    }
    // Loading maps must leave the ELF binding untouched, as it is filled lazily later.
    EXPECT_EQ(got[i]->elf, nullptr);
    EXPECT_EQ(got[i]->elf_tried, 0);
  }
}


// names keeps the strings that the entries point to.
inline std::vector<ExpectedMap> parse_maps_text(const std::string& text, std::vector<std::string>* names) {
  std::vector<ExpectedMap> expected;
  names->clear();
  // The entries point into names: no reallocation may move them.
  size_t lines_count = 1;
  for (char c : text) lines_count += c == '\n';
  names->reserve(lines_count);
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, dev, inode;
    // Extraction stops right after the inode, so getline below takes the rest of the line, and
    // names with inner spaces stay whole.
    fields >> range >> perms >> offset >> dev >> inode;
    std::string rest;
    std::getline(fields, rest);
    size_t first = rest.find_first_not_of(" \t");
    size_t last = rest.find_last_not_of(" \t");
    // A line without a name still pushes an empty string, which becomes a null name below.
    names->push_back(first == std::string::npos ? "" : rest.substr(first, last - first + 1));
    const std::string& name = names->back();
    ExpectedMap e;
    e.start = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
    e.end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
    e.offset = std::stoull(offset, nullptr, 16);
    // Only the first three characters count; the fourth, p or s, sets no flag.
    e.flags = (perms[0] == 'r' ? MAP_READ : 0) | (perms[1] == 'w' ? MAP_WRITE : 0) |
              (perms[2] == 'x' ? MAP_EXEC : 0);
    // "/dev/kgsl-3d0" and "/dev/ash" are devices, "/dev/ashmem/x" is not.
    if (name.rfind("/dev/", 0) == 0 && name.rfind("/dev/ashmem/", 0) != 0) e.flags |= MAP_DEVICE;
    e.name = name.empty() ? nullptr : name.c_str();
    expected.push_back(e);
  }
  return expected;
}
