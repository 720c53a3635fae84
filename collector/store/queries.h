// What the read side shows: groups with their counts and distributions, and tombstones. Shared by
// every page and route, so the JSON API and the HTML pages count the same way.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "db/db.h"

namespace collector {

struct GroupFilter {
  std::string app;
  std::optional<std::string> since, until;  // timestamps PostgreSQL reads (ISO 8601); until is exclusive
  std::optional<std::string> version;       // the header's app version
  int64_t limit = 200;
};

struct Count {
  std::string name;  // an app version or a device model ("" when the header had none)
  int64_t count = 0;
};

struct GroupSummary {
  int64_t id = 0;
  std::string signature;
  int64_t count = 0;  // members within the filter
  std::string first_seen, last_seen;  // ISO 8601 UTC, from the time the uploads were received
  int64_t latest = 0;                 // the newest member's id
  std::vector<Count> versions, devices;
};

// Thrown for a filter value PostgreSQL cannot read (a malformed time).
class BadFilter : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The app's groups with members in the filter, the most frequent first.
std::vector<GroupSummary> list_groups(db::Connection* conn, const GroupFilter& filter);
// One group of the app (nothing when it belongs to another app or does not exist).
std::optional<GroupSummary> find_group(db::Connection* conn, const GroupFilter& filter,
                                       int64_t id);
// Members per UTC day ("YYYY-MM-DD"), oldest first; of one group, or of every group without one.
std::vector<Count> members_per_day(db::Connection* conn, const GroupFilter& filter,
                                   std::optional<int64_t> group);
// The same for each of the groups (by id; none for a group without members), in one query.
std::map<int64_t, std::vector<Count>> members_per_day(db::Connection* conn,
                                                      const GroupFilter& filter,
                                                      const std::vector<GroupSummary>& groups);
// The newest member ids of a group, newest first.
std::vector<int64_t> group_members(db::Connection* conn, const GroupFilter& filter, int64_t group,
                                   int64_t limit);

struct TombstoneView {
  int64_t id = 0;
  std::string state;  // queued, waiting_symbols, done, failed
  std::optional<std::string> reason;
  std::optional<int64_t> group;
  std::optional<std::string> signature;
  std::string received_at;
  std::optional<std::string> app_id, app_version, model, manufacturer, brand, fingerprint,
      api_level, crash_time;
  std::optional<nlohmann::json> report;  // the symbolizer's document of the first crash
  bool sources_complete = false;
};

std::optional<TombstoneView> find_tombstone(db::Connection* conn, const std::string& app,
                                            int64_t id);

}  // namespace collector
