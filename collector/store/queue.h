// The job queue on PostgreSQL: claims with a lease, renewals, and the one transaction that ends a
// batch of claims with their results. Every job's result, its report, its group and its new state
// commit together or not at all; a claim that is no longer the job's latest stores nothing.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/db.h"

namespace collector {

struct Job {
  int64_t tombstone_id = 0;
  int64_t claim = 0;  // this claim's number; only its holder may end the job
  int64_t abandoned = 0;  // earlier claims that ended without a result (their workers died)
  int generation = 0;
  int tries = 0;      // earlier runs that killed or hung the symbolizer
  std::string app;
  std::string body;
  std::optional<double> waiting_seconds;  // since symbols were first found missing
  int64_t symbols_epoch = 0;              // raised by every resymbolize
};

// Takes up to `limit` ready jobs (queued, waiting for symbols and due, or with an expired lease),
// oldest first, for worker, leased for lease_seconds.
std::vector<Job> claim_jobs(db::Connection* conn, const std::string& worker, int lease_seconds,
                            int limit);

// Extends the leases; returns how many are still ours.
int64_t renew_leases(db::Connection* conn, const std::vector<Job>& jobs, const std::string& worker,
                     int lease_seconds);

struct Outcome {
  enum class Kind {
    kDone,     // symbolized, grouped
    kWaiting,  // grouped by what is known; a symbol source could not be reached
    kFailed,   // ends here, with reason
    kRetry,    // the symbolizer died or hung: try again later (tries + 1)
  } kind = Kind::kDone;
  std::string reason;
  std::optional<std::string> report;     // the symbolizer's batch reply
  std::optional<std::string> signature;  // without the hash word
  bool sources_complete = true;
  double retry_in_seconds = 0;  // kWaiting, kRetry
};

// Group ids a worker has seen, so that most batches need no group statement at all. A group that
// regroup removed meanwhile makes the batch's statement fail on its foreign key; finish_jobs then
// forgets them all and asks again.
class GroupCache {
 public:
  static constexpr size_t kMaxEntries = 100000;
  std::map<std::pair<std::string, std::string>, int64_t> ids;
};

// Stores the outcomes of jobs (parallel vectors) in one statement, so all or nothing. Returns how
// many were stored: a job whose claim is no longer its latest (its lease ran out and another
// worker took it, or resymbolize queued it anew) is left as it is.
int64_t finish_jobs(db::Connection* conn, const std::vector<Job>& jobs,
                    const std::vector<Outcome>& outcomes, const std::string& worker,
                    GroupCache* cache);

// The first crash's --json document of a stored report (the batch reply holds every crash of
// the upload), or nothing. Read here, not by PostgreSQL's JSON functions: a document may hold
// \u0000, which those refuse.
std::optional<nlohmann::json> first_crash(std::string_view report);

// The group ids of (app, signature) pairs, made where missing.
std::map<std::pair<std::string, std::string>, int64_t> group_ids(
    db::Connection* conn, const std::vector<std::pair<std::string, std::string>>& keys);

// Queues again every tombstone that names the build id (a new generation) and raises the symbols
// epoch; returns how many.
int64_t requeue_build(db::Connection* conn, const std::string& build_id);

}  // namespace collector
