// What only the pages store and read: browser sessions made from a read token, and the text of a
// tombstone as it was uploaded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/db.h"

namespace collector {

// A session lives this long after its login; its id (the cookie's value) is kept only as a hash.
constexpr int64_t kSessionSeconds = 12 * 3600;

struct OpenedSession {
  std::string id;   // 64 hex digits, for the cookie
  std::string app;  // the token's app
};

// A new session for a read-scope token; nothing for an unknown token or one of upload scope.
// Sessions that have expired are removed on the way. Removing the token ends its sessions.
std::optional<OpenedSession> open_session(db::Connection* conn, std::string_view token);
// The app of a live session; nothing when the id is unknown or has expired.
std::optional<std::string> session_app(db::Connection* conn, std::string_view id);
void close_session(db::Connection* conn, std::string_view id);
// The value a form of this session must send back with a request that changes state: derived
// from the secret id, so a page of another site cannot know it.
std::string form_token(std::string_view session_id);
bool form_token_matches(std::string_view session_id, std::string_view sent);

struct TombstoneText {
  std::string text;  // the first max_bytes bytes as uploaded (not yet valid UTF-8)
  int64_t size = 0;  // the whole upload's size
};

// The uploaded text of one of the app's tombstones.
std::optional<TombstoneText> tombstone_text(db::Connection* conn, const std::string& app,
                                            int64_t id, int64_t max_bytes);

}  // namespace collector
