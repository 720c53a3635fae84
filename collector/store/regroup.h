// Groups recomputed from the stored reports under (new) rules, without re-uploading or
// re-symbolizing anything.
#pragma once

#include <cstdint>

#include "db/db.h"
#include "grouping/rules.h"

namespace collector {

struct RegroupCounts {
  int64_t tombstones = 0;  // with a report
  int64_t moved = 0;       // whose signature changed
  int64_t groups_removed = 0;
};

RegroupCounts regroup(db::Connection* conn, const grouping::Rules& rules);

}  // namespace collector
