/*
 * Serves the browser pages over crash groups and tombstones. add_page_routes ties each path to a
 * function, which first settles who is looking, through viewer or window_request, then reads the
 * store inside one with_db call and builds the Markup after that call has ended. Helpers that
 * return an optional have already set the answer when they return nothing, so the caller just
 * returns. login trades a read token for a session cookie, viewer accepts that cookie on later
 * requests, and logout ends the session. What requests share lives in ServerContext; nothing here
 * keeps state between them.
 */
#include "server/pages.h"

#include "server/html.h"
#include "server/page_parts.h"
#include "store/pages.h"
#include "store/queries.h"
#include "store/text.h"

namespace collector {
namespace {

using html::format;
using html::Markup;
using pages::Window;

// login sets this cookie, logout clears it and session_cookie looks for it, so all three have to
// use the same name.
constexpr const char kCookie[] = "sovrek_session";
// The raw text shown with a tombstone; the rest is counted, not sent.
constexpr int64_t kShownTextBytes = 1 << 20;

// Who looks: the app of a read token or of a session.
struct Viewer {
  // Taken from the checked token or session, never from a request parameter, and handed to the
  // store with each lookup of groups and tombstones.
  std::string app;
  std::string session;  // the session id; empty for a bearer token
};

// Exactly 64 lower-case hex digits; upper case is refused. Anything else in the cookie is dropped
// before it can cost a database lookup.
bool hex_id(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The session id of the request's cookie, when it has the shape of one.
std::optional<std::string> session_cookie(const httplib::Request& req) {
  // A request may carry several Cookie headers with several pairs each. The first pair with the
  // right name and a well-formed id wins; a malformed one is passed over and the search goes on.
  const size_t headers = req.get_header_value_count("Cookie");
  for (size_t h = 0; h < headers; ++h) {
    const std::string value = req.get_header_value("Cookie", h);
    size_t start = 0;
    // For "a=1; sovrek_session=ID" the first pair ends at offset 3, so the next starts at 4 with a
    // space, which is stripped before the name is compared.
    while (start < value.size()) {
      size_t end = value.find(';', start);
      if (end == std::string::npos) end = value.size();
      std::string_view pair = std::string_view(value).substr(start, end - start);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      const size_t eq = pair.find('=');
      if (eq != std::string_view::npos && pair.substr(0, eq) == kCookie &&
          hex_id(pair.substr(eq + 1))) {
        // Copied, because pair points into value, which ends with this pass of the loop.
        return std::string(pair.substr(eq + 1));
      }
      // After the last pair end is value.size(), so start lands one past it and the loop stops.
      start = end + 1;
    }
  }
  return std::nullopt;
}

// 303 makes the browser follow with a GET even after a POST, so reloading the target does not send
// the form again. The redirect must not be cached because it depends on the session at that
// moment.
void redirect(httplib::Response& res, const std::string& to) {
  res.status = 303;
  res.set_header("Location", to);
  res.set_header("Cache-Control", "no-store");
}

// The form token is derived from the session id on each page, and logout checks the submitted one
// against the id in the cookie.
pages::Frame frame_of(const Viewer& v) {
  return pages::Frame{v.app, v.session.empty() ? "" : form_token(v.session)};
}

// v is null where no viewer is known yet, as in login and logout; the page then has no app name
// and no logout button.
void error_page(httplib::Response& res, int status, const Viewer* v, const std::string& message) {
  const pages::Frame frame = v ? frame_of(*v) : pages::Frame{};
  pages::send_page(res, status,
                   pages::document("Error", v ? &frame : nullptr,
                                   format("<h1>{}</h1><p class=\"error\">{}</p>",
                                          std::to_string(status), message)));
}

// The viewer, or nothing with the answer set: a bearer token is checked as the JSON API checks
// it (401 or 403); without one, a live session is needed, else the browser goes to the login.
std::optional<Viewer> viewer(ServerContext& ctx, const httplib::Request& req,
                             httplib::Response& res) {
  // The header decides alone: when it is present the cookie is not looked at, and a failed token
  // gets the JSON error set by authorize instead of a redirect to the login form.
  if (req.has_header("Authorization")) {
    const std::optional<TokenInfo> token = authorize(ctx, req, res, Scope::kRead);
    if (!token) return std::nullopt;
    return Viewer{token->app, ""};
  }
  if (const std::optional<std::string> id = session_cookie(req)) {
    // The prefix keeps session ids apart from the "login:" and "token:" keys given to the same
    // check, and the key holds a hash in place of the id itself.
    const Checked<std::string> app = ctx.check_credential<std::string>(
        client_key(req.remote_addr), "session:" + sha256(*id),
        [&](db::Connection* conn) { return session_app(conn, *id); });
    // wait is tested before found: a positive wait means that the id was not judged, so the
    // browser is told to come back and is not sent to the login form.
    if (app.wait > 0) {
      set_retry_after(res, app.wait);
      error_page(res, 429, nullptr, "Too many unknown sessions from this address; try again later.");
      return std::nullopt;
    }
    if (app.found) return Viewer{*app.found, *id};
  }
  // Reached without a cookie, with a malformed one, or with an id that belongs to no session.
  redirect(res, "/login");
  return std::nullopt;
}

// A form that changes state must come from our own pages. Browsers name the requesting site in
// Sec-Fetch-Site, older ones at least the origin; a request with neither comes from no browser
// page, so no other site can have made a browser send it.
bool same_origin(const httplib::Request& req) {
  const std::string site = req.get_header_value("Sec-Fetch-Site");
  // "none" is what browsers send when the user started the request, say from the address bar.
  // "same-site" and "cross-site" are refused, and Origin is not consulted once this header is
  // there.
  if (!site.empty()) return site == "same-origin" || site == "none";
  const std::string origin = req.get_header_value("Origin");
  if (origin.empty()) return true;
  const std::string host = req.get_header_value("Host");
  // Both schemes are accepted, since Host does not tell which one the browser used. An Origin of
  // "null" matches neither and is refused.
  return origin == "http://" + host || origin == "https://" + host;
}

// The window of the request: since and until as YYYY-MM-DD (the last 30 days by default).
bool read_window(const httplib::Request& req, Window* window, std::string* error) {
  const int64_t today = pages::today();
  window->last = today;
  // Both ends count, hence the minus one: 30 days ending on day 100 start on day 71.
  window->first = today - (pages::kDefaultWindowDays - 1);
  // An absent or empty parameter leaves the default in place and counts as success; only text that
  // is no date fails.
  auto day = [&](const char* name, int64_t* out) {
    const std::string text = req.get_param_value(name);
    if (text.empty()) return true;
    const std::optional<int64_t> parsed = pages::parse_day(text);
    if (!parsed) {
      *error = std::string(name) + " must be a date as YYYY-MM-DD";
      return false;
    }
    *out = *parsed;
    return true;
  };
  const bool has_since = !req.get_param_value("since").empty();
  // until is read before since because the default start hangs on it: until at day 100 without a
  // since gives days 71 to 100, not a start counted back from today. An explicit since then
  // overrides it.
  if (!day("until", &window->last)) return false;
  if (!has_since) window->first = window->last - (pages::kDefaultWindowDays - 1);
  if (!day("since", &window->first)) return false;
  // Equal days pass and make a window of one day.
  if (window->first > window->last) {
    *error = "since lies after until";
    return false;
  }
  // The length includes both ends: days 0 to 365 are 366 days and still pass, days 0 to 366 are
  // refused.
  if (window->last - window->first + 1 > pages::kMaxWindowDays) {
    *error = "a window spans at most " + std::to_string(pages::kMaxWindowDays) + " days";
    return false;
  }
  // Taken as given, with no check that such a version exists; an unknown one is left to the
  // store's filter.
  window->version = req.get_param_value("version");
  return true;
}

Markup window_form(const Window& w, const std::string& action) {
  Markup presets;
  // The presets end today, whatever window is shown, and keep its version: 7 days run from today -
  // 6 to today.
  const int64_t today = pages::today();
  for (const int64_t days : {1, 7, 30, 90, 365}) {
    Window p;
    p.last = today;
    p.first = today - (days - 1);
    p.version = w.version;
    presets += format(" <a href=\"{}?{}\">{} d</a>", action, pages::window_query(p), days);
  }
  // The inputs carry the parameter names that read_window expects, and the GET puts them in the
  // URL, so a chosen window can be bookmarked. action must come without a query of its own, as the
  // preset links append one.
  return format(
      "<form class=\"window\" method=\"get\" action=\"{}\">"
      "<label>since <input type=\"date\" name=\"since\" value=\"{}\"></label>"
      "<label>until <input type=\"date\" name=\"until\" value=\"{}\"></label>"
      "<label>app version <input type=\"text\" name=\"version\" value=\"{}\"></label>"
      "<button type=\"submit\">Show</button><span>last{}</span></form>",
      action, pages::day_text(w.first), pages::day_text(w.last), w.version, presets);
}

// Also the answer to a failed login, with status 401 or 429 and a message; an empty message leaves
// the error line out.
void login_page(httplib::Response& res, int status, const std::string& message) {
  Markup body =
      "<h1>Log in</h1><p>With a read token of your app (<code>sovrek_collect token add "
      "--scope read</code>).</p>";
  if (!message.empty()) body += format("<p class=\"error\">{}</p>", message);
  body +=
      "<form method=\"post\" action=\"/login\"><label>Read token "
      "<input type=\"password\" name=\"token\" autocomplete=\"off\" required></label> "
      "<button type=\"submit\">Log in</button></form>";
  pages::send_page(res, status, pages::document("Log in", nullptr, body));
}

void login(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  // Logging a victim into the attacker's app is an attack too: the same-origin rule holds here.
  if (!same_origin(req)) return error_page(res, 403, nullptr, "a login from another site");
  const std::string client = client_key(req.remote_addr);
  auto too_many = [&res](double wait) {
    set_retry_after(res, wait);
    login_page(res, 429, "Too many attempts; try again in a moment.");
  };
  // Taken before the token is looked at, so an empty form or a correct token uses up an attempt as
  // well.
  if (const double wait = ctx.logins.take(client); wait > 0) return too_many(wait);
  const std::string token = req.get_param_value("token");
  std::optional<OpenedSession> session;
  // An empty token skips the lookup and falls through to the same 401 as an unknown one.
  if (!token.empty()) {
    // Its own kind of key: an upload token is no read token here, but is known elsewhere.
    const Checked<OpenedSession> opened = ctx.check_credential<OpenedSession>(
        client, "login:" + sha256(token),
        [&](db::Connection* conn) { return open_session(conn, token); });
    if (opened.wait > 0) return too_many(opened.wait);
    session = opened.found;
  }
  if (!session) return login_page(res, 401, "That is no read token of this collector.");
  // HttpOnly hides the id from page scripts, and SameSite=Strict keeps browsers from sending it
  // with requests that other sites start. Max-Age uses the session's own length constant, so the
  // cookie's life is set by that and not by the browser window.
  res.set_header("Set-Cookie", std::string(kCookie) + "=" + session->id +
                                   "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" +
                                   std::to_string(kSessionSeconds));
  redirect(res, "/groups");
}

void logout(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  const std::optional<std::string> id = session_cookie(req);
  // The test for id has to stand before form_token_matches, which dereferences it. The session
  // itself is not looked up: the form token has to fit the id in the cookie.
  if (!same_origin(req) || !id || !form_token_matches(*id, req.get_param_value("form"))) {
    return error_page(res, 403, nullptr, "this logout did not come from your session's page");
  }
  ctx.with_db([&](db::Connection* conn) { close_session(conn, *id); });
  // A browser replaces a cookie only when name and path match, so Path=/ must stay the same as in
  // login; Max-Age=0 then drops it at once.
  res.set_header("Set-Cookie",
                 std::string(kCookie) + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
  redirect(res, "/login");
}

// Who looks at which window: what every page over groups starts with. Nothing when the answer
// is set already (login, a bad window).
struct WindowRequest {
  Viewer viewer;
  Window window;
  // Built from the viewer's app and the window, so the store queries and the displayed dates
  // agree.
  GroupFilter filter;
};

std::optional<WindowRequest> window_request(ServerContext& ctx, const httplib::Request& req,
                                            httplib::Response& res) {
  std::optional<Viewer> v = viewer(ctx, req, res);
  if (!v) return std::nullopt;
  // v is moved from here; the code below has to use w.viewer.
  WindowRequest w{std::move(*v), Window{}, GroupFilter{}};
  std::string error;
  if (!read_window(req, &w.window, &error)) {
    // The viewer is known by now, so the error page keeps the app's name and, for a session, the
    // logout button.
    error_page(res, 400, &w.viewer, error);
    return std::nullopt;
  }
  w.filter = pages::window_filter(w.viewer.app, w.window);
  return w;
}

void groups_page(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  const std::optional<WindowRequest> w = window_request(ctx, req, res);
  if (!w) return;
  const Viewer* v = &w->viewer;
  const Window& window = w->window;
  const GroupFilter& filter = w->filter;
  std::vector<GroupSummary> groups;
  // Not const: the row loop reads it with operator[], which supplies an empty list for a group
  // that has no entry.
  std::map<int64_t, std::vector<Count>> days;
  std::vector<Count> all_days;
  // The results are copied into locals, so the page is built after the callback has returned and
  // the connection is not held for it.
  ctx.with_db([&](db::Connection* conn) {
    groups = list_groups(conn, filter);
    days = members_per_day(conn, filter, groups);
    all_days = members_per_day(conn, filter, std::nullopt);
  });
  const std::string query = pages::window_query(window);
  // Adds up the listed groups; when the list stops at filter.limit, crashes of groups beyond it
  // are not in this sum.
  int64_t total = 0;
  Markup rows;
  for (const GroupSummary& g : groups) {
    total += g.count;
    rows += format(
        "<tr class=\"group\"><td class=\"sig\"><a href=\"/groups/{}?{}\">{}</a></td>"
        "<td class=\"num count\">{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td>"
        "<td>{}</td></tr>",
        g.id, query, g.signature, g.count, pages::short_counts(g.versions, 3),
        pages::short_counts(g.devices, 3), g.first_seen, g.last_seen,
        pages::day_chart(window, days[g.id], false));
  }
  Markup body =
      format("<h1>Crash groups of <code>{}</code></h1>{}", v->app, window_form(window, "/groups"));
  body += format(
      "<p>{} crashes in {} groups from {} to {}{}.</p>", total, static_cast<int64_t>(groups.size()),
      pages::day_text(window.first), pages::day_text(window.last),
      window.version.empty() ? Markup() : format(", app version <code>{}</code>", window.version));
  body += pages::day_chart(window, all_days, true);
  if (groups.empty()) {
    body += "<p class=\"note\">No crashes in this window.</p>";
  } else {
    body += format(
        "<table class=\"groups\"><thead><tr><th>signature</th><th class=\"num\">count</th>"
        "<th>versions</th><th>devices</th><th>first seen</th><th>last seen</th>"
        "<th>per day</th></tr></thead><tbody>{}</tbody></table>",
        rows);
    // A list of exactly the limit cannot be told from one that was cut, so the note appears in
    // both cases.
    if (static_cast<int64_t>(groups.size()) == filter.limit)
      body += format("<p class=\"note\">The {} most frequent groups are shown.</p>", filter.limit);
  }
  const pages::Frame frame = frame_of(*v);
  pages::send_page(res, 200, pages::document("Groups", &frame, body));
}

void group_page(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  const std::optional<WindowRequest> w = window_request(ctx, req, res);
  if (!w) return;
  const Viewer* v = &w->viewer;
  const Window& window = w->window;
  const GroupFilter& filter = w->filter;
  // The route lets through digits of any length, so parse_id still has to refuse 0 and numbers
  // beyond 64 bits; both end in the 404 below.
  const std::optional<int64_t> id = parse_id(req.matches[1].str());
  std::optional<GroupSummary> group;
  std::vector<Count> days;
  std::vector<int64_t> members;
  std::optional<TombstoneView> latest;
  std::optional<TombstoneText> text;
  if (id) {
    ctx.with_db([&](db::Connection* conn) {
      // Searched with the window's filter, so the page is tied to the chosen days and version, and
      // a miss is reported as none in this window.
      group = find_group(conn, filter, *id);
      // Leaves only the callback; the 404 is sent after it.
      if (!group) return;
      days = members_per_day(conn, filter, *id);
      members = group_members(conn, filter, *id, 50);
      latest = find_tombstone(conn, v->app, group->latest);
      text = tombstone_text(conn, v->app, group->latest, kShownTextBytes);
    });
  }
  if (!group) return error_page(res, 404, v, "no such group in this window");
  Markup member_links;
  // These links carry no window, because a tombstone page has none.
  for (const int64_t m : members) {
    member_links += format(" <a href=\"/tombstones/{}\">{}</a>", m, m);
  }
  Markup body = format("<h1><code class=\"sig\">{}</code></h1>{}", group->signature,
                       window_form(window, "/groups/" + std::to_string(group->id)));
  body += format(
      "<dl class=\"facts\"><dt>Crashes</dt><dd class=\"count\">{}</dd>"
      "<dt>First seen</dt><dd>{}</dd><dt>Last seen</dt><dd>{}</dd></dl>",
      group->count, group->first_seen, group->last_seen);
  body += pages::day_chart(window, days, true);
  body += format("<div class=\"dists\">{}{}</div>",
                 pages::distribution("App versions", "version", group->versions),
                 pages::distribution("Devices", "model", group->devices));
  body += format("<h2>Latest crash: <a href=\"/tombstones/{}\">tombstone {}</a></h2>",
                 group->latest, group->latest);
  // The lookup may come back empty even though the group names this tombstone; the page is then
  // sent without the section.
  if (latest) body += pages::tombstone_section(*latest, text);
  body += format("<h2>Newest members</h2><p class=\"members\">{}</p>", member_links);
  const pages::Frame frame = frame_of(*v);
  pages::send_page(res, 200, pages::document(group->signature, &frame, body));
}

void tombstone_page(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  const std::optional<Viewer> v = viewer(ctx, req, res);
  if (!v) return;
  const std::optional<int64_t> id = parse_id(req.matches[1].str());
  std::optional<TombstoneView> view;
  std::optional<TombstoneText> text;
  if (id) {
    ctx.with_db([&](db::Connection* conn) {
      view = find_tombstone(conn, v->app, *id);
      // Read only once the tombstone is found for this app, which spares a second query for an
      // unknown id.
      if (view) text = tombstone_text(conn, v->app, *id, kShownTextBytes);
    });
  }
  if (!view) return error_page(res, 404, &*v, "no such tombstone");
  Markup body = format("<h1>Tombstone {}</h1>", view->id);
  // A tombstone may have no group, and then the line is left out. The link has no query, so the
  // group opens with the default window.
  if (view->group) {
    body += format("<p>Group <a href=\"/groups/{}\"><code>{}</code></a></p>", *view->group,
                   view->signature.value_or(""));
  }
  body += pages::tombstone_section(*view, text);
  const pages::Frame frame = frame_of(*v);
  pages::send_page(res, 200,
                   pages::document("Tombstone " + std::to_string(view->id), &frame, body));
}

}  // namespace

// The handlers keep a reference to ctx, so it has to outlive the server.
void add_page_routes(httplib::Server& server, ServerContext& ctx) {
  server.Get("/",
             [](const httplib::Request&, httplib::Response& res) { redirect(res, "/groups"); });
  server.Get("/login",
             [](const httplib::Request&, httplib::Response& res) { login_page(res, 200, ""); });
  server.Post("/login", [&ctx](const httplib::Request& req, httplib::Response& res) {
    login(ctx, req, res);
  });
  server.Post("/logout", [&ctx](const httplib::Request& req, httplib::Response& res) {
    logout(ctx, req, res);
  });
  server.Get("/groups", [&ctx](const httplib::Request& req, httplib::Response& res) {
    groups_page(ctx, req, res);
  });
  // The group in parentheses reaches the handler as req.matches[1]; a path with anything but
  // digits there does not match this route.
  server.Get(R"(/groups/([0-9]+))", [&ctx](const httplib::Request& req, httplib::Response& res) {
    group_page(ctx, req, res);
  });
  server.Get(R"(/tombstones/([0-9]+))",
             [&ctx](const httplib::Request& req, httplib::Response& res) {
               tombstone_page(ctx, req, res);
             });
  // Served without a viewer because the login page needs it too. Browsers may keep it for an hour,
  // so a changed style sheet can take that long to show.
  server.Get("/static/collector.css", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Cache-Control", "public, max-age=3600");
    res.set_content(pages::kStyleSheet, "text/css; charset=utf-8");
  });
}

}  // namespace collector
