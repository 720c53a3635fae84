// The signature a crash's document carries is the grouping rules' signature of that whole
// document, as the collector computes it again from a stored report.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "grouping/rules.h"
#include "report/report.h"

namespace symbolizer {
namespace {

TEST(Signature, IsTheRulesSignatureOfTheWholeDocument) {
  // The dump has a second thread, a memory block and a log tail besides the crash itself, so the
  // document has parts the signature's text does not show. The counts asserted below make sure
  // they got into the JSON before the signature is computed from it.
  const Capture capture = parse_capture(
      "*** *** *** *** *** *** *** *** *** *** *** *** *** *** *** ***\n"
      "pid: 7, tid: 8, name: worker  >>> app <<<\n"
      "signal 6 (SIGABRT), code -1 (SI_QUEUE), fault addr --------\n"
      "Abort message: 'bad size 0x40 at 12'\n"
      "backtrace:\n"
      "    #00 pc 000000000004f1c0  /apex/com.android.runtime/lib64/bionic/libc.so (abort+164)\n"
      "    #01 pc 0000000000001230  /data/app/lib/libapp.so (_ZN3app5parseEv+16)\n"
      "\n"
      "memory near x0:\n"
      "    0000ffffa69905e0 d503201fd503201f a9bf7bfdd503233f  . ... ..?#...{..\n"
      "\n"
      "--------- tail end of log main\n"
      "12-31 10:49:52.500   181   183 I demo    : starting\n"
      "\n"
      "--- --- --- --- --- --- --- --- --- --- --- --- --- --- --- ---\n"
      "pid: 7, tid: 9, name: other  >>> app <<<\n"
      "backtrace:\n"
      "    #00 pc 0000000000002000  /data/app/lib/libapp.so (_ZN3app4idleEv+4)\n");
  ASSERT_EQ(capture.crashes.size(), 1u);
  std::ostringstream warnings;
  Diagnostics diagnostics(warnings);
  SymbolIndex index(&diagnostics);
  // The index is given no directory, so the names can only come from the dump's own text:
  // _ZN3app5parseEv ends up as app::parse.
  SymbolStore store(&index, &diagnostics, false, nullptr, false);
  Resolver resolver(&diagnostics);
  const auto results = symbolize(capture, &store, &resolver);
  std::ostringstream out;
  write_json(out, "-", capture, results);
  const nlohmann::json document = nlohmann::json::parse(out.str());
  ASSERT_EQ(document["threads"].size(), 2u);
  ASSERT_EQ(document["memory_near"].size(), 1u);
  const std::string signature = document["signature"];
  EXPECT_EQ(signature, grouping::signature_line(grouping::signature(document, grouping::default_rules())));
  // The first 17 characters are left to the comparison above. The rest is fixed by hand: 0x40 and
  // 12 both become '?', so crashes that differ only in such numbers read alike.
  EXPECT_EQ(signature.substr(17), "abort | bad size ? at ? | app::parse");
  // The same signature straight from the crash and its results, without going through JSON; the
  // two ways must agree.
  EXPECT_EQ(crash_signature(capture.crashes[0], results[0]), signature);
}

}  // namespace
}  // namespace symbolizer
