// What every route module of the service shares: the database, the limits, the token check and
// the JSON error answers. JSON routes live in json_routes.cc; pages add a module of their own
// with the same shape (a function that registers its routes on the server).
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "db/db.h"
#include "server/server.h"
#include "store/store.h"

namespace collector {

// Token buckets by key (an upload token, a client address). Buckets that have filled up again
// are as good as none and are dropped as the map is swept, once per time a bucket takes to fill:
// the map holds the keys of about that time.
class RateLimiter {
 public:
  // max_keys 0: as many keys as come (the caller bounds them, by checking a token first). Else,
  // while that many keys are in use, a new one waits as a bucket that is empty.
  RateLimiter(double rate, double burst, size_t max_keys = 0);
  // 0 when the call may go ahead, else the seconds until it may.
  double take(const std::string& key);
  // Returns what take() took, for a call that turned out not to count.
  void give_back(const std::string& key);
  size_t keys();

 private:
  struct Bucket {
    double tokens;
    std::chrono::steady_clock::time_point last;
  };
  double rate_, burst_;
  size_t max_keys_;
  std::chrono::duration<double> fill_time_;
  std::mutex mutex_;
  std::map<std::string, Bucket> buckets_;
  std::chrono::steady_clock::time_point swept_;
};

// Keys that failed a check lately (the hashes of unknown tokens and sessions), each for a while,
// at most max_keys of them: the oldest go first.
class NegativeCache {
 public:
  NegativeCache(std::chrono::steady_clock::duration keep, size_t max_keys)
      : keep_(keep), max_keys_(max_keys) {}
  bool contains(const std::string& key);
  void add(const std::string& key);
  size_t size();

 private:
  using Clock = std::chrono::steady_clock;
  void drop_expired(Clock::time_point now);
  const Clock::duration keep_;
  const size_t max_keys_;
  std::mutex mutex_;
  std::map<std::string, Clock::time_point> until_;
  std::deque<std::pair<std::string, Clock::time_point>> order_;  // oldest first
};

// The key a client's requests are counted under: its address, or for IPv6 its /64 (what one
// subscriber gets at the least).
std::string client_key(const std::string& address);

// Wakes idle workers after uploads, from a thread and a connection of its own: one NOTIFY for a
// burst of uploads, none inside an upload's transaction.
class WorkerWaker {
 public:
  explicit WorkerWaker(std::string db_url);
  ~WorkerWaker();
  void wake();

 private:
  void run();
  std::string url_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool pending_ = false, stopping_ = false;
  std::thread thread_;
};

// A bound on the upload bodies held at once: every one may take up to the inflated limit, and
// request threads are many.
class BodySlots {
 public:
  explicit BodySlots(int slots) : free_(slots) {}
  // False when none came free within the wait.
  bool acquire(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!freed_.wait_for(lock, wait, [&] { return free_ > 0; })) return false;
    --free_;
    return true;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++free_;
    freed_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  int free_;
};

// The upload route; its body is read and bounded by the route itself.
constexpr char kUploadPath[] = "/v1/tombstones";

// Client addresses whose logins (or failed checks) are counted at once; more wait (a flood from
// many addresses cannot grow the map).
constexpr size_t kMaxLoginAddresses = 65536;
// Unknown tokens and sessions are answered from memory this long, at most this many at once.
constexpr std::chrono::seconds kUnknownKeep{10};
constexpr size_t kMaxUnknown = 16384;

// A credential checked against the database: found, unknown, or not asked because its client
// has failed too often lately (then wait > 0, the seconds until it may try again).
template <typename T>
struct Checked {
  std::optional<T> found;
  double wait = 0;
};

struct ServerContext {
  ServerContext(const ServeOptions& o, db::Pool* p)
      : options(o),
        pool(p),
        limiter(o.rate, o.burst),
        logins(o.rate, o.burst, kMaxLoginAddresses),
        failed_checks(o.auth_rate, o.auth_burst, kMaxLoginAddresses),
        unknown(kUnknownKeep, kMaxUnknown),
        bodies(o.bodies),
        waker(o.db_url) {}
  ServeOptions options;
  db::Pool* pool;
  RateLimiter limiter;  // uploads, per token
  RateLimiter logins;   // logins, per client address
  RateLimiter failed_checks;  // tokens and sessions that were not found, per client address
  NegativeCache unknown;      // by "kind:" and the SHA-256 of what was not found
  BodySlots bodies;
  WorkerWaker waker;

