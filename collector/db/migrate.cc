/*
 * Brings a database from the version it records up to the last entry of kMigrations, or refuses
 * when the versions do not fit. Version v is entry v - 1 of the array, and schema_version gets one
 * row per entry run, so its maximum is the database's version. migrate takes a lock, reads that
 * version, runs the entries above it and commits once; require_current_schema only compares. A
 * migration has to work inside a transaction block, which rules out statements such as CREATE
 * INDEX CONCURRENTLY.
 */
#include "db/migrate.h"

#include <iterator>

namespace collector::db {
namespace {

// Serialises concurrent `init` runs: the second waits and then finds nothing to do.
constexpr int64_t kMigrationLock = 0x736f7672656b01;

// Never edit a migration that has shipped: add the next one.
const char* const kMigrations[] = {
    // 1: tokens, uploads, the job queue, groups and results.
    R"sql(
CREATE TABLE tokens (
  id         bigserial PRIMARY KEY,
  hash       bytea NOT NULL UNIQUE,          -- SHA-256 of the token; the token itself is never kept
  app        text NOT NULL,
  scope      text NOT NULL CHECK (scope IN ('upload', 'read')),
  created_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE groups (
  id         bigserial PRIMARY KEY,
  app        text NOT NULL,
  signature  text NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  UNIQUE (app, signature)
);

CREATE TABLE tombstones (
  id            bigserial PRIMARY KEY,
  app           text NOT NULL,                -- the uploading token's app
  content_hash  bytea NOT NULL,               -- SHA-256 of the text as stored
  -- lz4 rather than the default pglz: a tenth of the time to compress and to read back, for
  -- about the same size on tombstone text.
  body          bytea COMPRESSION lz4 NOT NULL, -- the uploaded text, inflated, byte for byte
  received_at   timestamptz NOT NULL DEFAULT now(),
  -- From the tombstone header, as written there (texts made valid UTF-8).
  header_app_id text,
  app_version   text,
  model         text,
  manufacturer  text,
  brand         text,
  fingerprint   text,
  api_level     text,
  crash_time    text,
  group_id      bigint REFERENCES groups (id),
  signature     text,
  UNIQUE (app, content_hash)
);
CREATE INDEX tombstones_group ON tombstones (group_id, received_at);
CREATE INDEX tombstones_app_time ON tombstones (app, received_at);

-- The build ids a tombstone names, for resymbolize --build-id.
CREATE TABLE tombstone_builds (
  tombstone_id bigint NOT NULL REFERENCES tombstones (id) ON DELETE CASCADE,
  build_id     text NOT NULL,
  PRIMARY KEY (build_id, tombstone_id)
);

-- One job per tombstone. A job is being worked on while lease_until lies in the future; `claim`
-- counts the claims, and only the holder of the latest claim may end the job.
CREATE TABLE jobs (
  tombstone_id  bigint PRIMARY KEY REFERENCES tombstones (id) ON DELETE CASCADE,
  state         text NOT NULL CHECK (state IN ('queued', 'waiting_symbols', 'done', 'failed')),
  generation    integer NOT NULL DEFAULT 0,  -- raised by resymbolize
  claim         bigint NOT NULL DEFAULT 0,
  lease_owner   text,
  lease_until   timestamptz,
  not_before    timestamptz NOT NULL DEFAULT now(),
  tries         integer NOT NULL DEFAULT 0,  -- symbolizer runs that died or hung on it
  waiting_since timestamptz,
  reason        text,
  updated_at    timestamptz NOT NULL DEFAULT now()
) WITH (fillfactor = 70);  -- room on each page, so claims and renewals update in place (HOT)
CREATE INDEX jobs_ready ON jobs (not_before) WHERE state IN ('queued', 'waiting_symbols');

-- The symbolizer's report of a tombstone's latest run.
CREATE TABLE reports (
  tombstone_id     bigint PRIMARY KEY REFERENCES tombstones (id) ON DELETE CASCADE,
  generation       integer NOT NULL,
  claim            bigint NOT NULL,
  sources_complete boolean NOT NULL,
  report           text COMPRESSION lz4 NOT NULL  -- the symbolizer's batch reply: every crash's --json document
);

-- Raised by resymbolize: workers whose symbolizer started under an older epoch restart it, so
-- symbol files that arrived since (and answers the symbolizer keeps) are seen anew.
CREATE TABLE symbols_epoch (
  only_row boolean PRIMARY KEY DEFAULT true CHECK (only_row),
  epoch    bigint NOT NULL
);
INSERT INTO symbols_epoch (epoch) VALUES (0);

-- Every end of a claim, exactly once: the unique key makes a result stored twice fail.
CREATE TABLE results (
  tombstone_id bigint NOT NULL REFERENCES tombstones (id) ON DELETE CASCADE,
  claim        bigint NOT NULL,
  generation   integer NOT NULL,
  state        text NOT NULL,
  worker       text NOT NULL,
  finished_at  timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (tombstone_id, claim)
);
)sql",
    // 2: browser sessions of the pages, made from a read token.
    R"sql(
CREATE TABLE sessions (
  hash       bytea PRIMARY KEY,              -- SHA-256 of the cookie's session id
  token_id   bigint NOT NULL REFERENCES tokens (id) ON DELETE CASCADE,
  app        text NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  expires_at timestamptz NOT NULL
);
CREATE INDEX sessions_expiry ON sessions (expires_at);
)sql",
    // 3: a tombstone's group and signature move to its report row. A worker writes that row at the
    // end of every job anyway; the second update, of the tombstone's row, wrote a new version of it
    // and of all its indexes, about a fifth of the database's work per tombstone. A group is only
    // ever set together with a report, so every group membership has its row to move to.
    R"sql(
ALTER TABLE reports ADD COLUMN group_id bigint REFERENCES groups (id), ADD COLUMN signature text;
UPDATE reports r SET group_id = t.group_id, signature = t.signature
  FROM tombstones t WHERE t.id = r.tombstone_id AND t.group_id IS NOT NULL;
DROP INDEX tombstones_group;
ALTER TABLE tombstones DROP COLUMN group_id, DROP COLUMN signature;
CREATE INDEX reports_group ON reports (group_id);
)sql",
};

}  // namespace

