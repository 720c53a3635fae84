#include "worker/worker.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <cmath>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/stop_signals.h"
#include "db/db.h"
#include "db/migrate.h"
#include "grouping/rules.h"
#include "store/queue.h"
#include "store/store.h"
#include "worker/reply.h"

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

std::string worker_name(int index) {
  char host[256] = "";
  gethostname(host, sizeof host - 1);
  return std::string(host) + ":" + std::to_string(getpid()) + ":" + std::to_string(index);
}

// Stores a worker's finished batches on a connection of its own, in order, at most two batches
// behind; the worker goes on meanwhile. A batch that cannot be stored (the database went away)
// is dropped: its leases run out and its jobs are done again by whoever takes them.
class Storer {
 public:
  Storer(const WorkOptions& o, const std::string& name) : o_(o), name_(name) {
    thread_ = std::thread([this] { run(); });
  }
  ~Storer() { finish(); }

  void put(std::vector<Job> jobs, std::vector<Outcome> outcomes) {
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [&] { return queue_.size() < 2; });
    queue_.push_back({std::move(jobs), std::move(outcomes)});
    ready_.notify_one();
  }
  // Waits until every batch handed over so far is stored (or dropped).
  void drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [&] { return queue_.empty() && !storing_; });
  }
  // Stores what is queued and ends the thread.
  void finish() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closing_ = true;
      ready_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Batch {
    std::vector<Job> jobs;
    std::vector<Outcome> outcomes;
  };

  void run() {
    std::unique_ptr<db::Connection> conn;
    for (;;) {
      Batch batch;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [&] { return closing_ || !queue_.empty(); });
        if (queue_.empty()) return;
        batch = std::move(queue_.front());
        queue_.pop_front();
        storing_ = true;
        room_.notify_all();
      }
      try {
        if (!conn || conn->broken()) {
          conn = std::make_unique<db::Connection>(o_.db_url);
          // A result lost with the last commits of a crashed server only means the job runs
          // again: its state is in the same statement. So results need not wait for each flush.
          conn->exec("SET synchronous_commit = off");
        }
        const int64_t stored = finish_jobs(conn.get(), batch.jobs, batch.outcomes, name_, &groups_);
        if (stored != static_cast<int64_t>(batch.jobs.size())) {
          log(name_, std::to_string(batch.jobs.size() - static_cast<size_t>(stored)) + " of " +
                         std::to_string(batch.jobs.size()) +
                         " results not stored: their leases were lost to other workers");
        }
      } catch (const db::Error& e) {
        log(name_, std::string("database, ") + std::to_string(batch.jobs.size()) +
                       " results not stored: " + e.what());
        conn.reset();
        usleep(100000);
      }
      std::lock_guard<std::mutex> lock(mutex_);
      storing_ = false;
      room_.notify_all();
    }
  }

  const WorkOptions& o_;
  std::string name_;
  GroupCache groups_;
  std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::deque<Batch> queue_;
  bool closing_ = false;
  bool storing_ = false;  // a batch taken from queue_ is being stored
  std::thread thread_;
};

class Worker {
 public:
  Worker(const WorkOptions& o, int index)
      : o_(o), child_(child_argv(o), o.limits), name_(worker_name(index)), storer_(o, name_) {}

  void run() {
    // While the child works on one batch, the worker hands the batch before it to its storer
    // (a thread with a connection of its own) and claims the next one: the child rarely waits
    // for the database.
    std::vector<Job> jobs;
    while (!g_stop) {
      try {
        if (!conn_ || conn_->broken()) connect();
        if (jobs.empty()) jobs = claim_jobs(conn_.get(), name_, o_.lease_seconds, o_.batch);
        if (jobs.empty()) {
          if (o_.exit_when_idle) {
            // Its own last results count as queued until they are stored.
            storer_.drain();
            if (queue_depth(conn_.get()) == 0) break;
          }
          // Uploads notify; the timeout catches jobs that become due (retries, waits), and when
          // idle ends the run, the last jobs of other workers.
          conn_->wait_notification(std::chrono::milliseconds(o_.exit_when_idle ? 5 : 200));
          continue;
        }
        std::vector<Job> next;
        std::optional<db::Error> failure;
        std::vector<Outcome> outcomes = process(jobs, &next, [&] {
          try {
            next = claim_jobs(conn_.get(), name_, o_.lease_seconds, o_.batch);
          } catch (const db::Error& e) {
            failure = e;
          }
        });
        storer_.put(std::move(jobs), std::move(outcomes));
        if (failure) throw *failure;
        jobs = std::move(next);
      } catch (const db::Error& e) {
        // What was in hand is not stored: its leases run out and the jobs are taken again.
        log(name_, std::string("database: ") + e.what());
        jobs.clear();
        conn_.reset();
        for (int i = 0; i < 10 && !g_stop; ++i) usleep(100000);
      } catch (const std::exception& e) {
        log(name_, std::string("error: ") + e.what());
        jobs.clear();
        conn_.reset();
        usleep(100000);
      }
    }
    // Jobs claimed but not run are left to their leases.
    storer_.finish();
    child_.stop();
  }

