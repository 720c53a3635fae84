// Tokens and uploads: what `token add` and the upload route write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/db.h"
#include "store/header.h"

namespace collector {

enum class Scope { kUpload, kRead };
const char* scope_name(Scope scope);
std::optional<Scope> parse_scope(std::string_view name);

struct TokenInfo {
  std::string app;
  Scope scope = Scope::kUpload;
};

// Makes a token for app with scope and returns it; only its hash is stored.
std::string add_token(db::Connection* conn, const std::string& app, Scope scope);
std::optional<TokenInfo> find_token(db::Connection* conn, std::string_view token);

struct StoredUpload {
  int64_t id = 0;
  bool duplicate = false;
};

// Stores the text (once per app and content) with its job, committed when this returns. Idle
// workers are woken by the caller (notify_workers), outside the upload's transaction: a NOTIFY
// in it would take a lock that serialises every upload's commit.
StoredUpload store_upload(db::Connection* conn, const std::string& app, std::string_view body,
                          const TombstoneHeader& header);

// Wakes the workers waiting for jobs.
void notify_workers(db::Connection* conn);

// Jobs waiting to be worked on.
int64_t queue_depth(db::Connection* conn);

}  // namespace collector
