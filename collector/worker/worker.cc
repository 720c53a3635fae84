#include "worker/worker.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "db/db.h"
#include "db/migrate.h"
#include "grouping/rules.h"
#include "store/queue.h"

namespace collector {
namespace {

std::atomic<bool> g_stop{false};
std::mutex g_log_mutex;

void log(const std::string& worker, const std::string& message) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  std::cerr << "sovrek_collect work [" << worker << "]: " << message << std::endl;
}

std::vector<std::string> child_argv(const WorkOptions& o) {
  std::vector<std::string> argv = {o.symbolizer, "--batch"};
  for (const std::string& d : o.sym_dirs) argv.insert(argv.end(), {"--sym", d});
  for (const std::string& u : o.debuginfod) argv.insert(argv.end(), {"--debuginfod", u});
  if (o.allow_mismatch) argv.push_back("--allow-mismatch");
  if (!o.rules_file.empty()) argv.insert(argv.end(), {"--rules", o.rules_file});
  argv.insert(argv.end(),
              {"--retry-after", std::to_string(static_cast<long>(o.server_retry_seconds))});
  return argv;
}

class Worker {
 public:
  Worker(const WorkOptions& o, const grouping::Rules& rules, int index)
      : o_(o), rules_(rules), child_(child_argv(o), o.limits) {
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    name_ = std::string(host) + ":" + std::to_string(getpid()) + ":" + std::to_string(index);
  }

  void run() {
    while (!g_stop) {
      try {
        if (!conn_ || conn_->broken()) connect();
        std::optional<Job> job = claim_job(conn_.get(), name_, o_.lease_seconds);
        if (!job) {
          if (o_.exit_when_idle && queue_depth() == 0) break;
          conn_->wait_notification(std::chrono::milliseconds(200));
          continue;
        }
        const Outcome outcome = process(*job);
        if (!finish_job(conn_.get(), *job, name_, outcome)) {
          log(name_, "tombstone " + std::to_string(job->tombstone_id) +
                         ": the lease was lost, the result is not stored");
        }
      } catch (const db::Error& e) {
        log(name_, std::string("database: ") + e.what());
        conn_.reset();
        for (int i = 0; i < 10 && !g_stop; ++i) usleep(100000);
      } catch (const std::exception& e) {
        log(name_, std::string("error: ") + e.what());
        conn_.reset();
        usleep(100000);
      }
    }
    child_.stop();
  }

 private:
  void connect() {
    conn_ = std::make_unique<db::Connection>(o_.db_url);
    // A result lost with the last commits of a crashed server only means the job runs again:
    // its state is in the same transaction. So workers need not wait for each flush.
    conn_->exec("SET synchronous_commit = off");
    conn_->exec("LISTEN sovrek_jobs");
  }

  int64_t queue_depth() {
    return conn_->exec("SELECT count(*) FROM jobs WHERE state IN ('queued', 'waiting_symbols')")
        .int64(0, 0);
  }

  Outcome failed(const std::string& reason) {
    Outcome out;
    out.kind = Outcome::Kind::kFailed;
    out.reason = reason;
    return out;
  }

  Outcome process(const Job& job) {
    if (job.claim > o_.max_claims) {
      return failed("claimed " + std::to_string(job.claim - 1) +
                    " times without an end (its workers died)");
    }
    // Symbols arrived since this child started (resymbolize): a new child sees them.
    if (job.symbols_epoch != child_epoch_) {
      child_.stop();
      child_epoch_ = job.symbols_epoch;
    }
    bool lease_lost = false;
    // Never throws: the child is mid-request. A database that is away now is noticed when the
    // job ends; the lease then runs out and the job is taken again.
    const auto tick = [&] {
      if (lease_lost) return;
      try {
        lease_lost = !renew_lease(conn_.get(), job, name_, o_.lease_seconds);
      } catch (const db::Error& e) {
        lease_lost = true;
      }
    };
    const ChildReply reply = child_.request(
        job.body, tick, std::chrono::milliseconds(o_.lease_seconds * 1000 / 3));
    if (reply.kind != ChildReply::Kind::kReply) {
      const int tries = job.tries + 1;
      const std::string what = "symbolizer " + reply.detail;
      if (tries >= o_.max_tries) {
        return failed(what + " (" + std::to_string(tries) + " tries)");
      }
      Outcome out;
      out.kind = Outcome::Kind::kRetry;
      out.reason = what;
      out.retry_in_seconds = tries;
      return out;
    }
    nlohmann::json doc = nlohmann::json::parse(reply.line, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("status") ||
        !doc["status"].is_number_integer()) {
      return failed("symbolizer reply is not the batch protocol");
    }
    const int status = doc["status"].get<int>();
    const std::string error =
        doc.contains("error") && doc["error"].is_string() ? doc["error"].get<std::string>() : "";
    if (status != 0) {
      return failed(error.empty() ? "symbolizer status " + std::to_string(status) : error);
    }
    if (!doc.contains("crashes") || !doc["crashes"].is_array() || doc["crashes"].empty()) {
      return failed("no tombstone found");
    }
    const nlohmann::json& crash = doc["crashes"][0];
    Outcome out;
    out.signature = grouping::signature(crash, rules_);
    out.report = crash.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out.sources_complete =
        !(doc.contains("sources_complete") && doc["sources_complete"].is_boolean() &&
          !doc["sources_complete"].get<bool>());
    if (out.sources_complete) return out;
    const double waited = job.waiting_seconds.value_or(0);
    if (waited >= o_.symbols_max_wait_seconds) {
      out.reason = "symbols incomplete: a symbol source could not be reached for " +
                   std::to_string(static_cast<long>(waited)) + " s";
      return out;
    }
    out.kind = Outcome::Kind::kWaiting;
    out.reason = "a symbol source could not be reached";
    const int doublings = static_cast<int>(std::min<int64_t>(job.claim - 1, 10));
    out.retry_in_seconds =
        std::min(o_.symbols_retry_seconds * std::pow(2.0, doublings), 600.0);
    return out;
  }

  const WorkOptions& o_;
  const grouping::Rules& rules_;
  SymbolizerChild child_;
  int64_t child_epoch_ = -1;
  std::unique_ptr<db::Connection> conn_;
  std::string name_;
};

void stop_on_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int signal_number = 0;
  sigwait(&set, &signal_number);
  g_stop = true;
}

}  // namespace

int work(const WorkOptions& options) {
  signal(SIGPIPE, SIG_IGN);
  if (access(options.symbolizer.c_str(), X_OK) != 0) {
    std::cerr << "sovrek_collect work: cannot run the symbolizer '" << options.symbolizer << "'\n";
    return 2;
  }
  grouping::Rules rules = grouping::default_rules();
  if (!options.rules_file.empty()) {
    try {
      rules = grouping::load_rules(options.rules_file);
    } catch (const grouping::RulesError& e) {
      std::cerr << "sovrek_collect work: --rules: " << e.what() << "\n";
      return 2;
    }
  }
  try {
    db::Connection conn(options.db_url);
    db::require_current_schema(&conn);
  } catch (const db::Error& e) {
    std::cerr << "sovrek_collect work: " << e.what() << "\n";
    return 1;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread signals(stop_on_signals);
  signals.detach();

  std::vector<std::unique_ptr<Worker>> workers;
  std::vector<std::thread> threads;
  for (int i = 0; i < options.workers; ++i) {
    workers.push_back(std::make_unique<Worker>(options, rules, i));
    threads.emplace_back([w = workers.back().get()] { w->run(); });
  }
  for (std::thread& t : threads) t.join();
  return 0;
}

}  // namespace collector