 private:
  void connect() {
    conn_ = std::make_unique<db::Connection>(o_.db_url);
    conn_->exec("SET synchronous_commit = off");
    // A claim must walk the ready index in order and stop after its batch. With the statistics
    // of a queue that just grew (ANALYZE lags a burst of uploads) the planner would rather read
    // every ready job and sort them: a cost per claim that grows with the queue.
    conn_->exec("SET enable_bitmapscan = off");
    conn_->exec("LISTEN sovrek_jobs");
  }

  static Outcome failed(const std::string& reason) {
    Outcome out;
    out.kind = Outcome::Kind::kFailed;
    out.reason = reason;
    return out;
  }

  // next: the batch claimed meanwhile, whose leases are renewed with these.
  std::vector<Outcome> process(const std::vector<Job>& jobs, const std::vector<Job>* next,
                               const std::function<void()>& meanwhile) {
    // Symbols arrived since this child started (resymbolize): a new child sees them.
    if (jobs.front().symbols_epoch != child_epoch_) {
      child_.stop();
      child_epoch_ = jobs.front().symbols_epoch;
    }
    std::vector<Outcome> outcomes(jobs.size());
    std::vector<const Job*> run;
    std::vector<size_t> where;
    for (size_t i = 0; i < jobs.size(); ++i) {
      // Retries that ended (waiting for symbols, a symbolizer that died) are not counted here:
      // only claims whose workers went away without a word.
      if (jobs[i].abandoned >= o_.max_claims) {
        outcomes[i] = failed("claimed " + std::to_string(jobs[i].abandoned) +
                             " times without an end (its workers died)");
      } else {
        run.push_back(&jobs[i]);
        where.push_back(i);
      }
    }
    std::vector<const std::string*> bodies;
    for (const Job* job : run) bodies.push_back(&job->body);
    // Never throws: the child is mid-request. A database that is away now is noticed when the
    // jobs end; the leases then run out and the jobs are taken again.
    const auto tick = [&] {
      try {
        renew_leases(conn_.get(), jobs, name_, o_.lease_seconds);
        renew_leases(conn_.get(), *next, name_, o_.lease_seconds);
      } catch (const db::Error&) {
      }
    };
    // Each reply is read as it comes, while the child works on the next tombstone.
    child_.requests(bodies, tick, std::chrono::milliseconds(o_.lease_seconds * 1000 / 3), meanwhile,
                    [&](size_t r, const ChildReply& reply) {
                      outcomes[where[r]] = outcome(*run[r], reply);
                    });
    return outcomes;
  }

  Outcome outcome(const Job& job, const ChildReply& reply) {
    if (reply.kind != ChildReply::Kind::kReply) {
      const int tries = job.tries + 1;
      const std::string what = "symbolizer " + reply.detail;
      if (tries >= o_.max_tries) return failed(what + " (" + std::to_string(tries) + " tries)");
      Outcome out;
      out.kind = Outcome::Kind::kRetry;
      out.reason = what;
      out.retry_in_seconds = tries;
      return out;
    }
    const ReplyFacts facts = read_reply(reply.line);
    if (!facts.valid) return failed("symbolizer reply is not the batch protocol");
    if (facts.status != 0) {
      return failed(facts.error.empty() ? "symbolizer status " + std::to_string(facts.status)
                                        : facts.error);
    }
    if (facts.crashes == 0) return failed("no tombstone found");
    Outcome out;
    out.report = reply.line;
    // The child computed it under the same rules file, with the same code as regroup does.
    out.signature = facts.signature.value_or("");
    out.sources_complete = facts.sources_complete;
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
    out.retry_in_seconds = std::min(o_.symbols_retry_seconds * std::pow(2.0, doublings), 600.0);
    return out;
  }

  const WorkOptions& o_;
  SymbolizerChild child_;
  int64_t child_epoch_ = -1;
  std::unique_ptr<db::Connection> conn_;
  std::string name_;
  Storer storer_;
};

}  // namespace

int work(const WorkOptions& options) {
  signal(SIGPIPE, SIG_IGN);
  if (access(options.symbolizer.c_str(), X_OK) != 0) {
    std::cerr << "sovrek_collect work: cannot run the symbolizer '" << options.symbolizer << "'\n";
    return 2;
  }
  // The children read the rules; a broken file is refused here, before any child starts.
  if (!options.rules_file.empty()) {
    try {
      grouping::load_rules(options.rules_file);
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
  stop_on_signals([] { g_stop = true; });

  std::vector<std::unique_ptr<Worker>> workers;
  std::vector<std::thread> threads;
  for (int i = 0; i < options.workers; ++i) {
    workers.push_back(std::make_unique<Worker>(options, i));
    threads.emplace_back([w = workers.back().get()] { w->run(); });
  }
  for (std::thread& t : threads) t.join();
  return 0;
}

}  // namespace collector
