/*
 * Renders the parts of the crash pages as Markup and sends finished pages. Values go into literal
 * patterns through format(), which escapes them. Days are numbers counted from 1970-01-01;
 * parse_day() and day_text() convert them from and to text, and a window includes both its first
 * and its last day. tombstone_section() draws the header facts and passes a report on to
 * report_markup(), which goes down through threads, frames and source lines. document() wraps a
 * body in the page frame, and send_page() adds the response headers.
 */
#include "server/page_parts.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>

namespace collector::pages {
namespace {

using html::escape;
using html::format;
using nlohmann::json;

// Days of the proleptic Gregorian calendar (H. Hinnant's civil-days algorithms).
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, so the leap day is the last day of a year and the month formula
  // needs no leap test. January and February belong to the year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // (153 * months + 2) / 5 gives the days before a month counted from March: 0 for March, 31 for
  // April, 61 for May.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 days make an era of 400 years, and 719468 is the place of 1970-01-01 in this count,
  // which makes that day 0: era 4, yoe 369, doy 306 and doe 135080 give 4 * 146097 + 135080 =
  // 719468.
  return era * 146097 + doe - 719468;
}

void civil_from_days(int64_t z, int64_t* y, int64_t* m, int64_t* d) {
  z += 719468;
  // Taking 146096 off a negative z rounds the division down rather than towards zero, so doe stays
  // within 0 to 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Leap days are taken out before dividing by 365: for 1970-01-01, doe 135080 gives (135080 - 92
  // + 3 - 0) / 365 = 369.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // The month formula turned round: doy 306 gives (5 * 306 + 2) / 153 = 10, and the tenth month
  // after March is January.
  const int64_t mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp + (mp < 10 ? 3 : -9);
  *y = yoe + era * 400 + (*m <= 2);
}

// Texts of the symbolizer's report: the report is ours, but made from an uploaded text, so a
// field of another type than the schema's is read as absent rather than trusted.
std::string text_of(const json& object, const char* key) {
  // find() on a value that is no object gives end(), so that reads as absent too. To the callers
  // an absent text and an empty one look the same.
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<int64_t> int_of(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

const json& array_of(const json& object, const char* key) {
  // The result is a reference into object or to this shared empty array, so object must outlive
  // it; a temporary must not be passed.
  static const json kEmpty = json::array();
  const auto it = object.find(key);
  return it != object.end() && it->is_array() ? *it : kEmpty;
}

// "function at file:line:column" of one source frame (the report's source object).
Markup source_line(const json& source, bool inlined) {
  const std::string function = text_of(source, "function");
  const std::string file = text_of(source, "source_file");
  Markup out = format("<span class=\"fn\">{}</span>", function.empty() ? "??" : function);
  if (!file.empty()) {
    Markup place = escape(file);
    if (const auto line = int_of(source, "line")) {
      place += format(":{}", *line);
      if (const auto column = int_of(source, "column"); column && *column > 0)
        place += format(":{}", *column);
    }
    out += format(" at <span class=\"src\">{}</span>", place);
  }
  if (inlined) out += " <span class=\"note\">(inlined)</span>";
  return out;
}

// Caps on what one page draws, since the size of a report follows from the upload. Beyond them a
// note gives the number left out.
constexpr size_t kMaxThreads = 64;
constexpr size_t kMaxFrames = 256;

Markup frames_list(const json& thread) {
  const json& frames = array_of(thread, "frames");
  Markup items;
  size_t shown = 0;
  for (const json& frame : frames) {
    if (!frame.is_object()) continue;
    if (shown++ == kMaxFrames) break;
    const std::string pc = text_of(frame, "pc");
    const std::string tombstone_function = text_of(frame, "tombstone_function");
    char number[32];
    snprintf(number, sizeof number, "#%02lld",
             static_cast<long long>(int_of(frame, "number").value_or(0)));
    Markup head = format("<code>{} pc {}</code> <code class=\"loc\">{}</code>", std::string(number),
                         pc, text_of(frame, "location"));
    if (!tombstone_function.empty()) head += format(" <code>({})</code>", tombstone_function);
    Markup sources;
    const std::string function = text_of(frame, "function");
    const auto offset = int_of(frame, "symbol_offset");
    // A symbol_offset marks a frame known by its function alone. Otherwise a function or a source
    // file gives source lines, and with neither the match text stands there instead.
    if (!function.empty() && offset) {
      sources += format(
          "<li><span class=\"fn\">{}</span>+{} "
          "<span class=\"note\">(no line information)</span></li>",
          function, *offset);
    } else if (!function.empty() || !text_of(frame, "source_file").empty()) {
      // Inlined entries come before the frame's own function, in the order of the report.
      for (const json& inlined : array_of(frame, "inlined")) {
        if (inlined.is_object()) sources += format("<li>{}</li>", source_line(inlined, true));
      }
      sources += format("<li>{}</li>", source_line(frame, false));
    } else {
      sources += format("<li class=\"note\">no symbol file ({})</li>", text_of(frame, "match"));
    }
    items += format("<li class=\"frame\">{}<ol class=\"sources\">{}</ol></li>", head, sources);
  }
  Markup out = format("<ol class=\"frames\">{}</ol>", items);
  if (frames.size() > kMaxFrames)
    out += format("<p class=\"note\">{} more frames not shown</p>",
                  static_cast<int64_t>(frames.size() - kMaxFrames));
  return out;
}

Markup thread_title(const json& thread) {
  Markup title = format("<span class=\"thread\">{}</span>", text_of(thread, "name"));
  if (const auto tid = int_of(thread, "tid")) title += format(" (tid {})", *tid);
  return title;
}

Markup report_markup(const json& report) {
  Markup out;
  Markup facts;
  const std::string process = text_of(report, "process");
  if (!process.empty() || int_of(report, "pid")) {
    facts += format("<dt>Process</dt><dd><code>{}</code>", process);
    if (const auto pid = int_of(report, "pid")) facts += format(" (pid {})", *pid);
    facts += "</dd>";
  }
  if (const auto it = report.find("signal"); it != report.end() && it->is_object()) {
    const json& s = *it;
    // Missing numbers print as 0 here, unlike the pid, which is left out.
    Markup line =
        format("signal {} ({}), code {} ({})", int_of(s, "number").value_or(0), text_of(s, "name"),
               int_of(s, "code").value_or(0), text_of(s, "code_name"));
    const std::string fault = text_of(s, "fault_addr");
    if (!fault.empty()) line += format(", fault addr {}", fault);
    facts += format("<dt>Signal</dt><dd><code>{}</code></dd>", line);
  }
  const std::string abort_message = text_of(report, "abort_message");
  if (!abort_message.empty())
    facts += format("<dt>Abort message</dt><dd><code>{}</code></dd>", abort_message);
  if (!facts.empty()) out += format("<dl class=\"facts\">{}</dl>", facts);

  const json& threads = array_of(report, "threads");
  // Two lists, so that the crashed threads drawn come before the others even where the report has
  // them later.
  Markup crashed, others;
  size_t shown = 0;
  for (const json& thread : threads) {
    if (!thread.is_object()) continue;
    if (shown++ == kMaxThreads) break;
    const auto flag = thread.find("crashed");
    // A crashed flag that is not a boolean counts as false; reading another type as bool would
    // throw.
    if (flag != thread.end() && flag->is_boolean() && flag->get<bool>()) {
      crashed += format("<section class=\"crashed\"><h3>Crashed thread: {}</h3>{}</section>",
                        thread_title(thread), frames_list(thread));
    } else {
      others +=
          format("<details class=\"thread\"><summary>{}, {} frames</summary>{}</details>",
                 thread_title(thread), static_cast<int64_t>(array_of(thread, "frames").size()),
                 frames_list(thread));
    }
  }
  out += crashed;
  if (!others.empty()) out += format("<h3>Other threads</h3>{}", others);
  if (threads.size() > kMaxThreads)
    out += format("<p class=\"note\">{} more threads not shown</p>",
                  static_cast<int64_t>(threads.size() - kMaxThreads));
  return out;
}

}  // namespace

int64_t today() {
  using namespace std::chrono;
  // Whole UTC days since 1970-01-01, on the same scale as days_from_civil().
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count() / 86400;
}

std::string day_text(int64_t day) {
  int64_t y = 0, m = 0, d = 0;
  civil_from_days(day, &y, &m, &d);
  char text[64];
  snprintf(text, sizeof text, "%04lld-%02lld-%02lld", static_cast<long long>(y),
           static_cast<long long>(m), static_cast<long long>(d));
  return text;
}

std::optional<int64_t> parse_day(std::string_view text) {
  // Length and dashes are settled first, so the fixed positions of the digits below lie within the
  // text.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  int64_t parts[3] = {0, 0, 0};
  const size_t starts[3] = {0, 5, 8}, lengths[3] = {4, 2, 2};
  for (int i = 0; i < 3; ++i) {
    for (size_t k = starts[i]; k < starts[i] + lengths[i]; ++k) {
      if (text[k] < '0' || text[k] > '9') return std::nullopt;
      parts[i] = parts[i] * 10 + (text[k] - '0');
    }
  }
  if (parts[1] < 1 || parts[1] > 12 || parts[2] < 1 || parts[2] > 31) return std::nullopt;
  // The range test lets day 31 pass in every month; turning the number back into text catches the
  // rest, as 2026-02-30 comes back as 2026-03-02.
  const int64_t day = days_from_civil(parts[0], parts[1], parts[2]);
  if (day_text(day) != text) return std::nullopt;  // 2026-02-30 and the like
  return day;
}

GroupFilter window_filter(const std::string& app, const Window& window) {
  GroupFilter filter;
  filter.app = app;
  filter.since = day_text(window.first) + "T00:00:00Z";
  // Midnight after the last day, so that the whole of window.last lies before it: a last day of
  // 2026-03-31 gives 2026-04-01T00:00:00Z.
  filter.until = day_text(window.last + 1) + "T00:00:00Z";
  if (!window.version.empty()) filter.version = window.version;
  filter.limit = 100;
  return filter;
}

std::string window_query(const Window& window) {
  // Unlike window_filter(), this writes window.last itself as until. The version is free text and
  // needs percent-encoding; the dates are digits and dashes and do not.
  std::string q = "since=" + day_text(window.first) + "&until=" + day_text(window.last);
  if (!window.version.empty()) q += "&version=" + html::url_component(window.version);
  return q;
}

Markup day_chart(const Window& window, const std::vector<Count>& days, bool large) {
  const int64_t n = window.last - window.first + 1;
  // At least one element even when last lies before first: max_element() on an empty vector would
  // give end(), which must not be dereferenced. The loop over n then draws nothing.
  std::vector<int64_t> per_day(static_cast<size_t>(std::max<int64_t>(n, 1)), 0);
  for (const Count& c : days) {
    const std::optional<int64_t> day = parse_day(c.name);
    // Days that do not parse or lie outside the window are dropped, as the index is the distance
    // from window.first.
    if (day && *day >= window.first && *day <= window.last)
      per_day[static_cast<size_t>(*day - window.first)] += c.count;
  }
  const int64_t top = std::max<int64_t>(1, *std::max_element(per_day.begin(), per_day.end()));
  // Drawn in a box of 4 units a day and 100 high, stretched to the size shown.
  const int64_t height = 100;
  Markup bars;
  for (int64_t i = 0; i < n; ++i) {
    const int64_t count = per_day[static_cast<size_t>(i)];
    if (count == 0) continue;
    // Scaled to the busiest day, with 2 as the least so that a small count stays visible: with top
    // 200, a count of 50 gives 25, and a count of 1 gives 0, raised to 2. In SVG y runs downwards,
    // so a bar starts at height - h to stand on the axis.
    const int64_t h = std::max<int64_t>(2, count * height / top);
    bars += format("<rect x=\"{}\" y=\"{}\" width=\"3\" height=\"{}\"><title>{}: {}</title></rect>",
                   i * 4, height - h, h, day_text(window.first + i), count);
  }
  const Markup base = format("<line x1=\"0\" y1=\"{}\" x2=\"{}\" y2=\"{}\" class=\"axis\"/>",
                             height, n * 4, height);
  if (!large) {
    return format(
        "<svg class=\"spark\" viewBox=\"0 0 {} {}\" width=\"180\" height=\"32\" "
        "preserveAspectRatio=\"none\" role=\"img\" aria-label=\"crashes per day\">{}{}</svg>",
        n * 4, height, base, bars);
  }
  return format(
      "<figure class=\"chart\"><svg viewBox=\"0 0 {} {}\" width=\"720\" height=\"160\" "
      "preserveAspectRatio=\"none\" role=\"img\" aria-label=\"crashes per day\">{}{}</svg>"
      "<figcaption><span>{}</span><span>at most {} a day</span><span>{}</span></figcaption>"
      "</figure>",
      n * 4, height, base, bars, day_text(window.first), top, day_text(window.last));
}

Markup distribution(const Markup& heading, const Markup& what, const std::vector<Count>& counts) {
  // top starts at 1 so that counts of 0 do not divide by zero; total has its own test below.
  int64_t total = 0, top = 1;
  for (const Count& c : counts) {
    total += c.count;
    top = std::max(top, c.count);
  }
  Markup rows;
  for (const Count& c : counts) {
    const Markup name = c.name.empty() ? Markup("<span class=\"note\">(none)</span>")
                                       : format("<code>{}</code>", c.name);
    // Two scales: the percentage is of the total, the bar is relative to the largest count. Counts
    // of 30 and 10 give 75% and 25% but bars of 100 and 33. Division truncates, so three equal
    // counts show 33% each. A bar is at least 1 wide.
    rows += format(
        "<tr><td>{}</td><td class=\"num\">{}</td><td class=\"num\">{}%</td>"
        "<td><svg viewBox=\"0 0 100 10\" width=\"120\" height=\"10\" preserveAspectRatio=\"none\">"
        "<rect x=\"0\" y=\"0\" height=\"10\" width=\"{}\"/></svg></td></tr>",
        name, c.count, total > 0 ? c.count * 100 / total : 0,
        std::max<int64_t>(1, c.count * 100 / top));
  }
  return format(
      "<section class=\"dist\"><h3>{}</h3><table><thead><tr><th>{}</th><th>count</th>"
      "<th>share</th><th></th></tr></thead><tbody>{}</tbody></table></section>",
      heading, what, rows);
}

// Counts are taken in the order given, so the caller decides which ones are seen: of five entries
// with shown 3, the first three are listed, followed by "+2 more".
Markup short_counts(const std::vector<Count>& counts, size_t shown) {
  Markup out;
  for (size_t i = 0; i < counts.size() && i < shown; ++i) {
    if (i > 0) out += ", ";
    out += counts[i].name.empty() ? Markup("<span class=\"note\">(none)</span>")
                                  : format("<code>{}</code>", counts[i].name);
    out += format("&nbsp;({})", counts[i].count);
  }
  if (counts.size() > shown)
    out += format(", <span class=\"note\">+{} more</span>",
                  static_cast<int64_t>(counts.size() - shown));
  return out;
}

Markup tombstone_section(const TombstoneView& view, const std::optional<TombstoneText>& text) {
  Markup facts;
  const std::pair<const char*, const std::optional<std::string>*> header[] = {
      {"App ID", &view.app_id},       {"App version", &view.app_version},
      {"Model", &view.model},         {"Manufacturer", &view.manufacturer},
      {"Brand", &view.brand},         {"Build fingerprint", &view.fingerprint},
      {"API level", &view.api_level}, {"Crash time", &view.crash_time}};
  for (const auto& [label, value] : header) {
    if (*value) facts += format("<dt>{}</dt><dd><code>{}</code></dd>", label, **value);
  }
  facts += format("<dt>Received</dt><dd>{}</dd>", view.received_at);
  // The state doubles as a CSS class, which is how .state.failed in the stylesheet gets to colour
  // it.
  Markup state = format("<span class=\"state {}\">{}</span>", view.state, view.state);
  if (view.reason) state += format(": {}", *view.reason);
  facts += format("<dt>State</dt><dd>{}</dd>", state);
  Markup out = format("<dl class=\"facts header\">{}</dl>", facts);
  if (view.report && view.report->is_object()) {
    out += report_markup(*view.report);
  } else {
    out += "<p class=\"note\">Not symbolized yet.</p>";
  }
  if (text) {
    Markup note;
    // The text may be shorter than the size given with it; the note then tells how many bytes are
    // shown.
    if (static_cast<int64_t>(text->text.size()) < text->size)
      note = format(", the first {} shown", static_cast<int64_t>(text->text.size()));
    out += format(
        "<details class=\"raw\"><summary>The tombstone as uploaded ({} bytes{})</summary>"
        "<pre>{}</pre></details>",
        text->size, note, text->text);
  }
  return out;
}

// A null frame leaves the navigation out, and an empty form_token leaves out just the logout form.
// format() escapes the title and the app, whereas body is put in as it is.
Markup document(std::string_view title, const Frame* frame, const Markup& body) {
  Markup nav;
  if (frame != nullptr) {
    nav = format("<a href=\"/groups\">Groups</a> <span class=\"app\">{}</span>", frame->app);
    if (!frame->form_token.empty()) {
      nav += format(
          "<form method=\"post\" action=\"/logout\" class=\"logout\">"
          "<input type=\"hidden\" name=\"form\" value=\"{}\">"
          "<button type=\"submit\">Log out</button></form>",
          frame->form_token);
    }
  }
  return format(
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>{} - Sovrek crashes</title><link rel=\"stylesheet\" href=\"/static/collector.css\">"
      "</head><body><header><span class=\"brand\">Sovrek crashes</span>{}</header>"
      "<main>{}</main></body></html>\n",
      title, nav, body);
}

void send_page(httplib::Response& res, int status, const Markup& page) {
  // The policy below allows styles from this server and no inline ones, so the look has to come
  // from the linked stylesheet and class names, and pages have to work without scripts. no-store
  // keeps crash data out of caches.
  res.status = status;
  // No script at all: a text that escaped its escaping still could not run.
  res.set_header("Content-Security-Policy",
                 "default-src 'none'; style-src 'self'; img-src 'self'; form-action 'self'; "
                 "frame-ancestors 'none'; base-uri 'none'");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Referrer-Policy", "same-origin");
  res.set_header("Cache-Control", "no-store");
  res.set_content(page.str(), "text/html; charset=utf-8");
}

// The class names must match those written by the functions above; renaming one side alone
// silently loses the style.
const char kStyleSheet[] = R"css(
body { font: 14px/1.4 system-ui, sans-serif; margin: 0; color: #1d232a; background: #f7f8fa; }
header { display: flex; gap: 1.2em; align-items: center; padding: .6em 1.2em; background: #24303d;
         color: #fff; }
header a { color: #cfe3ff; }
header .brand { font-weight: 600; }
header .app { font-family: monospace; }
header .logout { margin-left: auto; }
main { padding: 1em 1.2em; }
h1 { font-size: 1.3em; word-break: break-all; }
h2 { font-size: 1.1em; }
h3 { font-size: 1em; margin-top: 1.4em; }
table { border-collapse: collapse; background: #fff; }
th, td { text-align: left; padding: .35em .6em; border-bottom: 1px solid #e3e6ea; vertical-align: top; }
td.num, th.num { text-align: right; font-variant-numeric: tabular-nums; }
td.sig { font-family: monospace; word-break: break-all; max-width: 40em; }
code, pre { font-family: ui-monospace, monospace; }
pre { background: #fff; padding: .8em; overflow-x: auto; border: 1px solid #e3e6ea; }
svg rect { fill: #3b7dd8; }
svg .axis { stroke: #9aa4ae; stroke-width: 1; }
svg.spark { background: #fff; }
figure.chart { margin: .5em 0; display: table; }
figure.chart svg { background: #fff; border: 1px solid #e3e6ea; }
figure.chart figcaption { display: flex; justify-content: space-between; color: #5b6670; }
.note { color: #5b6670; }
.dist { display: inline-block; vertical-align: top; margin-right: 2em; }
dl.facts { display: grid; grid-template-columns: max-content auto; gap: .2em 1em; }
dl.facts dt { color: #5b6670; }
dl.facts dd { margin: 0; word-break: break-all; }
ol.frames { list-style: none; padding-left: 0; }
li.frame { margin: .3em 0; }
ol.sources { list-style: none; padding-left: 2.5em; margin: 0; }
.fn { font-family: monospace; font-weight: 600; }
.src { font-family: monospace; color: #2a5f1f; }
.state.failed { color: #b00020; }
form.window { display: flex; gap: .8em; align-items: end; flex-wrap: wrap; margin-bottom: 1em; }
form.window label { display: flex; flex-direction: column; font-size: .9em; }
.error { color: #b00020; }
)css";

}  // namespace collector::pages
