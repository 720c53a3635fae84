/*
 * Runs the HTTP service and holds the helpers its routes share. serve checks the database schema,
 * configures the library, registers the routes, binds the port and then blocks until a signal
 * stops it. A request passes bound_form_bodies before its route; authorize resolves a bearer token
 * through ServerContext::token, and what a route throws ends in answer_exception. Requests run on
 * several threads, so the rate limiter, the negative cache, the waker and the context's caches
 * each guard their state with a mutex.
 */
#include "server/server.h"

#include <arpa/inet.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <thread>

#include "common/stop_signals.h"
#include "db/migrate.h"
#include "server/context.h"
#include "server/pages.h"
#include "store/text.h"

namespace collector {

// fill_time_ is how long an empty bucket needs to fill up: a burst of 10 at 0.5 per second takes
// 20 seconds. A rate of 0 or less turns the limiter off, and the guard avoids dividing by it.
RateLimiter::RateLimiter(double rate, double burst, size_t max_keys)
    : rate_(rate),
      burst_(burst),
      max_keys_(max_keys),
      fill_time_(rate > 0 ? burst / rate : 0),
      swept_(std::chrono::steady_clock::now()) {}

// Returns 0 when the call may go ahead, having taken one token, or else the seconds until a token
// is there. A refused call takes nothing.
double RateLimiter::take(const std::string& key) {
  if (rate_ <= 0) return 0;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  // A full bucket behaves like a missing one, so those can be dropped. Sweeping at most once per
  // fill_time_ spares most calls the walk over the whole map.
  if (now - swept_ >= fill_time_) {
    for (auto it = buckets_.begin(); it != buckets_.end();) {
      const double elapsed = std::chrono::duration<double>(now - it->second.last).count();
      it = it->second.tokens + elapsed * rate_ >= burst_ ? buckets_.erase(it) : std::next(it);
    }
    swept_ = now;
  }
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    // Only a new key is refused when the map is full; known ones go on with their buckets. The
    // wait runs to the next sweep, but is at least the time one token takes.
    if (max_keys_ != 0 && buckets_.size() >= max_keys_) {
      // Every key in the map took from its bucket since the last sweep: the next one frees some.
      return std::max(1 / rate_, std::chrono::duration<double>(swept_ + fill_time_ - now).count());
    }
    // A new key starts with the full burst, from which this same call takes its first token below.
    it = buckets_.emplace(key, Bucket{burst_, now}).first;
  } else {
    Bucket& b = it->second;
    const double elapsed = std::chrono::duration<double>(now - b.last).count();
    // Refilled on demand by the time passed: 0.5 tokens at 2 per second are 2.5 after one second.
    // The cap keeps a long pause from saving up more than one burst.
    b.tokens = std::min(burst_, b.tokens + elapsed * rate_);
    b.last = now;
  }
  Bucket& b = it->second;
  if (b.tokens >= 1) {
    b.tokens -= 1;
    return 0;
  }
  // With 0.25 tokens left and 0.5 per second, 0.75 are lacking, which takes 1.5 seconds.
  return (1 - b.tokens) / rate_;
}

// Undoes one take. A missing key needs nothing: a swept bucket was full, and a new key would start
// full.
void RateLimiter::give_back(const std::string& key) {
  if (rate_ <= 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = buckets_.find(key);
  if (it != buckets_.end()) it->second.tokens = std::min(burst_, it->second.tokens + 1);
}

size_t RateLimiter::keys() {
  std::lock_guard<std::mutex> lock(mutex_);
  return buckets_.size();
}

// The caller must hold mutex_. order_ lists additions from oldest to newest, so the loop can stop
// at the first entry that is neither expired nor over the limit. A key added at 0 and again at 5
// with a keep of 10 has entries for 10 and 15; at 10 the first is popped while the key stays in
// until_.
void NegativeCache::drop_expired(Clock::time_point now) {
  while (!order_.empty() && (order_.front().second <= now || order_.size() > max_keys_)) {
    const auto it = until_.find(order_.front().first);
    // A key added again has a later time of its own, further back in the order.
    if (it != until_.end() && it->second == order_.front().second) until_.erase(it);
    order_.pop_front();
  }
}

bool NegativeCache::contains(const std::string& key) {
  const auto now = Clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  drop_expired(now);
  const auto it = until_.find(key);
  return it != until_.end() && it->second > now;
}

void NegativeCache::add(const std::string& key) {
  const auto now = Clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  until_[key] = now + keep_;
  // Adding a known key appends a second entry, and the limit counts entries, so repeated additions
  // can push out old keys while until_ holds fewer than max_keys_.
  order_.emplace_back(key, now + keep_);
  drop_expired(now);
}

// Expired keys count until the next contains or add removes them.
size_t NegativeCache::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return until_.size();
}

