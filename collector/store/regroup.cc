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
        "SELECT t.id, t.app, r.signature, r.report FROM tombstones t "
        "JOIN reports r ON r.tombstone_id = t.id WHERE t.id > $1 ORDER BY t.id LIMIT $2 "
        "FOR UPDATE OF r",
        {db::number(after), db::number(kBatch)});
    if (r.rows() == 0) break;
    std::vector<std::pair<std::string, std::string>> keys;
    std::vector<int64_t> ids;
    for (int i = 0; i < r.rows(); ++i) {
      after = r.int64(i, 0);
      ++counts.tombstones;
      const std::optional<nlohmann::json> crash = first_crash(r.get(i, 3));
      if (!crash) continue;
      std::string signature = grouping::signature(*crash, rules);
      if (!r.is_null(i, 2) && r.get(i, 2) == signature) continue;
      keys.emplace_back(r.str(i, 1), std::move(signature));
      ids.push_back(after);
    }
    if (!ids.empty()) {
      const auto groups = group_ids(conn, keys);
      nlohmann::json rows = nlohmann::json::array();
      for (size_t i = 0; i < ids.size(); ++i) {
        rows.push_back({{"id", ids[i]}, {"group_id", groups.at(keys[i])}, {"signature", keys[i].second}});
      }
      conn->exec(
          "UPDATE reports r SET group_id = x.group_id, signature = x.signature "
          "FROM json_to_recordset($1::json) AS x(id bigint, group_id bigint, signature text) "
          "WHERE r.tombstone_id = x.id",
          {db::text(rows.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))});
      counts.moved += static_cast<int64_t>(ids.size());
    }
    tx.commit();
  }
  // A worker may join a group this statement found empty (23503 at its end): try again, the
  // member is then seen.
  for (int attempt = 0;; ++attempt) {
    try {
      counts.groups_removed =
          conn->exec("DELETE FROM groups g WHERE NOT EXISTS "
                     "(SELECT 1 FROM reports r WHERE r.group_id = g.id)")
              .affected();
      break;
    } catch (const db::Error& e) {
      if (e.sqlstate() != "23503" || attempt == 4) throw;
    }
  }
  return counts;
}

}  // namespace collector
