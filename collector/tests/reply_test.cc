// The facts a worker takes from its symbolizer's reply line decide a job's end, and the line is
// stored as the report: anything but one well-formed JSON object with an integer status must be
// refused.
#include "worker/reply.h"

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>

namespace collector {
namespace {

// The rows below fill these members by position, so a new member belongs at the end, with a
// default. The defaults from sources_complete on are what a reply is expected to yield when it
// does not mention them; the ones before it are mostly spelled out by valid rows.
struct Case {
  const char* name;
  std::string line;
  bool valid;
  int status = -1;
  size_t crashes = 0;
  std::optional<std::string> signature = std::nullopt;
  bool sources_complete = true;
  std::string error = "";
};

// A leading word of 16 hex digits is cut from the signature, while "short" has none and stays
// whole. The status 9999999999999999999 is past even a signed 64-bit integer, so clamping has to
// work on more than int64_t values. The signature with a NUL is built with its length, 3, or the
// expected text would stop after "a".
TEST(ReadReply, Table) {
  const Case cases[] = {
      {"two crashes, the first one's signature without its hash word",
       R"({"status":0,"sources_complete":false,"crashes":[{"signature":"0123456789abcdef app::f | app::g"},)"
       R"({"signature":"fedcba9876543210 other"}]})",
       true, 0, 2, "app::f | app::g", false},
      {"an error reply", R"({"status":2,"error":"cannot read \"x\"","crashes":[]})", true, 2, 0,
       std::nullopt, true, "cannot read \"x\""},
      {"a short signature is kept whole", R"({"status":0,"crashes":[{"signature":"short"}]})", true, 0,
       1, "short"},
      {"escapes and NUL inside strings", R"({"status":0,"crashes":[{"signature":"0123456789abcdef a\u0000\n"}]})",
       true, 0, 1, std::string("a\0\n", 3)},
      {"a status past int is clamped", R"({"status":9999999999999999999,"crashes":[]})", true, INT_MAX},
      {"a negative status past int is clamped", R"({"status":-99999999999,"crashes":[]})", true, INT_MIN},
      {"a crash that is no object is not counted", R"({"status":0,"crashes":[1,{"signature":"s"}]})",
       true, 0, 1, "s"},
      {"cut short", R"({"status":0,"crashes":[{"signature":"x"})", false},
      {"text after the object", R"({"status":0} {"status":1})", false},
      {"a float status", R"({"status":0.5})", false},
      {"no status", R"({"crashes":[]})", false},
      {"status only inside a crash", R"({"crashes":[{"status":0}]})", false},
      {"an array at the top", R"([{"status":0}])", false},
      {"invalid UTF-8 in a string", "{\"status\":0,\"crashes\":[{\"signature\":\"\xff\xfe\"}]}", false},
      {"a raw control byte in a string", "{\"status\":0,\"error\":\"a\tb\"}", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    // Names the row in each failure message, since the checks below are shared by all rows and do
    // not stop the loop.
    SCOPED_TRACE(c.name);
    const ReplyFacts facts = read_reply(c.line);
    EXPECT_EQ(facts.valid, c.valid);
    // For a refused line only the refusal is checked; the other facts are left open, so nothing
    // should rely on them.
    if (!c.valid) continue;
    EXPECT_EQ(facts.status, c.status);
    // Array entries that are not objects are skipped: [1,{"signature":"s"}] counts one crash, and
    // its signature is the one taken.
    EXPECT_EQ(facts.crashes, c.crashes);
    EXPECT_EQ(facts.signature, c.signature);
    EXPECT_EQ(facts.sources_complete, c.sources_complete);
    EXPECT_EQ(facts.error, c.error);
  }
}

}  // namespace
}  // namespace collector
