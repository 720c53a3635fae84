// The pages' one escaping helper, their date arithmetic and the bounds of a tombstone's page.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/html.h"
#include "server/page_parts.h"

namespace collector {
namespace {

using html::escape;
using html::format;
using html::Markup;

// The table also fixes which control characters survive: tab and newline stay, while NUL, \x01,
// escape, carriage return and \x7f each become U+FFFD. The lone lead byte \xc3 is replaced by
// itself, and the space after it is kept. The NUL case passes its length, 5, because the literal
// would otherwise end at the NUL.
TEST(HtmlEscape, EveryTextIsSafeInElementsAndQuotedAttributes) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"<script>a&b</script>", "&lt;script&gt;a&amp;b&lt;/script&gt;"},
      {"\"x' onerror='y\"", "&quot;x&#39; onerror=&#39;y&quot;"},
      {"&lt;", "&amp;lt;"},  // a reference in the text stays text
      {"tab\tand\nnewline", "tab\tand\nnewline"},
      {std::string("nul\0x", 5), "nul\xef\xbf\xbdx"},
      {"\x01\x1b[31m\r\x7f", "\xef\xbf\xbd\xef\xbf\xbd[31m\xef\xbf\xbd\xef\xbf\xbd"},
      {"bad \xff\xc3 utf-8", "bad \xef\xbf\xbd\xef\xbf\xbd utf-8"},
      {"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x92\xa5", "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x92\xa5"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape(c.in).str(), c.out) << c.in;
}

TEST(HtmlFormat, HolesTakeEscapedTextMarkupAndNumbers) {
  const Markup bold = format("<b>{}</b>", "<i>");
  EXPECT_EQ(bold.str(), "<b>&lt;i&gt;</b>");
  // bold is Markup, so its &lt; is not escaped a second time, while the plain string a"b is.
  EXPECT_EQ(format("<p title=\"{}\">{} {}</p>", "a\"b", bold, int64_t{-42}).str(),
            "<p title=\"a&quot;b\"><b>&lt;i&gt;</b> -42</p>");
  // A hole inside an argument is text, not another hole.
  EXPECT_EQ(format("{}|{}", "{}", "x").str(), "{}|x");
  // Holes without an argument come out empty, and arguments without a hole are dropped; neither is
  // an error.
  EXPECT_EQ(format("{}-{}-{}", "a").str(), "a--");
  EXPECT_EQ(format("{}", "a", "b").str(), "a");
  EXPECT_EQ(format("no holes").str(), "no holes");
}

TEST(HtmlUrl, ComponentsKeepOnlyUnreservedBytes) {
  EXPECT_EQ(html::url_component("a b&c=d/\xc3\xa9\"~._-"), "a%20b%26c%3Dd%2F%C3%A9%22~._-");
  EXPECT_EQ(html::url_component(""), "");
}

TEST(PageDays, DatesReadAndWrittenExactly) {
  EXPECT_EQ(pages::day_text(0), "1970-01-01");
  EXPECT_EQ(pages::day_text(-1), "1969-12-31");
  EXPECT_EQ(pages::parse_day("2000-03-01"), 11017);  // date -d 2000-03-01 +%s / 86400
  // 2024-01-01 is day 19723, and the 31 + 28 days after it lead to the leap day.
  EXPECT_EQ(pages::parse_day("2024-02-29"), 19782);
  for (const char* bad : {"2026-02-29", "2026-13-01", "2026-00-10", "2026-04-31", "2026-4-01",
                          "2026-04-01x", "+026-04-01", "2026/04/01", ""}) {
    // An impossible date gives nothing instead of rolling over into the next month, and
    // "+026-04-01" has the right length but a sign where a digit belongs.
    EXPECT_FALSE(pages::parse_day(bad)) << bad;
  }
  // Runs from late 1967 into 2079, so it covers days before the epoch; steps of 37 days, longer
  // than any month, keep changing the day of the month.
  for (int64_t day = -800; day < 40000; day += 37) {
    EXPECT_EQ(pages::parse_day(pages::day_text(day)), day);
  }
}

// The search resumes one byte after each match, so overlapping matches would count too; the tags
// looked for here cannot overlap themselves.
size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(PageTombstone, ShowsAtMost64ThreadsOf256Frames) {
  // The crashed thread first, then 69 others; the crashed one holds 300 frames.
  nlohmann::json threads = nlohmann::json::array();
  // Both limits are exceeded at once: 70 threads against 64, and 300 frames against 256 in thread
  // 0. The others hold one frame each, so the total shows which threads were written.
  for (int t = 0; t < 70; ++t) {
    nlohmann::json frames = nlohmann::json::array();
    for (int f = 0; f < (t == 0 ? 300 : 1); ++f) frames.push_back({{"number", f}, {"pc", "0"}});
    threads.push_back({{"crashed", t == 0}, {"name", "t" + std::to_string(t)}, {"frames", frames}});
  }
  TombstoneView view;
  view.state = "done";
  view.report = nlohmann::json{{"threads", threads}};
  const std::string page = pages::tombstone_section(view, std::nullopt).str();
  EXPECT_EQ(occurrences(page, "<section class=\"crashed\">"), 1u);
  // The crashed thread takes one of the 64 places and has its own section, which leaves 63; 70 -
  // 64 = 6 are reported as left out.
  EXPECT_EQ(occurrences(page, "<details class=\"thread\">"), 63u);
  EXPECT_NE(page.find("6 more threads not shown"), std::string::npos);
  // 256 frames of the crashed thread and one from each of the 63 others; its remaining 300 - 256 =
  // 44 are only counted.
  EXPECT_EQ(occurrences(page, "<li class=\"frame\">"), 256u + 63u);
  EXPECT_NE(page.find("44 more frames not shown"), std::string::npos);
}

}  // namespace
}  // namespace collector