// Follows the array's length: appending a fourth entry makes this 4, after which
// require_current_schema rejects a version 3 database until migrate has run.
int latest_schema_version() { return static_cast<int>(std::size(kMigrations)); }

// When a statement throws, tx rolls back on the way out: the scripts, their version rows and even
// a newly created schema_version table vanish together, and the next run starts from the same
// version as before.
int migrate(Connection* conn) {
  Transaction tx(conn);
  // Held until the transaction ends, so it needs no unlock. It must come before the version is
  // read: a second run waiting here then sees, under PostgreSQL's default read committed
  // isolation, the rows the first one committed. Reading first could give both the same version
  // and run a script twice.
  conn->exec("SELECT pg_advisory_xact_lock($1)", {number(kMigrationLock)});
  // Under the lock too, as two sessions creating the same table at once can fail despite IF NOT
  // EXISTS.
  conn->exec(
      "CREATE TABLE IF NOT EXISTS schema_version (version integer PRIMARY KEY, "
      "applied_at timestamptz NOT NULL DEFAULT now())");
  // max over an empty table is NULL, which int64 would reject; coalesce makes a new database
  // version 0.
  const Result current = conn->exec("SELECT coalesce(max(version), 0) FROM schema_version");
  const int64_t have = current.int64(0, 0);
  // Without this check the loop below would not run and the caller would get 0, the answer for a
  // database that is current.
  if (have > latest_schema_version()) {
    throw Error("the database has schema version " + std::to_string(have) +
                    ", newer than this program's " + std::to_string(latest_schema_version()),
                "", false);
  }
  int applied = 0;
  // From version 1 with three migrations, v takes 2 and 3, entries 1 and 2 run, and the result is
  // 2. From version 3 the loop body does not run and the result is 0.
  for (int64_t v = have + 1; v <= latest_schema_version(); ++v) {
    // A migration holds several statements, and the parameterised call behind exec takes just one.
    conn->exec_script(kMigrations[v - 1]);
    conn->exec("INSERT INTO schema_version (version) VALUES ($1)", {number(v)});
    ++applied;
  }
  tx.commit();
  return applied;
}

// Changes nothing and does not take the migration lock. While a migration is still uncommitted
// this sees the old version and throws.
void require_current_schema(Connection* conn) {
  int64_t have = 0;
  // to_regclass gives NULL for a missing table where selecting from it would raise an error, so a
  // database never set up counts as version 0 and gets the message below.
  const Result exists = conn->exec("SELECT to_regclass('schema_version') IS NOT NULL");
  // Results come as text here, where a boolean is "t" or "f".
  if (exists.get(0, 0) == "t") {
    have = conn->exec("SELECT coalesce(max(version), 0) FROM schema_version").int64(0, 0);
  }
  // Unequal rather than less: when 3 is needed, 2 and 4 are both refused, since a newer schema may
  // have dropped columns, as migration 3 itself does.
  if (have != latest_schema_version()) {
    throw Error("the database has schema version " + std::to_string(have) + ", this program needs " +
                    std::to_string(latest_schema_version()) + ": run sovrek_collect init",
                "", false);
  }
}

}  // namespace collector::db
