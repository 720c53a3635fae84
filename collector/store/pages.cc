/*
 * Manages browser sessions and fetches uploaded tombstone text. The sessions table is keyed by the
 * SHA-256 of the random id, so each lookup hashes the id it is given first. The form token is
 * recomputed from the id and never stored.
 */
#include "store/pages.h"

#include <openssl/crypto.h>

#include "store/text.h"

namespace collector {

std::optional<OpenedSession> open_session(db::Connection* conn, std::string_view token) {
  conn->exec("DELETE FROM sessions WHERE expires_at < now()");
  OpenedSession session;
  session.id = random_token();
  // Checking the token and making the session are one statement: without a matching read token
  // nothing is inserted and RETURNING gives no row.
  const db::Result r = conn->exec(
      "INSERT INTO sessions (hash, token_id, app, expires_at) "
      "SELECT $1, id, app, now() + make_interval(secs => $3) FROM tokens "
      "WHERE hash = $2 AND scope = 'read' RETURNING app",
      {db::bytes(sha256(session.id)), db::bytes(sha256(token)), db::number(kSessionSeconds)});
  if (r.rows() == 0) return std::nullopt;
  session.app = r.str(0, 0);
  return session;
}

std::optional<std::string> session_app(db::Connection* conn, std::string_view id) {
  // Expired rows stay until the next login deletes them, so expiry is tested here too.
  const db::Result r = conn->exec("SELECT app FROM sessions WHERE hash = $1 AND expires_at > now()",
                                  {db::bytes(sha256(id))});
  if (r.rows() == 0) return std::nullopt;
  return r.str(0, 0);
}

void close_session(db::Connection* conn, std::string_view id) {
  conn->exec("DELETE FROM sessions WHERE hash = $1", {db::bytes(sha256(id))});
}

std::string form_token(std::string_view session_id) {
  // The "form:" prefix keeps this value different from the hash stored for the session.
  return to_hex(sha256("form:" + std::string(session_id)));
}

bool form_token_matches(std::string_view session_id, std::string_view sent) {
  const std::string expected = form_token(session_id);
  // Sizes are compared first because CRYPTO_memcmp reads expected.size() bytes from both sides.
  return sent.size() == expected.size() &&
         CRYPTO_memcmp(sent.data(), expected.data(), expected.size()) == 0;
}

std::optional<TombstoneText> tombstone_text(db::Connection* conn, const std::string& app,
                                            int64_t id, int64_t max_bytes) {
  const db::Result r = conn->exec(
      "SELECT substring(body FROM 1 FOR $3), length(body)::text FROM tombstones "
      "WHERE id = $1 AND app = $2",
      {db::number(id), db::text(app), db::number(max_bytes)}, true);
  if (r.rows() == 0) return std::nullopt;
  TombstoneText t;
  t.text = r.str(0, 0);
  t.size = r.int64(0, 1);  // text even among binary results
  return t;
}

}  // namespace collector
