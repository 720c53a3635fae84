// The pieces the pages are made of: the time window, the per-day bar chart (inline SVG), the
// distribution tables, a symbolized tombstone, and the frame around every page. All markup goes
// through html.h.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/html.h"
#include "store/pages.h"
#include "store/queries.h"

namespace collector::pages {

using html::Markup;

// UTC days since 1970-01-01.
int64_t today();
std::string day_text(int64_t day);  // YYYY-MM-DD
// A date as YYYY-MM-DD (a real day); nothing otherwise.
std::optional<int64_t> parse_day(std::string_view text);

// The days a page shows (both included) and the app version it is limited to.
struct Window {
  int64_t first = 0, last = 0;
  std::string version;  // empty: every version
};
constexpr int64_t kMaxWindowDays = 366;
constexpr int64_t kDefaultWindowDays = 30;

// The filter that selects the window's members.
GroupFilter window_filter(const std::string& app, const Window& window);
// since=...&until=...[&version=...], for links that keep the window.
std::string window_query(const Window& window);

// Members per day over the window, one bar a day: a small chart for a row of the groups list, a
// large one with its scale for a group's page.
Markup day_chart(const Window& window, const std::vector<Count>& days, bool large);
// Count per value (app version or device), most frequent first, with bars.
Markup distribution(const Markup& heading, const Markup& what, const std::vector<Count>& counts);
// "a (3), b (1), +2 more" for a cell of the groups list.
Markup short_counts(const std::vector<Count>& counts, size_t shown);

// A stored tombstone: its header, state and group, the symbolizer's frames of every thread (the
// crashed one first, with file:line and inlined frames) and the text as uploaded.
Markup tombstone_section(const TombstoneView& view, const std::optional<TombstoneText>& text);

// The whole document: title, the app's name, the logout button when a session is shown.
struct Frame {
  std::string app;
  std::string form_token;  // empty: no session (a bearer token), no logout button
};
Markup document(std::string_view title, const Frame* frame, const Markup& body);

// An HTML answer with the headers every page carries (the content security policy among them).
void send_page(httplib::Response& res, int status, const Markup& page);
// The style sheet, served as /static/collector.css.
extern const char kStyleSheet[];

}  // namespace collector::pages
