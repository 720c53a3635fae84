// The crash signature: computed by the grouping rules from the crash's own JSON document (the part
// of it they read), the document the collector stores, so a signature printed here equals the
// collector's group.
#include <nlohmann/json.hpp>
#include <sstream>

#include "grouping/rules.h"
#include "report/report.h"

namespace symbolizer {
namespace {

const grouping::Rules* g_rules = nullptr;

}  // namespace

void set_signature_rules(const grouping::Rules* rules) { g_rules = rules; }

std::string crash_signature(const Crash& crash, const CrashResult& result) {
  std::ostringstream document;
  write_crash_document(document, "-", crash, result, "", DocumentScope::kForSignature);
  const nlohmann::json parsed = nlohmann::json::parse(document.str());
  return grouping::signature_line(
      grouping::signature(parsed, g_rules != nullptr ? *g_rules : grouping::default_rules()));
}

}  // namespace symbolizer