  // The queue depth, asked of the database at most once a second.
  int64_t queue_depth();
  // The token's app and scope; known tokens are kept for a few seconds, so most requests need no
  // query for them. client: client_key() of the request's address.
  Checked<TokenInfo> token(const std::string& token, const std::string& client);

  // Looks a credential up that may be made up: one found unknown lately is answered from memory;
  // otherwise the client pays from its bucket of failed checks before the database is asked, and
  // is paid back when the credential was good. So a client sending made-up tokens costs the
  // database at most its bucket's rate, and one sent over and over by many costs it nothing.
  template <typename T, typename F>
  Checked<T> check_credential(const std::string& client, const std::string& key, F lookup) {
    if (unknown.contains(key)) return {};
    if (const double wait = failed_checks.take(client); wait > 0) return {std::nullopt, wait};
    std::optional<T> found = with_db(lookup);
    if (found) {
      failed_checks.give_back(client);
    } else {
      unknown.add(key);
    }
    return {std::move(found), 0};
  }

  // Runs f with a pooled connection; once more with a fresh one when the first had been dropped
  // by the server (a restart), so only requests in flight during a restart see an error. f must
  // be safe to run twice.
  template <typename F>
  auto with_db(F f) {
    for (int attempt = 0;; ++attempt) {
      try {
        db::Pool::Lease conn = pool->acquire();
        return f(&*conn);
      } catch (const db::Error& e) {
        if (!e.connection_lost() || attempt == 1) throw;
        pool->drop_idle();
      }
    }
  }

 private:
  struct CachedToken {
    TokenInfo info;
    std::chrono::steady_clock::time_point until;
  };
  std::mutex tokens_mutex_;
  std::map<std::string, CachedToken> tokens_;  // by SHA-256 of the token
  std::mutex depth_mutex_;
  int64_t depth_ = 0;
  std::chrono::steady_clock::time_point depth_at_{};
};

// An id in a path or a query: a positive decimal number and nothing else.
std::optional<int64_t> parse_id(std::string_view text);

// The JSON body of every answer: dumped with invalid UTF-8 replaced, never thrown on.
void send_json(httplib::Response& res, int status, const nlohmann::json& body);
void send_error(httplib::Response& res, int status, const std::string& message);
// Retry-After for a wait in seconds from a RateLimiter, and the JSON 429 with it.
void set_retry_after(httplib::Response& res, double wait);
void send_too_many(httplib::Response& res, double wait, const std::string& message);
// The answer to an exception a route let through: 503 with Retry-After while the database is
// away, else 500.
void answer_exception(httplib::Response& res, std::exception_ptr error);
// Ends the connection once the answer set in res is sent, without reading more of the request:
// for refusals that leave a body unread, whose bytes would otherwise be taken for the next
// request (and for a client that trickles them, keep a thread reading).
void close_after_answer(httplib::Response& res);

// The request's bearer token, checked for scope; on failure the answer (401, 403, or 429 for a
// client that sent too many unknown ones) is set and nothing is returned.
std::optional<TokenInfo> authorize(ServerContext& ctx, const httplib::Request& req,
                                   httplib::Response& res, Scope scope);

// Registers POST /v1/tombstones and the GET routes of the JSON API.
void add_json_routes(httplib::Server& server, ServerContext& ctx);

}  // namespace collector
