#include "store/queue.h"

#include <cstring>

namespace collector {

std::optional<Job> claim_job(db::Connection* conn, const std::string& worker, int lease_seconds) {
  // SKIP LOCKED lets every worker take a different row without waiting on the others. A job
  // whose lease ran out (its worker died) is ready again: the claim number fences the old holder.
  const db::Result r = conn->exec(
      "WITH ready AS ("
      "  SELECT tombstone_id FROM jobs"
      "  WHERE state IN ('queued', 'waiting_symbols') AND not_before <= now()"
      "    AND (lease_until IS NULL OR lease_until < now())"
      "  ORDER BY not_before LIMIT 1 FOR UPDATE SKIP LOCKED) "
      "UPDATE jobs j SET claim = j.claim + 1, lease_owner = $1,"
      "  lease_until = now() + make_interval(secs => $2), updated_at = now() "
      "FROM ready, tombstones t WHERE j.tombstone_id = ready.tombstone_id AND t.id = j.tombstone_id "
      "RETURNING j.tombstone_id, j.claim, j.generation, j.tries, t.app, t.body,"
      "  extract(epoch FROM now() - j.waiting_since)::float8,"
      "  (SELECT epoch FROM symbols_epoch)",
      {db::text(worker), db::number(lease_seconds)}, true);
  if (r.rows() == 0) return std::nullopt;
  // Binary results: integers in network order.
  auto be = [&](int column) {
    const std::string_view v = r.get(0, column);
    uint64_t out = 0;
    for (unsigned char c : v) out = out << 8 | c;
    return out;
  };
  Job job;
  job.tombstone_id = static_cast<int64_t>(be(0));
  job.claim = static_cast<int64_t>(be(1));
  job.generation = static_cast<int>(static_cast<int32_t>(be(2)));
  job.tries = static_cast<int>(static_cast<int32_t>(be(3)));
  job.app = r.str(0, 4);
  job.body = r.str(0, 5);
  if (!r.is_null(0, 6)) {
    const uint64_t bits = be(6);
    double seconds;
    static_assert(sizeof seconds == sizeof bits);
    std::memcpy(&seconds, &bits, sizeof seconds);
    job.waiting_seconds = seconds;
  }
  job.symbols_epoch = static_cast<int64_t>(be(7));
  return job;
}

bool renew_lease(db::Connection* conn, const Job& job, const std::string& worker,
                 int lease_seconds) {
  return conn->exec(
                 "UPDATE jobs SET lease_until = now() + make_interval(secs => $4) "
                 "WHERE tombstone_id = $1 AND claim = $2 AND lease_owner = $3",
                 {db::number(job.tombstone_id), db::number(job.claim), db::text(worker),
                  db::number(lease_seconds)})
             .affected() == 1;
}

int64_t group_for(db::Connection* conn, const std::string& app, const std::string& signature) {
  // DO NOTHING rather than an update: a group row that every worker locks until its commit
  // would serialise all the workers of a frequent crash.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const db::Result r = conn->exec(
        "WITH made AS (INSERT INTO groups (app, signature) VALUES ($1, $2) "
        "  ON CONFLICT (app, signature) DO NOTHING RETURNING id) "
        "SELECT id FROM made UNION ALL "
        "SELECT id FROM groups WHERE app = $1 AND signature = $2 LIMIT 1",
        {db::text(app), db::text(signature)});
    // Empty only when another transaction made the row after this statement's snapshot was
    // taken; the next statement sees it.
    if (r.rows() == 1) return r.int64(0, 0);
  }
  throw db::Error("cannot find or make the group", "", false);
}

bool finish_job(db::Connection* conn, const Job& job, const std::string& worker,
                const Outcome& outcome) {
  using Kind = Outcome::Kind;
  const char* state = "done";
  switch (outcome.kind) {
    case Kind::kDone: state = "done"; break;
    case Kind::kWaiting: state = "waiting_symbols"; break;
    case Kind::kFailed: state = "failed"; break;
    case Kind::kRetry: state = "queued"; break;
  }
  db::Transaction tx(conn);
  const db::Result updated = conn->exec(
      "UPDATE jobs SET state = $4, lease_owner = NULL, lease_until = NULL,"
      "  not_before = now() + make_interval(secs => $5::float8),"
      "  tries = tries + $6::int,"
      "  waiting_since = CASE WHEN $4 = 'waiting_symbols' THEN coalesce(waiting_since, now())"
      "                       ELSE NULL END,"
      "  reason = $7, updated_at = now() "
      "WHERE tombstone_id = $1 AND claim = $2 AND lease_owner = $3 AND generation = $8 "
      "RETURNING generation",
      {db::number(job.tombstone_id), db::number(job.claim), db::text(worker), db::text(state),
       db::text(std::to_string(outcome.retry_in_seconds)),
       db::number(outcome.kind == Kind::kRetry ? 1 : 0),
       outcome.reason.empty() ? db::null() : db::text(outcome.reason),
       db::number(job.generation)});
  if (updated.rows() == 0) return false;  // the transaction rolls back
  if (outcome.report) {
    conn->exec(
        "INSERT INTO reports (tombstone_id, generation, claim, sources_complete, report) "
        "VALUES ($1, $2, $3, $4, $5) ON CONFLICT (tombstone_id) DO UPDATE SET "
        "generation = EXCLUDED.generation, claim = EXCLUDED.claim,"
        "sources_complete = EXCLUDED.sources_complete, report = EXCLUDED.report",
        {db::number(job.tombstone_id), db::number(job.generation), db::number(job.claim),
         db::text(outcome.sources_complete ? "true" : "false"), db::text(*outcome.report)});
  }
  if (outcome.signature) {
    const int64_t group = group_for(conn, job.app, *outcome.signature);
    conn->exec("UPDATE tombstones SET group_id = $2, signature = $3 WHERE id = $1",
               {db::number(job.tombstone_id), db::number(group), db::text(*outcome.signature)});
  }
  conn->exec(
      "INSERT INTO results (tombstone_id, claim, generation, state, worker) "
      "VALUES ($1, $2, $3, $4, $5)",
      {db::number(job.tombstone_id), db::number(job.claim), db::number(job.generation),
       db::text(state), db::text(worker)});
  tx.commit();
  return true;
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
  conn->exec("SELECT pg_notify('sovrek_jobs', '')");
  tx.commit();
  return count;
}

}  // namespace collector
