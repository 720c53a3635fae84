// The JSON API: uploads and the read routes (schema: collector/schema/api.schema.json).
#include <cstdlib>
#include <sstream>

#include "server/context.h"
#include "server/upload_body.h"
#include "store/header.h"
#include "store/queries.h"
#include "store/store.h"
#include "store/text.h"

namespace collector {
namespace {

using nlohmann::json;

// A missing value goes out as an explicit null, so the key stays in the answer.
json optional_json(const std::optional<std::string>& value) {
  return value ? json(*value) : json(nullptr);
}

// With key "version" an entry reads {"version": "1.2", "count": 7}; no counts give an empty array,
// not null.
json counts_json(const std::vector<Count>& counts, const char* key) {
  json out = json::array();
  for (const Count& c : counts) out.push_back({{key, c.name}, {"count", c.count}});
  return out;
}

// Ids leave as decimal strings because readers that hold JSON numbers as doubles, JavaScript among
// them, cannot represent every integer above 2^53.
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
  // The app comes from the token, so a request cannot choose it; an app parameter is accepted when
  // it repeats the token's app and otherwise gets 403.
  filter->app = token.app;
  if (req.has_param("app") && req.get_param_value("app") != token.app) {
    send_error(res, 403, "this token reads another app");
    return false;
  }
  // An empty parameter counts as absent: ?version= filters no more than leaving it out.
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
  // f runs inside with_db() and hands its results out through captured variables. Only BadFilter
  // is turned into an answer here; other exceptions pass through to the caller. After false the
  // answer is set and the handler must return.
  try {
    ctx.with_db(f);
    return true;
  } catch (const BadFilter& e) {
    send_error(res, 400, std::string("bad since or until: ") + e.what());
    return false;
  }
}

// Stream output drops trailing zeros: 30.0 reads "30" and 2.5 reads "2.5", where std::to_string
// would give "30.000000".
std::string seconds_text(double seconds) {
  std::ostringstream out;
  out << seconds;
  return out.str();
}

bool text_content_type(const std::string& type) {
  // Parameters are cut off, so "text/plain; charset=utf-8" compares as "text/plain". Without a
  // semicolon find() gives npos and substr() keeps the whole; a missing header is empty and
  // accepted.
  const std::string base = type.substr(0, type.find(';'));
  return base.empty() || base == "text/plain" || base == "application/octet-stream";
}

// The answer to an upload, and whether its whole body was read. Refusals come before the body
// is read, or stop reading it.
bool receive_upload(ServerContext& ctx, const httplib::Request& req, httplib::Response& res,
                    const httplib::ContentReader& reader) {
  const std::optional<TokenInfo> token = authorize(ctx, req, res, Scope::kUpload);
  if (!token) return false;
  const std::string encoding = req.get_header_value("Content-Encoding");
  const bool gzip = encoding == "gzip";
  if (!gzip && !encoding.empty() && encoding != "identity") {
    send_error(res, 415, "Content-Encoding '" + encoding + "': only gzip or none");
    return false;
  }
  if (!text_content_type(req.get_header_value("Content-Type"))) {
    send_error(res, 415, "Content-Type '" + req.get_header_value("Content-Type") +
                             "': send the tombstone as text/plain (or application/octet-stream)");
    return false;
  }
  // The limiter is keyed by a hash of the Authorization header, so it is not handed the token
  // itself. It comes after the header checks, so a request refused for its encoding or type uses
  // up nothing.
  if (const double wait = ctx.limiter.take(sha256(req.get_header_value("Authorization")));
      wait > 0) {
    send_too_many(res, wait, "too many uploads for this token");
    return false;
  }
  if (ctx.queue_depth() > ctx.options.max_queue) {
    res.set_header("Retry-After", "30");
    send_error(res, 503, "the queue is full; try again later");
    return false;
  }
  const std::string over_wire =
      "body over the limit of " + std::to_string(ctx.options.max_body) + " bytes";
  // An early refusal for a declared length over the limit. It cannot be the only check: a chunked
  // body has no Content-Length, and a value strtoull cannot read counts as 0, so UploadBody gets
  // the same limit for what really arrives.
  if (req.has_header("Content-Length") &&
      std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10) >
          ctx.options.max_body) {
    send_error(res, 413, over_wire);
    return false;
  }
  if (!ctx.bodies.acquire(std::chrono::seconds(2))) {
    res.set_header("Retry-After", "1");
    send_error(res, 503, "too many uploads in progress; try again");
    return false;
  }
  // Gives the slot back on every way out from here, exceptions included. It is declared before
  // body, so body is destroyed first and its memory is gone when the slot becomes free.
  struct Release {
    BodySlots* slots;
    ~Release() { slots->release(); }
  } release{&ctx.bodies};
  // The body reaches the reader as sent, to be counted and inflated here: the request is the
  // library's own (not const) object, and it looks for the encoding only once reading starts.
  const_cast<httplib::Request&>(req).headers.erase("Content-Encoding");
  // The clock starts after the wait for a slot and covers the whole body, not a single read.
  // duration_cast is needed because fractional seconds do not convert implicitly to the clock's
  // integer ticks.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(ctx.options.body_seconds));
  UploadBody body(gzip, BodyLimits{ctx.options.max_body, ctx.options.max_inflated, deadline});
  // A false from body.add() makes the library stop reading and reader() return false. finish()
  // runs only once the library has read the body to its end.
  const bool read = reader([&](const char* data, size_t length) {
    return body.add(std::string_view(data, length));
  }) && body.finish();
  if (!read) {
    UploadBody::State why = body.state();
    // The library's own read failed: when that was a read timeout past the deadline, say so.
    if (why == UploadBody::State::kReading && body.past_deadline())
      why = UploadBody::State::kPastDeadline;
    switch (why) {
      case UploadBody::State::kOverWire:
        send_error(res, 413, over_wire);
        break;
      case UploadBody::State::kOverInflated:
        send_error(res, 413, "body inflates past the limit of " +
                                 std::to_string(ctx.options.max_inflated) + " bytes");
        break;
      case UploadBody::State::kPastDeadline:
        send_error(res, 408, "the body did not arrive within " +
                                 seconds_text(ctx.options.body_seconds) + " seconds");
        break;
      case UploadBody::State::kBadGzip:
        send_error(res, 400, "the body is not valid gzip");
        break;
      case UploadBody::State::kReading:
        send_error(res, 400, "the body could not be read");
        break;
    }
    return false;
  }
  const TombstoneHeader header = read_header(body.text());
  if (!header.found) {
    send_error(res, 422, "the text holds no tombstone");
    // True although refused: the whole body was read, so the connection can take another request.
    return true;
  }
  const StoredUpload stored = ctx.with_db(
      [&](db::Connection* conn) { return store_upload(conn, token->app, body.text(), header); });
  // Only a new upload wakes the waker; a duplicate is answered 200 instead of 201, also with an
  // id.
  if (!stored.duplicate) ctx.waker.wake();
  send_json(res, stored.duplicate ? 200 : 201,
            {{"id", std::to_string(stored.id)}, {"duplicate", stored.duplicate}});
  return true;
}

