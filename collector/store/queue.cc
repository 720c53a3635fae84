#include "store/queue.h"

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>

#include "store/store.h"
#include "store/text.h"

namespace collector {
namespace {

// Job ids as one parameter: decimal digits and commas only.
std::string id_list(const std::vector<Job>& jobs) {
  std::string ids;
  for (const Job& job : jobs) ids += (ids.empty() ? "" : ",") + std::to_string(job.tombstone_id);
  return ids;
}

const char* state_of(Outcome::Kind kind) {
  switch (kind) {
    case Outcome::Kind::kDone: return "done";
    case Outcome::Kind::kWaiting: return "waiting_symbols";
    case Outcome::Kind::kFailed: return "failed";
    case Outcome::Kind::kRetry: return "queued";
  }
  return "queued";
}

}  // namespace

std::vector<Job> claim_jobs(db::Connection* conn, const std::string& worker, int lease_seconds,
                            int limit) {
  // SKIP LOCKED lets every worker take other rows without waiting on the others. A claimed job's
  // not_before moves with its lease, so claims walk past no job in another worker's hands; one
  // whose lease ran out (its worker died) is ready again, and the claim number fences the old
  // holder.
  const db::Result r = conn->exec(
      "WITH ready AS ("
      "  SELECT tombstone_id FROM jobs"
      "  WHERE state IN ('queued', 'waiting_symbols') AND not_before <= now()"
      "    AND (lease_until IS NULL OR lease_until < now())"
      "  ORDER BY not_before LIMIT $3 FOR UPDATE SKIP LOCKED) "
      "UPDATE jobs j SET claim = j.claim + 1, lease_owner = $1,"
      "  lease_until = now() + make_interval(secs => $2),"
      "  not_before = now() + make_interval(secs => $2), updated_at = now() "
      "FROM ready, tombstones t WHERE j.tombstone_id = ready.tombstone_id AND t.id = j.tombstone_id "
      "RETURNING j.tombstone_id, j.claim, j.generation, j.tries, t.app, t.body,"
      "  extract(epoch FROM now() - j.waiting_since)::float8,"
      "  (SELECT epoch FROM symbols_epoch),"
      "  j.claim - 1 - (SELECT count(*) FROM results r WHERE r.tombstone_id = j.tombstone_id)",
      {db::text(worker), db::number(lease_seconds), db::number(limit)}, true);
  std::vector<Job> jobs;
  for (int row = 0; row < r.rows(); ++row) {
    // Binary results: integers and floats in network byte order.
    auto be = [&](int column) {
      uint64_t out = 0;
      for (unsigned char c : r.get(row, column)) out = out << 8 | c;
      return out;
    };
    Job job;
    job.tombstone_id = static_cast<int64_t>(be(0));
    job.claim = static_cast<int64_t>(be(1));
    job.generation = static_cast<int>(static_cast<int32_t>(be(2)));
    job.tries = static_cast<int>(static_cast<int32_t>(be(3)));
    job.app = r.str(row, 4);
    job.body = r.str(row, 5);
    if (!r.is_null(row, 6)) {
      const uint64_t bits = be(6);
      double seconds;
      static_assert(sizeof seconds == sizeof bits);
      std::memcpy(&seconds, &bits, sizeof seconds);
      job.waiting_seconds = seconds;
    }
    job.symbols_epoch = static_cast<int64_t>(be(7));
    job.abandoned = static_cast<int64_t>(be(8));
    jobs.push_back(std::move(job));
  }
  // Oldest first, as they were chosen.
  std::sort(jobs.begin(), jobs.end(),
            [](const Job& a, const Job& b) { return a.tombstone_id < b.tombstone_id; });
  return jobs;
}

int64_t renew_leases(db::Connection* conn, const std::vector<Job>& jobs, const std::string& worker,
                     int lease_seconds) {
  if (jobs.empty()) return 0;
  return conn->exec(
                 "UPDATE jobs SET lease_until = now() + make_interval(secs => $3),"
                 "  not_before = now() + make_interval(secs => $3) "
                 "WHERE tombstone_id = ANY (string_to_array($1, ',')::bigint[]) AND lease_owner = $2",
                 {db::text(id_list(jobs)), db::text(worker), db::number(lease_seconds)})
      .affected();
}

std::map<std::pair<std::string, std::string>, int64_t> group_ids(
    db::Connection* conn, const std::vector<std::pair<std::string, std::string>>& keys) {
  std::map<std::pair<std::string, std::string>, int64_t> ids;
  if (keys.empty()) return ids;
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& [app, signature] : std::set<std::pair<std::string, std::string>>(keys.begin(), keys.end())) {
    rows.push_back({{"app", app}, {"signature", signature}});
  }
  const std::string param = rows.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // DO NOTHING, not an update: a group row that every worker locks until its commit would
  // serialise all workers of a frequent crash. In sorted order, so two workers making the same
  // new groups wait for each other in one order only. A row another transaction is making is
  // waited for; the next statement, with a snapshot of its own, sees it.
  conn->exec(
      "INSERT INTO groups (app, signature) "
      "SELECT x.app, x.signature FROM json_to_recordset($1::json) AS x(app text, signature text) "
      "ORDER BY x.app, x.signature ON CONFLICT (app, signature) DO NOTHING",
      {db::text(param)});
  const db::Result r = conn->exec(
      "SELECT g.id, g.app, g.signature FROM json_to_recordset($1::json) AS x(app text, signature text) "
      "JOIN groups g ON g.app = x.app AND g.signature = x.signature",
      {db::text(param)});
  for (int i = 0; i < r.rows(); ++i) ids[{r.str(i, 1), r.str(i, 2)}] = r.int64(i, 0);
  if (ids.size() != rows.size()) throw db::Error("cannot find or make a group", "", false);
  return ids;
}

