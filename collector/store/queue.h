// The job queue on PostgreSQL: claims with a lease, renewals, and the one transaction that ends a
// claim with its result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "db/db.h"

namespace collector {

struct Job {
  int64_t tombstone_id = 0;
  int64_t claim = 0;  // this claim's number; only its holder may end the job
  int generation = 0;
  int tries = 0;      // earlier runs that killed or hung the symbolizer
  std::string app;
  std::string body;
  std::optional<double> waiting_seconds;  // since symbols were first found missing
  int64_t symbols_epoch = 0;              // raised by every resymbolize
};

// Takes the oldest ready job (queued, waiting for symbols and due, or with an expired lease) for
// worker, leased for lease_seconds. Nothing when there is none.
std::optional<Job> claim_job(db::Connection* conn, const std::string& worker, int lease_seconds);

// Extends the lease; false when the job is no longer ours (the lease ran out and another took it).
bool renew_lease(db::Connection* conn, const Job& job, const std::string& worker,
                 int lease_seconds);

struct Outcome {
  enum class Kind {
    kDone,     // symbolized, grouped
    kWaiting,  // grouped by what is known; a symbol source could not be reached
    kFailed,   // ends here, with reason
    kRetry,    // the symbolizer died or hung: try again later (tries + 1)
  } kind = Kind::kDone;
  std::string reason;
  std::optional<std::string> report;  // the first crash's --json document
  std::optional<std::string> signature;
  bool sources_complete = true;
  double retry_in_seconds = 0;  // kWaiting, kRetry
};

// Stores the outcome, the report, the group and the job's new state in one transaction. Returns
// false (and stores nothing) when the claim is no longer the job's latest.
bool finish_job(db::Connection* conn, const Job& job, const std::string& worker,
                const Outcome& outcome);

// The group of app with this signature, made when missing.
int64_t group_for(db::Connection* conn, const std::string& app, const std::string& signature);

// Queues again every tombstone that names the build id (a new generation) and raises the symbols
// epoch; returns how many.
int64_t requeue_build(db::Connection* conn, const std::string& build_id);

}  // namespace collector
