#include "store/store.h"

#include "store/text.h"

namespace collector {

const char* scope_name(Scope scope) { return scope == Scope::kRead ? "read" : "upload"; }

std::optional<Scope> parse_scope(std::string_view name) {
  if (name == "upload") return Scope::kUpload;
  if (name == "read") return Scope::kRead;
  return std::nullopt;
}

std::string add_token(db::Connection* conn, const std::string& app, Scope scope) {
  const std::string token = random_token();
  conn->exec("INSERT INTO tokens (hash, app, scope) VALUES ($1, $2, $3)",
             {db::bytes(sha256(token)), db::text(app), db::text(scope_name(scope))});
  return token;
}

std::optional<TokenInfo> find_token(db::Connection* conn, std::string_view token) {
  const db::Result r =
      conn->exec("SELECT app, scope FROM tokens WHERE hash = $1", {db::bytes(sha256(token))});
  if (r.rows() == 0) return std::nullopt;
  TokenInfo info;
  info.app = r.str(0, 0);
  info.scope = parse_scope(r.get(0, 1)).value_or(Scope::kUpload);
  return info;
}

StoredUpload store_upload(db::Connection* conn, const std::string& app, std::string_view body,
                          const TombstoneHeader& header) {
  const std::string hash = sha256(body);
  auto field = [](const std::optional<std::string>& value) {
    return value ? db::text(valid_text(*value)) : db::null();
  };
  // Build ids are hex digits: a comma list cannot be misread.
  std::string builds;
  for (const std::string& id : header.build_ids) builds += (builds.empty() ? "" : ",") + id;
  // One statement, so one transaction and one round trip: the tombstone, its job and its build
  // ids, or nothing when these bytes are stored already.
  const db::Result inserted = conn->exec(
      "WITH t AS (INSERT INTO tombstones (app, content_hash, body, header_app_id, app_version, model,"
      "    manufacturer, brand, fingerprint, api_level, crash_time)"
      "  VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)"
      "  ON CONFLICT (app, content_hash) DO NOTHING RETURNING id),"
      " j AS (INSERT INTO jobs (tombstone_id, state) SELECT id, 'queued' FROM t),"
      " b AS (INSERT INTO tombstone_builds (tombstone_id, build_id)"
      "  SELECT t.id, unnest(string_to_array($12, ',')) FROM t WHERE $12 <> '') "
      "SELECT id FROM t",
      {db::text(app), db::bytes(hash), db::bytes(body), field(header.app_id),
       field(header.app_version), field(header.model), field(header.manufacturer),
       field(header.brand), field(header.fingerprint), field(header.api_level),
       field(header.crash_time), db::text(builds)});
  StoredUpload stored;
  if (inserted.rows() == 1) {
    stored.id = inserted.int64(0, 0);
    return stored;
  }
  // The same bytes again: a device that lost our answer. ON CONFLICT waited for the first
  // upload to commit, so this statement's fresh snapshot sees it.
  const db::Result existing = conn->exec(
      "SELECT id FROM tombstones WHERE app = $1 AND content_hash = $2",
      {db::text(app), db::bytes(hash)});
  if (existing.rows() == 0) throw db::Error("upload vanished during deduplication", "", false);
  stored.id = existing.int64(0, 0);
  stored.duplicate = true;
  return stored;
}

void notify_workers(db::Connection* conn) { conn->exec("SELECT pg_notify('sovrek_jobs', '')"); }

int64_t queue_depth(db::Connection* conn) {
  return conn->exec("SELECT count(*) FROM jobs WHERE state IN ('queued', 'waiting_symbols')")
      .int64(0, 0);
}

}  // namespace collector