// Limits go by this key: an IPv6 client is counted by its /64 network, since one host can commonly
// pick any address within it. IPv4 and text that does not parse are returned unchanged.
std::string client_key(const std::string& address) {
  in6_addr v6{};
  // An IPv4-mapped address has its IPv4 part in the last four bytes. Cutting it to a /64 would
  // give all such clients one shared key.
  if (inet_pton(AF_INET6, address.c_str(), &v6) != 1 || IN6_IS_ADDR_V4MAPPED(&v6)) return address;
  char prefix[INET6_ADDRSTRLEN];
  // Clears the last 8 of the 16 bytes, the half that identifies the host; printing the rest again
  // gives one spelling for the whole network.
  std::fill(std::begin(v6.s6_addr) + 8, std::end(v6.s6_addr), 0);
  if (inet_ntop(AF_INET6, &v6, prefix, sizeof prefix) == nullptr) return address;
  return std::string(prefix) + "/64";
}

int64_t ServerContext::queue_depth() {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(depth_mutex_);
    // A depth less than a second old is reused, which keeps frequent callers from each counting in
    // the database.
    if (now - depth_at_ < std::chrono::seconds(1)) return depth_;
  }
  // Queried without the lock, so others are not held up by the database; callers that meet a stale
  // value together may each run the query.
  const int64_t depth = with_db([](db::Connection* conn) { return collector::queue_depth(conn); });
  std::lock_guard<std::mutex> lock(depth_mutex_);
  depth_ = depth;
  // The time from before the query, so the value's age includes the time the query took.
  depth_at_ = now;
  return depth_;
}

WorkerWaker::WorkerWaker(std::string db_url) : url_(std::move(db_url)) {
  // Started in the body, when all members are initialized, because run uses them at once.
  thread_ = std::thread([this] { run(); });
}

WorkerWaker::~WorkerWaker() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    changed_.notify_one();
  }
  thread_.join();
}

// Only sets a flag, so a request never waits for the database here, and several calls before the
// thread gets to it become one NOTIFY.
void WorkerWaker::wake() {
  std::lock_guard<std::mutex> lock(mutex_);
  pending_ = true;
  changed_.notify_one();
}

void WorkerWaker::run() {
  std::unique_ptr<db::Connection> conn;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return pending_ || stopping_; });
      // Stopping comes before a pending wake-up, so the destructor's join does not wait for one
      // more NOTIFY.
      if (stopping_) return;
      // Cleared before the NOTIFY is sent: a wake that arrives during it sets the flag again and
      // gets a round of its own.
      pending_ = false;
    }
    try {
      // Connects on the first wake-up and again after a failure, not in the constructor, so a
      // database that is away does not keep the object from being built.
      if (!conn || conn->broken()) conn = std::make_unique<db::Connection>(url_);
      notify_workers(conn.get());
    } catch (const db::Error&) {
      // Workers poll as well; a wake-up lost while the database is away delays, loses nothing.
      conn.reset();
    }
    // Uploads of the next few milliseconds share the next NOTIFY.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

Checked<TokenInfo> ServerContext::token(const std::string& token, const std::string& client) {
  // The cache is keyed by the hash, so the tokens themselves are not kept in it.
  const std::string key = sha256(token);
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(tokens_mutex_);
    const auto it = tokens_.find(key);
    if (it != tokens_.end() && it->second.until > now) return {it->second.info, 0};
  }
  Checked<TokenInfo> checked = check_credential<TokenInfo>(
      client, "token:" + key, [&](db::Connection* conn) { return find_token(conn, token); });
  // Only found tokens are cached. For 10 seconds the entry answers without the database, so a
  // change to the token there takes up to that long to be noticed.
  if (checked.found) {
    std::lock_guard<std::mutex> lock(tokens_mutex_);
    // Expired entries are not removed one by one; emptying the whole map bounds it, at the cost of
    // looking the tokens up again.
    if (tokens_.size() > 10000) tokens_.clear();
    tokens_[key] = CachedToken{*checked.found, now + std::chrono::seconds(10)};
  }
  return checked;
}