namespace {

int64_t store_batch(db::Connection* conn, const std::vector<Job>& jobs,
                    const std::vector<Outcome>& outcomes, const std::string& worker,
                    GroupCache* cache) {
  std::vector<std::pair<std::string, std::string>> missing;
  std::map<size_t, std::string> signatures;
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (!outcomes[i].signature) continue;
    signatures[i] = valid_text(*outcomes[i].signature);
    if (!cache->ids.count({jobs[i].app, signatures[i]})) missing.emplace_back(jobs[i].app, signatures[i]);
  }
  // New groups commit on their own: a group without members is harmless (regroup removes them).
  if (!missing.empty()) {
    if (cache->ids.size() + missing.size() > GroupCache::kMaxEntries) cache->ids.clear();
    for (auto& [key, id] : group_ids(conn, missing)) cache->ids[key] = id;
  }
  const auto& groups = cache->ids;
  // The small fields travel as one JSON parameter; the reports, most of the bytes, as parameters
  // of their own (no escaping, no JSON to take apart), joined to them by their place.
  nlohmann::json rows = nlohmann::json::array();
  std::vector<db::Param> params = {db::null(), db::text(worker), db::text(id_list(jobs))};
  std::string report_values;
  for (size_t i = 0; i < jobs.size(); ++i) {
    const Job& job = jobs[i];
    const Outcome& out = outcomes[i];
    nlohmann::json row = {
        {"place", i},
        {"id", job.tombstone_id},
        {"claim", job.claim},
        {"generation", job.generation},
        {"state", state_of(out.kind)},
        {"retry", out.retry_in_seconds},
        {"tries", out.kind == Outcome::Kind::kRetry ? 1 : 0},
        // As valid text without NUL: a reply is never trusted to be what PostgreSQL's text takes.
        {"reason", out.reason.empty() ? nlohmann::json(nullptr) : nlohmann::json(valid_text(out.reason))},
        {"complete", out.sources_complete},
        {"group_id", out.signature ? nlohmann::json(groups.at({job.app, signatures.at(i)}))
                                   : nlohmann::json(nullptr)},
        {"signature", out.signature ? nlohmann::json(signatures.at(i)) : nlohmann::json(nullptr)}};
    rows.push_back(std::move(row));
    if (out.report) {
      params.push_back(db::text(valid_text(*out.report)));
      report_values += (report_values.empty() ? "" : ", ") + std::string("(") + std::to_string(i) +
                       ", $" + std::to_string(params.size()) + "::text)";
    }
  }
  params[0] = db::text(rows.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (report_values.empty()) report_values = "(NULL::bigint, NULL::text)";
  const db::Result r = conn->exec(
      "WITH x AS (SELECT * FROM json_to_recordset($1::json) AS x(place bigint, id bigint, claim bigint,"
      "    generation int, state text, retry float8, tries int, reason text, complete boolean,"
      "    group_id bigint, signature text)),"
      " sent (place, report) AS (VALUES " + report_values + "),"
      " ended AS (UPDATE jobs j SET state = x.state, lease_owner = NULL, lease_until = NULL,"
      "    not_before = now() + make_interval(secs => x.retry), tries = j.tries + x.tries,"
      "    waiting_since = CASE WHEN x.state = 'waiting_symbols' THEN coalesce(j.waiting_since, now())"
      "                         END,"
      "    reason = x.reason, updated_at = now()"
      // The ids once more as an array, which the planner counts: it then takes the batch's rows by
      // their key. It guesses a hundred rows for x and would rather read the whole table.
      "  FROM x WHERE j.tombstone_id = ANY (string_to_array($3, ',')::bigint[])"
      "    AND j.tombstone_id = x.id AND j.claim = x.claim AND j.generation = x.generation"
      "    AND j.lease_owner = $2 RETURNING j.tombstone_id),"
      // The group goes with the report (a job without a report keeps its last group).
      " reported AS (INSERT INTO reports (tombstone_id, generation, claim, sources_complete, report,"
      "    group_id, signature)"
      "  SELECT x.id, x.generation, x.claim, x.complete, sent.report, x.group_id, x.signature FROM x"
      "  JOIN ended e ON e.tombstone_id = x.id JOIN sent ON sent.place = x.place"
      "  ON CONFLICT (tombstone_id) DO UPDATE SET"
      "    generation = EXCLUDED.generation, claim = EXCLUDED.claim,"
      "    sources_complete = EXCLUDED.sources_complete, report = EXCLUDED.report,"
      "    group_id = EXCLUDED.group_id, signature = EXCLUDED.signature),"
      " logged AS (INSERT INTO results (tombstone_id, claim, generation, state, worker)"
      "  SELECT x.id, x.claim, x.generation, x.state, $2 FROM x JOIN ended e ON e.tombstone_id = x.id) "
      "SELECT count(*) FROM ended",
      params);
  return r.int64(0, 0);
}

}  // namespace

