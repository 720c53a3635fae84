// The JSON API: uploads and the read routes (schema: collector/schema/api.schema.json).
#include <cstdlib>

#include "server/context.h"
#include "store/header.h"
#include "store/queries.h"
#include "store/store.h"
#include "store/text.h"

namespace collector {
namespace {

using nlohmann::json;

json optional_json(const std::optional<std::string>& value) {
  return value ? json(*value) : json(nullptr);
}

json counts_json(const std::vector<Count>& counts, const char* key) {
  json out = json::array();
  for (const Count& c : counts) out.push_back({{key, c.name}, {"count", c.count}});
  return out;
}

json group_json(const GroupSummary& g) {
  return {{"id", std::to_string(g.id)},
          {"signature", g.signature},
          {"count", g.count},
          {"first_seen", g.first_seen},
          {"last_seen", g.last_seen},
          {"versions", counts_json(g.versions, "version")},
          {"devices", counts_json(g.devices, "model")},
          {"latest", std::to_string(g.latest)}};
}

// The filter of a read request; false (answer set) when a parameter is wrong.
bool read_filter(const httplib::Request& req, httplib::Response& res, const TokenInfo& token,
                 GroupFilter* filter) {
  filter->app = token.app;
  if (req.has_param("app") && req.get_param_value("app") != token.app) {
    send_error(res, 403, "this token reads another app");
    return false;
  }
  auto param = [&](const char* name) -> std::optional<std::string> {
    if (!req.has_param(name) || req.get_param_value(name).empty()) return std::nullopt;
    return req.get_param_value(name);
  };
  filter->since = param("since");
  filter->until = param("until");
  filter->version = param("version");
  if (auto limit = param("limit")) {
    const auto n = parse_id(*limit);
    if (!n || *n > 1000) {
      send_error(res, 400, "limit must be 1-1000");
      return false;
    }
    filter->limit = *n;
  }
  return true;
}

// Runs a read query; a filter PostgreSQL cannot read is the client's error.
template <typename F>
bool run_read(ServerContext& ctx, httplib::Response& res, F f) {
  try {
    ctx.with_db(f);
    return true;
  } catch (const BadFilter& e) {
    send_error(res, 400, std::string("bad since or until: ") + e.what());
    return false;
  }
}

bool text_content_type(const std::string& type) {
  const std::string base = type.substr(0, type.find(';'));
  return base.empty() || base == "text/plain" || base == "application/octet-stream";
}

void upload(ServerContext& ctx, const httplib::Request& req, httplib::Response& res,
            const httplib::ContentReader& reader) {
  // Refusals come before the body is read; its bytes would be taken for the next request on this
  // connection, so the connection ends with the answer. Stored uploads keep it open.
  res.set_header("Connection", "close");
  const std::optional<TokenInfo> token = authorize(ctx, req, res, Scope::kUpload);
  if (!token) return;
  const std::string encoding = req.get_header_value("Content-Encoding");
  // Only what the HTTP library inflates: it passes x-gzip through as it came.
  const bool gzip = encoding == "gzip";
  if (!gzip && !encoding.empty() && encoding != "identity") {
    send_error(res, 415, "Content-Encoding '" + encoding + "': only gzip or none");
    return;
  }
  if (!text_content_type(req.get_header_value("Content-Type"))) {
    send_error(res, 415, "Content-Type '" + req.get_header_value("Content-Type") +
                             "': send the tombstone as text/plain (or application/octet-stream)");
    return;
  }
  if (const double wait = ctx.limiter.take(sha256(req.get_header_value("Authorization")));
      wait > 0) {
    res.set_header("Retry-After", std::to_string(static_cast<int>(wait) + 1));
    send_error(res, 429, "too many uploads for this token");
    return;
  }
  if (ctx.queue_depth() > ctx.options.max_queue) {
    res.set_header("Retry-After", "30");
    send_error(res, 503, "the queue is full; try again later");
    return;
  }
  if (req.has_header("Content-Length") &&
      std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10) >
          ctx.options.max_body) {
    send_error(res, 413, "body over the limit of " + std::to_string(ctx.options.max_body) + " bytes");
    return;
  }
  if (!ctx.bodies.acquire(std::chrono::seconds(2))) {
    res.set_header("Retry-After", "1");
    send_error(res, 503, "too many uploads in progress; try again");
    return;
  }
  struct Release {
    BodySlots* slots;
    ~Release() { slots->release(); }
  } release{&ctx.bodies};
  // A gzip body is inflated as it arrives, and inflating stops at the limit.
  const size_t limit = gzip ? ctx.options.max_inflated : ctx.options.max_body;
  std::string body;
  bool too_big = false;
  const bool read = reader([&](const char* data, size_t length) {
    if (length > limit - body.size()) {
      too_big = true;
      return false;
    }
    body.append(data, length);
    return true;
  });
  if (too_big) {
    send_error(res, 413, gzip ? "body inflates past the limit of " +
                                    std::to_string(ctx.options.max_inflated) + " bytes"
                              : "body over the limit of " + std::to_string(limit) + " bytes");
    return;
  }
  if (!read) {
    send_error(res, 400, gzip ? "the body is not valid gzip" : "the body could not be read");
    return;
  }
  res.headers.erase("Connection");
  const TombstoneHeader header = read_header(body);
  if (!header.found) {
    send_error(res, 422, "the text holds no tombstone");
    return;
  }
  const StoredUpload stored = ctx.with_db(
      [&](db::Connection* conn) { return store_upload(conn, token->app, body, header); });
  if (!stored.duplicate) ctx.waker.wake();
  send_json(res, stored.duplicate ? 200 : 201,
            {{"id", std::to_string(stored.id)}, {"duplicate", stored.duplicate}});
}

void list(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  const std::optional<TokenInfo> token = authorize(ctx, req, res, Scope::kRead);
  GroupFilter filter;
  if (!token || !read_filter(req, res, *token, &filter)) return;
  std::vector<GroupSummary> groups;
  if (!run_read(ctx, res, [&](db::Connection* conn) { groups = list_groups(conn, filter); }))
    return;
  json out = json::array();
  for (const GroupSummary& g : groups) out.push_back(group_json(g));
  send_json(res, 200, {{"groups", out}});
}

void one_group(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  const std::optional<TokenInfo> token = authorize(ctx, req, res, Scope::kRead);
  GroupFilter filter;
  if (!token || !read_filter(req, res, *token, &filter)) return;
  const std::optional<int64_t> id = parse_id(req.matches[1].str());
  std::optional<GroupSummary> group;
  std::vector<Count> days;
  std::vector<int64_t> members;
  if (id && !run_read(ctx, res, [&](db::Connection* conn) {
        group = find_group(conn, filter, *id);
        if (!group) return;
        days = members_per_day(conn, filter, *id);
        members = group_members(conn, filter, *id, 100);
      })) {
    return;
  }
  if (!group) {
    send_error(res, 404, "no such group");
    return;
  }
  json out = group_json(*group);
  out["days"] = counts_json(days, "day");
  json ids = json::array();
  for (int64_t m : members) ids.push_back(std::to_string(m));
  out["members"] = ids;
  send_json(res, 200, out);
}

void one_tombstone(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  const std::optional<TokenInfo> token = authorize(ctx, req, res, Scope::kRead);
  if (!token) return;
  const std::optional<int64_t> id = parse_id(req.matches[1].str());
  std::optional<TombstoneView> view;
  if (id) {
    view = ctx.with_db([&](db::Connection* conn) { return find_tombstone(conn, token->app, *id); });
  }
  if (!view) {
    send_error(res, 404, "no such tombstone");
    return;
  }
  send_json(res, 200,
            {{"id", std::to_string(view->id)},
             {"state", view->state},
             {"reason", optional_json(view->reason)},
             {"group", view->group ? json(std::to_string(*view->group)) : json(nullptr)},
             {"signature", optional_json(view->signature)},
             {"received_at", view->received_at},
             {"sources_complete", view->sources_complete},
             {"header",
              {{"app_id", optional_json(view->app_id)},
               {"app_version", optional_json(view->app_version)},
               {"model", optional_json(view->model)},
               {"manufacturer", optional_json(view->manufacturer)},
               {"brand", optional_json(view->brand)},
               {"fingerprint", optional_json(view->fingerprint)},
               {"api_level", optional_json(view->api_level)},
               {"crash_time", optional_json(view->crash_time)}}},
             {"report", view->report.value_or(nullptr)}});
}

}  // namespace

void add_json_routes(httplib::Server& server, ServerContext& ctx) {
  server.Post("/v1/tombstones",
              [&ctx](const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader& reader) { upload(ctx, req, res, reader); });
  server.Get("/v1/groups",
             [&ctx](const httplib::Request& req, httplib::Response& res) { list(ctx, req, res); });
  server.Get(R"(/v1/groups/([^/]+))", [&ctx](const httplib::Request& req, httplib::Response& res) {
    one_group(ctx, req, res);
  });
  server.Get(R"(/v1/tombstones/([^/]+))",
             [&ctx](const httplib::Request& req, httplib::Response& res) {
               one_tombstone(ctx, req, res);
             });
}

}  // namespace collector