std::optional<int64_t> parse_id(std::string_view text) {
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a positive number: "12x" stops early, "0" and "-5" are not positive,
  // and one too large for 64 bits sets ec.
  if (ec != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

void send_json(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  // The replace handler puts a substitute character for bytes that are not valid UTF-8; by default
  // dump would throw on them.
  res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                  "application/json");
}

void send_error(httplib::Response& res, int status, const std::string& message) {
  send_json(res, status, nlohmann::json{{"error", message}});
}

void set_retry_after(httplib::Response& res, double wait) {
  // Whole seconds, never 0: a wait of 0.3 gives 1 and a wait of 2.5 gives 3, so the client does
  // not return too early.
  res.set_header("Retry-After", std::to_string(static_cast<int>(wait) + 1));
}

void send_too_many(httplib::Response& res, double wait, const std::string& message) {
  set_retry_after(res, wait);
  send_error(res, 429, message);
}

// Returns the token's info, or nothing with the answer already set: 401 for a missing or unknown
// token, 429 with a wait, 403 for the wrong scope.
std::optional<TokenInfo> authorize(ServerContext& ctx, const httplib::Request& req,
                                   httplib::Response& res, Scope scope) {
  const std::string header = req.get_header_value("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  // The scheme is compared with its exact spelling, and a header that ends right after "Bearer "
  // counts as missing.
  if (header.compare(0, kBearer.size(), kBearer) != 0 || header.size() == kBearer.size()) {
    res.set_header("WWW-Authenticate", "Bearer");
    send_error(res, 401, "an Authorization: Bearer TOKEN header is needed");
    return std::nullopt;
  }
  const std::string token = header.substr(kBearer.size());
  const Checked<TokenInfo> checked = ctx.token(token, client_key(req.remote_addr));
  if (checked.wait > 0) {
    send_too_many(res, checked.wait, "too many unknown tokens from this address");
    return std::nullopt;
  }
  const std::optional<TokenInfo>& info = checked.found;
  if (!info) {
    res.set_header("WWW-Authenticate", "Bearer error=\"invalid_token\"");
    send_error(res, 401, "unknown token");
    return std::nullopt;
  }
  // Scopes have to be equal; none includes another.
  if (info->scope != scope) {
    send_error(res, 403, std::string("this token's scope is ") + scope_name(info->scope) +
                             ", the request needs " + scope_name(scope));
    return std::nullopt;
  }
  return info;
}

void answer_exception(httplib::Response& res, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const db::Error& e) {
    // The database is away (restarting): the client retries.
    res.set_header("Retry-After", "2");
    send_error(res, 503, std::string("database unavailable: ") + e.what());
  } catch (const std::exception& e) {
    send_error(res, 500, std::string("internal error: ") + e.what());
  }
}

void close_after_answer(httplib::Response& res) {
  // A status that is no error, or was never set, becomes 500 when there is no body to send.
  if (res.body.empty()) send_error(res, res.status >= 400 ? res.status : 500, "request refused");
  // Shared ownership, because the provider is called after this function has returned.
  auto body = std::make_shared<std::string>(std::move(res.body));
  res.body.clear();
  const std::string type = res.get_header_value("Content-Type");
  res.headers.erase("Content-Type");  // the provider sets it again
  res.set_header("Connection", "close");
  // A provider that reports failure once it has written everything is how the library is told
  // to end the connection after an answer.
  res.set_content_provider(body->size(), type,
                           [body](size_t offset, size_t length, httplib::DataSink& sink) {
                             sink.write(body->data() + offset, length);
                             return false;
                           });
}

namespace {

std::atomic<httplib::Server*> g_server{nullptr};
// Set by the stop callback even when g_server is still null, so a signal during startup is not
// lost.
std::atomic<bool> g_stop_requested{false};

// Other routes than uploads take small forms at most, which the library reads whole into memory
// before the route runs: it bounds only a Content-Length (by --max-body), and inflates gzip and
// reads chunked bodies or bodies without a length to any size. Those are refused before reading.
constexpr size_t kMaxFormBytes = 64 << 10;

httplib::Server::HandlerResponse bound_form_bodies(const httplib::Request& req,
                                                   httplib::Response& res) {
  // The methods whose bodies the library reads.
  const std::string& m = req.method;
  if (m != "POST" && m != "PUT" && m != "PATCH" && m != "DELETE" && m != "PRI")
    return httplib::Server::HandlerResponse::Unhandled;
  if (m == "POST" && req.path == kUploadPath) return httplib::Server::HandlerResponse::Unhandled;
  const std::string encoding = req.get_header_value("Content-Encoding");
  // DELETE may come without a Content-Length, as it usually has no body; the length then reads as
  // 0 and passes the next test.
  if (req.has_header("Transfer-Encoding") || (!req.has_header("Content-Length") && m != "DELETE")) {
    send_error(res, 411, "a body needs a Content-Length here");
  } else if (std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10) >
             kMaxFormBytes) {
    // The limit is 65536 bytes: a length of exactly that passes, 65537 does not. A number too
    // large for the type is read as its maximum and refused as well.
    send_error(res, 413, "body over the limit of " + std::to_string(kMaxFormBytes) + " bytes");
  } else if (!encoding.empty() && encoding != "identity") {
    send_error(res, 415, "Content-Encoding '" + encoding + "': none here");
  } else {
    return httplib::Server::HandlerResponse::Unhandled;
  }
  // The refused body was never read. On a connection kept open, its bytes would be taken for the
  // next request.
  close_after_answer(res);
  return httplib::Server::HandlerResponse::Handled;
}

}  // namespace

