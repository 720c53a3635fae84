#include "store/regroup.h"

#include <nlohmann/json.hpp>

#include "store/queue.h"

namespace collector {

RegroupCounts regroup(db::Connection* conn, const grouping::Rules& rules) {
  RegroupCounts counts;
  constexpr int64_t kBatch = 500;
  int64_t after = 0;
  for (;;) {
    // One transaction per batch, keyed on the id, so a regroup of millions neither holds one huge
    // transaction nor misses rows that workers add meanwhile (those get the rules of their worker).
    db::Transaction tx(conn);
    const db::Result r = conn->exec(
        "SELECT t.id, t.app, t.signature, r.report FROM tombstones t "
        "JOIN reports r ON r.tombstone_id = t.id WHERE t.id > $1 ORDER BY t.id LIMIT $2 "
        "FOR UPDATE OF t",
        {db::number(after), db::number(kBatch)});
    if (r.rows() == 0) break;
    for (int i = 0; i < r.rows(); ++i) {
      after = r.int64(i, 0);
      ++counts.tombstones;
      const nlohmann::json report = nlohmann::json::parse(r.get(i, 3), nullptr, false);
      if (report.is_discarded()) continue;
      const std::string signature = grouping::signature(report, rules);
      if (!r.is_null(i, 2) && r.get(i, 2) == signature) continue;
      const int64_t group = group_for(conn, r.str(i, 1), signature);
      conn->exec("UPDATE tombstones SET group_id = $2, signature = $3 WHERE id = $1",
                 {db::number(after), db::number(group), db::text(signature)});
      ++counts.moved;
    }
    tx.commit();
  }
  counts.groups_removed =
      conn->exec("DELETE FROM groups g WHERE NOT EXISTS "
                 "(SELECT 1 FROM tombstones t WHERE t.group_id = g.id)")
          .affected();
  return counts;
}

}  // namespace collector