void upload(ServerContext& ctx, const httplib::Request& req, httplib::Response& res,
            const httplib::ContentReader& reader) {
  // Stays false when receive_upload() throws, so the connection is then closed as after a refusal.
  bool body_read = false;
  try {
    body_read = receive_upload(ctx, req, res, reader);
  } catch (...) {
    answer_exception(res, std::current_exception());
  }
  // What is left of a refused body would be read as the next request on this connection.
  if (!body_read) close_after_answer(res);
}

void list(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  const std::optional<TokenInfo> token = authorize(ctx, req, res, Scope::kRead);
  GroupFilter filter;
  // The token is tested first because the call to read_filter() dereferences it.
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
  // An id that does not parse skips the database and ends in the same 404 as an unknown group. The
  // early return is for run_read() having answered 400. Days and members are asked for only when
  // the group was found under the filter, and members with a limit of 100.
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
    // The token's app goes into the lookup along with the id. An empty view, from a bad id or a
    // lookup without result, gives one and the same 404.
    view = ctx.with_db([&](db::Connection* conn) { return find_tombstone(conn, token->app, *id); });
  }
  if (!view) {
    send_error(res, 404, "no such tombstone");
    return;
  }
  // Absent optionals, the group and the report included, go out as null, so the answer has the
  // same keys in every state.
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

// The handlers keep a reference to ctx, so it must outlive the server. The upload route takes a
// ContentReader, which lets the handler run before the body is read. In the patterns ([^/]+)
// captures one path segment, which the handlers read as matches[1].
void add_json_routes(httplib::Server& server, ServerContext& ctx) {
  server.Post(kUploadPath,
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