int serve(const ServeOptions& options) {
  // Writing to a connection that the client has closed then fails with an error; by default the
  // signal would end the process.
  signal(SIGPIPE, SIG_IGN);
  stop_on_signals([] {
    g_stop_requested = true;
    if (httplib::Server* server = g_server.load()) server->stop();
  });

  db::Pool pool(options.db_url, static_cast<size_t>(options.db_connections));
  try {
    // The lease ends with the try block, so the startup check does not keep a connection from the
    // requests.
    db::Pool::Lease conn = pool.acquire();
    db::require_current_schema(&*conn);
  } catch (const db::Error& e) {
    std::cerr << "sovrek_collect serve: " << e.what() << "\n";
    return 1;
  }
  // Declared after the pool and before the server, so destruction runs the other way: the server
  // goes first, while what its handlers refer to still exists.
  ServerContext ctx(options, &pool);
  httplib::Server server;
  const int threads = options.threads;
  // The library takes ownership of the returned queue. A connection occupies one of these threads
  // while it is open, so options.threads bounds how many are served at once.
  server.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
  server.set_payload_max_length(options.max_body);
  server.set_read_timeout(30, 0);
  server.set_write_timeout(30, 0);
  server.set_keep_alive_max_count(1000);
  // An answer's head and body go out as separate writes: without this, Nagle's algorithm holds
  // the body until the client's delayed acknowledgement of the head, 40 ms per request.
  server.set_tcp_nodelay(true);
  server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
        answer_exception(res, error);
      });
  server.set_pre_routing_handler(bound_form_bodies);
  // Answers the library gives itself (413 from the length limit, 404, 400) get a JSON body too;
  // the service's own have their type set.
  server.set_error_handler(httplib::Server::HandlerWithResponse(
      [&options](const httplib::Request&, httplib::Response& res) {
    // A set Content-Type marks an answer written by the service itself, which must not be
    // replaced.
    if (res.has_header("Content-Type")) return httplib::Server::HandlerResponse::Unhandled;
    std::string message = "HTTP status " + std::to_string(res.status);
    if (res.status == 404) message = "no such resource";
    if (res.status == 400) message = "malformed request";
    if (res.status == 413)
      message = "body over the limit of " + std::to_string(options.max_body) + " bytes";
    send_error(res, res.status, message);
    return httplib::Server::HandlerResponse::Handled;
  }));
  add_json_routes(server, ctx);
  add_page_routes(server, ctx);

  int port = options.port;
  if (port == 0) {
    // Port 0 lets the system choose a free port; the call returns it, or a negative number on
    // failure, which the other branch imitates with -1.
    port = server.bind_to_any_port(options.host.c_str());
  } else if (!server.bind_to_port(options.host.c_str(), port)) {
    port = -1;
  }
  if (port < 0) {
    std::cerr << "sovrek_collect serve: cannot listen on " << options.host << ":" << options.port
              << "\n";
    return 1;
  }
  // Published before the flag is read, while the callback sets the flag before it reads the
  // pointer, so a signal at this moment is seen by at least one side.
  g_server = &server;
  if (g_stop_requested) return 0;  // a signal came while starting
  // Names the port really bound, which matters for port 0, and endl flushes it at once for a
  // process that reads this output through a pipe.
  std::cout << "listening on " << options.host << ":" << port << std::endl;
  const bool ok = server.listen_after_bind();
  // Cleared once listening has ended, so a later signal does not reach a server about to be
  // destroyed.
  g_server = nullptr;
  return ok ? 0 : 1;
}

}  // namespace collector
