// sovrek_collect: uploads, symbolizes and groups tombstones, on PostgreSQL.
//
//   sovrek_collect init --db URL
//   sovrek_collect token add --db URL --app APP_ID [--scope upload|read]
//   sovrek_collect serve --db URL --listen HOST:PORT [limits]
//   sovrek_collect work --db URL [--sym DIR]... [--debuginfod URL]... [-j N] [limits]
//   sovrek_collect regroup --db URL [--rules FILE]
//   sovrek_collect resymbolize --db URL --build-id ID
//   sovrek_collect upload --url URL --token TOKEN FILE...
//
// Exit status: 0 success; 1 the work failed (database unreachable, an upload not stored); 2 usage.
#include <limits.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "client/upload.h"
#include "db/db.h"
#include "db/migrate.h"
#include "grouping/rules.h"
#include "input/tombstone.h"
#include "server/server.h"
#include "store/queue.h"
#include "store/regroup.h"
#include "store/store.h"
#include "tool/options.h"
#include "worker/worker.h"

namespace collector {
namespace {

// Printed on standard output by help alone; a usage error prints only a pointer to it. Args
// accepts options by the name lists in run, so adding one to this text does not make it work.
const char kUsage[] =
    "Usage: sovrek_collect COMMAND [OPTION...]\n"
    "Collects tombstones of many devices: uploads, symbolizing, grouping, on PostgreSQL.\n"
    "\n"
    "  init --db URL                    create or upgrade the schema (safe to run again)\n"
    "  token add --db URL --app APP [--scope upload|read]\n"
    "                                   print a new token (only its hash is stored)\n"
    "  serve --db URL --listen HOST:PORT [--max-body BYTES] [--max-inflated BYTES]\n"
    "        [--rate N] [--burst N] [--auth-rate N] [--auth-burst N] [--max-queue N]\n"
    "        [--threads N] [--bodies N] [--body-timeout S] [--db-connections N]\n"
    "                                   the upload and read service\n"
    "  work --db URL [--sym DIR]... [--debuginfod URL]... [-j N] [--symbolizer PATH]\n"
    "       [--rules FILE] [--allow-mismatch] [--batch N] [--lease S] [--timeout S]\n"
    "       [--memory-limit MIB] [--address-space MIB] [--max-tries N] [--max-claims N]\n"
    "       [--symbols-retry S] [--symbols-wait S] [--exit-when-idle]\n"
    "                                   symbolize and group queued tombstones\n"
    "  regroup --db URL [--rules FILE]  recompute every group from the stored reports\n"
    "  resymbolize --db URL --build-id ID\n"
    "                                   queue again the tombstones that name this build id\n"
    "  upload --url URL --token TOKEN [--attempts N] FILE...\n"
    "                                   send tombstones (gzip), retrying with back-off\n"
    "\n"
    "URL of --db: a PostgreSQL connection string, e.g. postgresql://user@127.0.0.1:5432/db.\n"
    "Exit status: 0 success, 1 failure, 2 usage error.\n";

// Asks the kernel for the running executable rather than using argv[0], which may be a bare name
// found through PATH. Returns an empty string when the link cannot be read.
std::string self_directory() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "";
  // readlink writes no terminating NUL, so the string is built from the returned length.
  std::string dir(path, static_cast<size_t>(n));
  // Drops the last slash and the program's name: /opt/bin/sovrek_collect gives /opt/bin. A program
  // in the root directory gives an empty string, and appending "/name" to that still forms the
  // right path.
  return dir.substr(0, dir.rfind('/'));
}

// Beside sovrek_collect (the build tree keeps it in ../symbolizer), else on PATH.
std::string find_symbolizer() {
  const std::string dir = self_directory();
  for (const std::string& candidate :
       {dir + "/sovrek_symbolize", dir + "/../symbolizer/sovrek_symbolize"}) {
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  if (const char* path = std::getenv("PATH")) {
    std::string rest = path;
    // The bound is <= so that an empty entry after a trailing colon is still looked at: with
    // "/bin:" the second round starts at 5, the string's size, and finds the empty entry.
    for (size_t start = 0; start <= rest.size();) {
      const size_t end = rest.find(':', start);
      const std::string d = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
      // An empty PATH entry means the current directory, by the shell's old convention.
      const std::string candidate = (d.empty() ? "." : d) + "/sovrek_symbolize";
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  // Nothing was found, but that is no error here: the bare name goes on to the worker, and the
  // failure shows when the child is started.
  return "sovrek_symbolize";
}

// Gives back the exit status for failed work, so a caller can report and return in one statement.
// Usage errors do not come this way; they are thrown and end as status 2 in main.
int fail(const std::string& command, const std::string& message) {
  std::cerr << "sovrek_collect " << command << ": " << message << "\n";
  return 1;
}

// Skips the require_current_schema check that token, regroup and resymbolize make, since this is
// the command that brings the schema up to date. Running it on a current schema applies nothing
// and prints "already current".
int cmd_init(const Args& args) {
  db::Connection conn(args.required("db"));
  const int applied = db::migrate(&conn);
  std::cout << "schema version " << db::latest_schema_version() << " ("
            << (applied == 0 ? std::string("already current")
                             : std::to_string(applied) + " migration" + (applied == 1 ? "" : "s") +
                                   " applied")
            << ")\n";
  return 0;
}

// Takes raw words rather than parsed Args because a verb comes before the options; only the words
// after it are parsed. Every option is checked before the database is opened, so a usage error
// needs no reachable server.
int cmd_token(const std::vector<std::string>& words) {
  if (words.empty() || words[0] != "add") throw UsageError("token: the only verb is 'add'");
  const Args args(std::vector<std::string>(words.begin() + 1, words.end()), {"db", "app", "scope"},
                  {}, {});
  const std::string app = args.required("app");
  // required() only proves that the option was given: --app= passes it with an empty value.
  if (app.empty()) throw UsageError("--app must not be empty");
  const auto scope = parse_scope(args.get("scope").value_or("upload"));
  if (!scope) throw UsageError("--scope is upload or read");
  db::Connection conn(args.required("db"));
  db::require_current_schema(&conn);
  std::cout << add_token(&conn, app, *scope) << "\n";
  return 0;
}

// Starts from the defaults in ServeOptions and hands each one to number() as the fallback, so an
// absent option leaves its field as it was. The result of serve becomes the exit status.
int cmd_serve(const Args& args) {
  ServeOptions o;
  o.db_url = args.required("db");
  const std::string listen = args.required("listen");
  // The last colon separates the port, so a host may hold colons itself: [::1]:8080 gives the host
  // [::1] and the port 8080. A colon in first place would leave the host empty and is refused.
  const size_t colon = listen.rfind(':');
  if (colon == std::string::npos || colon == 0) throw UsageError("--listen is HOST:PORT");
  o.host = listen.substr(0, colon);
  // The port is passed through a small Args of its own to reuse number()'s checks. "localhost:"
  // leaves an empty port and "localhost:http" a word; both end as a usage error that names --port.
  const Args port_arg({"--port", listen.substr(colon + 1)}, {"port"}, {}, {});
  o.port = static_cast<int>(port_arg.number("port", 0, 0, 65535));
  // Byte counts travel as double through number(). That loses nothing here, as a double holds
  // every integer up to 2^53, far above the 1e10 allowed.
  o.max_body = static_cast<size_t>(args.number("max-body", static_cast<double>(o.max_body), 1, 1e10));
  o.max_inflated =
      static_cast<size_t>(args.number("max-inflated", static_cast<double>(o.max_inflated), 1, 1e10));
  o.rate = args.number("rate", o.rate, 0, 1e9);
  o.burst = args.number("burst", o.burst, 1, 1e9);
  o.auth_rate = args.number("auth-rate", o.auth_rate, 0, 1e9);
  o.auth_burst = args.number("auth-burst", o.auth_burst, 1, 1e9);
  o.max_queue = static_cast<int64_t>(args.number("max-queue", static_cast<double>(o.max_queue), 0, 1e12));
  o.threads = static_cast<int>(args.number("threads", o.threads, 1, 4096));
  o.bodies = static_cast<int>(args.number("bodies", o.bodies, 1, 4096));
  o.body_seconds = args.number("body-timeout", o.body_seconds, 0.001, 86400);
  o.db_connections = static_cast<int>(args.number("db-connections", o.db_connections, 1, 1024));
  return serve(o);
}

// Fills WorkOptions from the command line and leaves the work itself to work(), whose result is
// the exit status. Fields with a default in WorkOptions keep it when their option is absent; -j,
// --timeout, --memory-limit and --address-space have their defaults here.
int cmd_work(const Args& args) {
  WorkOptions o;
  o.db_url = args.required("db");
  o.sym_dirs = args.all("sym");
  o.debuginfod = args.all("debuginfod");
  // value_or evaluates its argument first, so the search runs even when --symbolizer is given; its
  // result is then dropped.
  o.symbolizer = args.get("symbolizer").value_or(find_symbolizer());
  o.rules_file = args.get("rules").value_or("");
  o.allow_mismatch = args.flag("allow-mismatch");
  o.workers = static_cast<int>(args.number("j", 1, 1, 1024));
  o.lease_seconds = static_cast<int>(args.number("lease", o.lease_seconds, 3, 86400));
  o.batch = static_cast<int>(args.number("batch", o.batch, 1, 1000));
  // Scaled to milliseconds before the cast, so fractions of a second survive: 0.1 becomes 100 ms,
  // where casting first would give 0.
  o.limits.time = std::chrono::milliseconds(
      static_cast<int64_t>(args.number("timeout", 60, 0.1, 86400) * 1000));
  // MiB to bytes by a shift of 20: the default 2048 becomes 2147483648. The cast to size_t comes
  // first, as a double cannot be shifted. Zero stays zero, which turns the child's memory check
  // off.
  o.limits.memory_bytes = static_cast<size_t>(args.number("memory-limit", 2048, 0, 1 << 20)) << 20;
  // Zero, the default, means that the child gets no RLIMIT_AS at all.
  o.limits.address_space_bytes =
      static_cast<size_t>(args.number("address-space", 0, 0, 1 << 24)) << 20;
  o.max_tries = static_cast<int>(args.number("max-tries", o.max_tries, 1, 100));
  o.max_claims = static_cast<int>(args.number("max-claims", o.max_claims, 1, 1000));
  o.symbols_retry_seconds = args.number("symbols-retry", o.symbols_retry_seconds, 0.1, 86400);
  o.symbols_max_wait_seconds = args.number("symbols-wait", o.symbols_max_wait_seconds, 0, 1e8);
  o.server_retry_seconds = args.number("server-retry", o.server_retry_seconds, 0, 86400);
  o.exit_when_idle = args.flag("exit-when-idle");
  return work(o);
}

// Loads the rules before opening the database, so a bad rules file stops the command before any
// group is touched.
int cmd_regroup(const Args& args) {
  grouping::Rules rules = grouping::default_rules();
  if (auto file = args.get("rules")) {
    try {
      rules = grouping::load_rules(*file);
    } catch (const grouping::RulesError& e) {
      // Rethrown as a usage error, so a faulty rules file exits with 2 and not with the 1 of
      // failed work.
      throw UsageError(std::string("--rules: ") + e.what());
    }
  }
  db::Connection conn(args.required("db"));
  db::require_current_schema(&conn);
  const RegroupCounts counts = regroup(&conn, rules);
  std::cout << counts.tombstones << " tombstones regrouped under rules version " << rules.version
            << ": " << counts.moved << " moved, " << counts.groups_removed
            << " empty groups removed\n";
  return 0;
}

// Only puts tombstones back in the queue; a running work command does the symbolizing. The id is
// checked before the connection is opened.
int cmd_resymbolize(const Args& args) {
  std::string id = args.required("build-id");
  if (!symbolizer::is_hex_build_id(id)) throw UsageError("--build-id is an even number of hex digits");
  // The tombstones' ids are kept in lower case.
  for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  db::Connection conn(args.required("db"));
  db::require_current_schema(&conn);
  std::cout << requeue_build(&conn, id) << " tombstones queued again\n";
  return 0;
}

// The one working command that opens no database: it talks to the service at --url. The files are
// the operands, so a name that begins with two dashes has to follow a lone "--".
int cmd_upload(const Args& args) {
  UploadOptions o;
  o.url = args.required("url");
  o.token = args.required("token");
  o.files = args.operands();
  o.max_attempts = static_cast<int>(args.number("attempts", o.max_attempts, 1, 1000));
  o.max_backoff_seconds = args.number("max-backoff", o.max_backoff_seconds, 0, 3600);
  if (o.files.empty()) throw UsageError("upload: no FILE given");
  return upload_files(o);
}

// Picks the command and parses its words against that command's own option names. Returns the exit
// status, or throws UsageError for main to report.
int run(int argc, char** argv) {
  if (argc < 2) throw UsageError("no command given");
  const std::string command = argv[1];
  std::vector<std::string> words(argv + 2, argv + argc);
  // -j N is the one short option (as make and the symbolizer's users know it).
  for (std::string& w : words) {
    // Args knows only long options, so -j 8 becomes --j 8 and -j8 becomes --j=8. Only work lists
    // the name j; other commands refuse it as unrecognized.
    if (w == "-j") w = "--j";
    if (w.rfind("-j", 0) == 0 && w.size() > 2 && w[2] != '-' && w.rfind("--", 0) != 0)
      w = "--j=" + w.substr(2);
  }
  // Answered before any option is parsed, so words after help are ignored.
  if (command == "--help" || command == "-h" || command == "help") {
    std::cout << kUsage;
    return 0;
  }
  // Database errors from any command end here with status 1. UsageError is not caught and passes
  // on to main, which gives 2.
  try {
    if (command == "init") return cmd_init(Args(words, {"db"}, {}, {}));
    if (command == "token") return cmd_token(words);
    if (command == "serve")
      return cmd_serve(Args(words,
                            {"db", "listen", "max-body", "max-inflated", "rate", "burst", "auth-rate", "auth-burst",
                             "max-queue", "threads", "bodies", "body-timeout", "db-connections"},
                            {}, {}));
    // The repeatable names stand in the valued list as well, because Args looks there first and
    // would otherwise call them unrecognized.
    if (command == "work")
      return cmd_work(Args(words,
                           {"db", "sym", "debuginfod", "j", "batch", "symbolizer", "rules", "lease",
                            "timeout", "memory-limit", "address-space", "max-tries", "max-claims",
                            "symbols-retry", "symbols-wait", "server-retry"},
                           {"allow-mismatch", "exit-when-idle"}, {"sym", "debuginfod"}));
    if (command == "regroup") return cmd_regroup(Args(words, {"db", "rules"}, {}, {}));
    if (command == "resymbolize") return cmd_resymbolize(Args(words, {"db", "build-id"}, {}, {}));
    if (command == "upload")
      return cmd_upload(Args(words, {"url", "token", "attempts", "max-backoff"}, {}, {}));
  } catch (const db::Error& e) {
    return fail(command, e.what());
  }
  // Reached only when no command matched, since each branch above returns.
  throw UsageError("unknown command '" + command + "'");
}

}  // namespace
}  // namespace collector

int main(int argc, char** argv) {
  try {
    return collector::run(argc, argv);
  } catch (const collector::UsageError& e) {
    std::cerr << "sovrek_collect: " << e.what() << "\n"
              << "Try 'sovrek_collect --help' for more information.\n";
    return 2;
  }
}