int64_t finish_jobs(db::Connection* conn, const std::vector<Job>& jobs,
                    const std::vector<Outcome>& outcomes, const std::string& worker,
                    GroupCache* cache) {
  if (jobs.empty()) return 0;
  try {
    return store_batch(conn, jobs, outcomes, worker, cache);
  } catch (const db::Error& e) {
    // 23503: a cached group is gone (regroup removed it).
    if (e.sqlstate() != "23503") throw;
    cache->ids.clear();
    return store_batch(conn, jobs, outcomes, worker, cache);
  }
}

std::optional<nlohmann::json> first_crash(std::string_view report) {
  nlohmann::json reply = nlohmann::json::parse(report, nullptr, false);
  if (!reply.is_object()) return std::nullopt;
  const auto crashes = reply.find("crashes");
  if (crashes == reply.end() || !crashes->is_array() || crashes->empty()) return std::nullopt;
  return std::move((*crashes)[0]);
}

int64_t requeue_build(db::Connection* conn, const std::string& build_id) {
  db::Transaction tx(conn);
  conn->exec("UPDATE symbols_epoch SET epoch = epoch + 1");
  const int64_t count =
      conn->exec(
              "UPDATE jobs SET state = 'queued', generation = generation + 1, tries = 0,"
              "  lease_owner = NULL, lease_until = NULL,"
              "  not_before = now(), waiting_since = NULL, reason = NULL, updated_at = now() "
              "WHERE tombstone_id IN "
              "  (SELECT tombstone_id FROM tombstone_builds WHERE build_id = $1)",
              {db::text(build_id)})
          .affected();
  notify_workers(conn);
  tx.commit();
  return count;
}

}  // namespace collector
