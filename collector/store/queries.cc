/*
 * Builds the SQL behind the group lists, daily counts and the single tombstone view. The group
 * queries share one join and one filter clause, so $1 to $4 are the filter in each of them, and a
 * function's own parameters follow from $5 in the order it pushes them. select_groups finds the
 * groups first and then fills their version and device counts with two further queries over the
 * same filter.
 */
#include "store/queries.h"

#include <map>

#include "store/queue.h"

namespace collector {
namespace {

// The single quotes make this an SQL literal; the double quotes inside keep to_char from reading T
// and Z as pattern letters. A result looks like 2024-01-02T03:04:05.678Z.
constexpr const char* kIsoTime = "'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"'";

// The column text is pasted into the SQL, so it must be a fixed expression and not user input.
// Converting to UTC makes the result independent of the connection's time zone.
std::string iso(const std::string& column) {
  return "to_char(" + column + " AT TIME ZONE 'UTC', " + kIsoTime + ")";
}

// Tombstones with their groups, which their reports hold.
const char* const kMembers = "tombstones t JOIN reports r ON r.tombstone_id = t.id";

// The members a filter selects, as a WHERE clause over tombstones t with parameters $1-$4.
const char* const kMemberFilter =
    " t.app = $1 AND ($2::timestamptz IS NULL OR t.received_at >= $2::timestamptz)"
    " AND ($3::timestamptz IS NULL OR t.received_at < $3::timestamptz)"
    " AND ($4::text IS NULL OR t.app_version = $4) ";

// The order must match $1 to $4 in kMemberFilter, where a NULL switches off the condition on
// since, until or version.
std::vector<db::Param> filter_params(const GroupFilter& filter) {
  return {db::text(filter.app), db::optional(filter.since), db::optional(filter.until),
          db::optional(filter.version)};
}

// Turns an unreadable time in the filter into BadFilter, so a caller can tell bad input from a
// database failure; other errors pass through unchanged.
db::Result run(db::Connection* conn, const std::string& sql, const std::vector<db::Param>& params) {
  try {
    return conn->exec(sql, params);
  } catch (const db::Error& e) {
    // 22007/22008: a date or time PostgreSQL cannot read, or out of range.
    if (e.sqlstate() == "22007" || e.sqlstate() == "22008") throw BadFilter(e.what());
    throw;
  }
}

// The UTC day of a member's upload, as YYYY-MM-DD.
const char* const kDay = "to_char(t.received_at AT TIME ZONE 'UTC', 'YYYY-MM-DD')";

// The members of each of the groups counted by key (an expression over tombstones t), in one
// query, each group's counts in the order given (ORDER BY over group, key, count).
std::map<int64_t, std::vector<Count>> counts_by_group(db::Connection* conn,
                                                      const GroupFilter& filter,
                                                      const std::vector<GroupSummary>& groups,
                                                      const std::string& key, const char* order) {
  std::map<int64_t, std::vector<Count>> counts;
  if (groups.empty()) return counts;
  std::string ids;
  // Groups 3 and 7 become "3,7", which the query splits back into a bigint array, so one parameter
  // carries any number of ids.
  for (const GroupSummary& g : groups) ids += (ids.empty() ? "" : ",") + std::to_string(g.id);
  std::vector<db::Param> params = filter_params(filter);
  params.push_back(db::text(ids));
  // key and order become part of the SQL text, so they must be constants. In order, 1 is the group
  // id, 2 the key and 3 the count.
  const db::Result r = run(conn,
                           "SELECT r.group_id, " + key + ", count(*) FROM " + kMembers + " WHERE" +
                               kMemberFilter +
                               "AND r.group_id = ANY (string_to_array($5, ',')::bigint[]) "
                               "GROUP BY 1, 2 ORDER BY " + order,
                           params);
  for (int i = 0; i < r.rows(); ++i) {
    // Each row goes to its own group's list, so rows of different groups may be mixed and each
    // list still keeps the query's order. A group without rows gets no entry.
    counts[r.int64(i, 0)].push_back(Count{r.str(i, 1), r.int64(i, 2)});
  }
  return counts;
}

// Fills versions and devices of the given groups, most frequent first, in one query each.
void add_distributions(db::Connection* conn, const GroupFilter& filter,
                       std::vector<GroupSummary>* groups) {
  auto versions = counts_by_group(conn, filter, *groups, "coalesce(t.app_version, '')", "3 DESC, 2");
  auto devices = counts_by_group(conn, filter, *groups, "coalesce(t.model, '')", "3 DESC, 2");
  for (GroupSummary& g : *groups) {
    // Indexing with an id that has no entry gives an empty list. Moving out is fine because each
    // group id occurs once in the list.
    g.versions = std::move(versions[g.id]);
    g.devices = std::move(devices[g.id]);
  }
}

// Shared by the list and the single lookup: without an id, $6 is NULL and all groups of the app
// with members in the filter compete for the limit.
std::vector<GroupSummary> select_groups(db::Connection* conn, const GroupFilter& filter,
                                        std::optional<int64_t> id) {
  std::vector<db::Param> params = filter_params(filter);
  params.push_back(db::number(filter.limit));
  params.push_back(db::optional(id));
  // The inner joins drop groups without members in the filter. A tombstone has at most one report,
  // so count(*) counts tombstones. The array_agg element is the newest member, with the higher id
  // winning a tie. Selecting g.signature while grouping by g.id alone relies on id being the
  // primary key of groups.
  const db::Result r = run(
      conn,
      "SELECT g.id, g.signature, count(*), " + iso("min(t.received_at)") + ", " +
          iso("max(t.received_at)") +
          ", (array_agg(t.id ORDER BY t.received_at DESC, t.id DESC))[1] "
          "FROM " + kMembers + " JOIN groups g ON g.id = r.group_id WHERE" +
          kMemberFilter +
          "AND ($6::bigint IS NULL OR g.id = $6) "
          "GROUP BY g.id ORDER BY 3 DESC, g.id LIMIT $5",
      params);
  std::vector<GroupSummary> groups;
  for (int i = 0; i < r.rows(); ++i) {
    GroupSummary g;
    g.id = r.int64(i, 0);
    g.signature = r.str(i, 1);
    g.count = r.int64(i, 2);
    g.first_seen = r.str(i, 3);
    g.last_seen = r.str(i, 4);
    g.latest = r.int64(i, 5);
    groups.push_back(std::move(g));
  }
  add_distributions(conn, filter, &groups);
  return groups;
}

}  // namespace

std::vector<GroupSummary> list_groups(db::Connection* conn, const GroupFilter& filter) {
  return select_groups(conn, filter, std::nullopt);
}

std::optional<GroupSummary> find_group(db::Connection* conn, const GroupFilter& filter,
                                       int64_t id) {
  // The filter applies here too, so an existing group with no members in the chosen time range or
  // version is not found. The limit must be at least 1.
  std::vector<GroupSummary> found = select_groups(conn, filter, id);
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

std::vector<Count> members_per_day(db::Connection* conn, const GroupFilter& filter,
                                   std::optional<int64_t> group) {
  std::vector<db::Param> params = filter_params(filter);
  params.push_back(db::optional(group));
  // Reports without a group are left out even when all groups are counted, so the total can be
  // lower than the number of uploads. A day without members gives no entry, so the days can have
  // gaps.
  const db::Result r = run(
      conn,
      std::string("SELECT ") + kDay + ", count(*) FROM " + kMembers + " WHERE" + kMemberFilter +
          "AND r.group_id IS NOT NULL AND ($5::bigint IS NULL OR r.group_id = $5) "
          "GROUP BY 1 ORDER BY 1",
      params);
  std::vector<Count> days;
  for (int i = 0; i < r.rows(); ++i) days.push_back(Count{r.str(i, 0), r.int64(i, 1)});
  return days;
}

std::map<int64_t, std::vector<Count>> members_per_day(db::Connection* conn,
                                                      const GroupFilter& filter,
                                                      const std::vector<GroupSummary>& groups) {
  // Sorts by group, then day; as text, YYYY-MM-DD sorts in date order.
  return counts_by_group(conn, filter, groups, kDay, "1, 2");
}

std::vector<int64_t> group_members(db::Connection* conn, const GroupFilter& filter, int64_t group,
                                   int64_t limit) {
  std::vector<db::Param> params = filter_params(filter);
  params.push_back(db::number(group));
  params.push_back(db::number(limit));
  // The same order as the one that picks GroupSummary::latest, so under the same filter the first
  // id here is that one.
  const db::Result r = run(conn,
                           std::string("SELECT t.id FROM ") + kMembers + " WHERE" + kMemberFilter +
                               "AND r.group_id = $5 ORDER BY t.received_at DESC, t.id DESC LIMIT $6",
                           params);
  std::vector<int64_t> ids;
  for (int i = 0; i < r.rows(); ++i) ids.push_back(r.int64(i, 0));
  return ids;
}

std::optional<TombstoneView> find_tombstone(db::Connection* conn, const std::string& app,
                                            int64_t id) {
  // The job is required but the report is optional: before the first report, group, signature and
  // report are NULL and sources_complete reads as false. Matching the app as well hides another
  // app's tombstone as if it did not exist.
  const db::Result r = conn->exec(
      "SELECT t.id, j.state, j.reason, r.group_id, r.signature, " + iso("t.received_at") +
          ", t.header_app_id, t.app_version, t.model, t.manufacturer, t.brand, t.fingerprint,"
          " t.api_level, t.crash_time, r.report, coalesce(r.sources_complete, false) "
          "FROM tombstones t JOIN jobs j ON j.tombstone_id = t.id "
          "LEFT JOIN reports r ON r.tombstone_id = t.id WHERE t.id = $1 AND t.app = $2",
      {db::number(id), db::text(app)});
  if (r.rows() == 0) return std::nullopt;
  TombstoneView v;
  v.id = r.int64(0, 0);
  v.state = r.str(0, 1);
  v.reason = r.optional_str(0, 2);
  if (!r.is_null(0, 3)) v.group = r.int64(0, 3);
  v.signature = r.optional_str(0, 4);
  v.received_at = r.str(0, 5);
  // The order must follow the select list: entry 0 is column 6, header_app_id, and entry 7 is
  // column 13, crash_time. A column added before these shifts the fixed numbers below as well.
  std::optional<std::string>* fields[] = {&v.app_id,       &v.app_version, &v.model,
                                          &v.manufacturer, &v.brand,       &v.fingerprint,
                                          &v.api_level,    &v.crash_time};
  for (int c = 0; c < 8; ++c) *fields[c] = r.optional_str(0, 6 + c);
  // The report stays unset when the stored text does not parse or has no crashes.
  if (!r.is_null(0, 14)) v.report = first_crash(r.get(0, 14));
  v.sources_complete = r.get(0, 15) == "t";
  return v;
}

}  // namespace collector
