#include "server/server.h"

#include <signal.h>

#include <cmath>
#include <iostream>
#include <thread>

#include "db/migrate.h"
#include "server/context.h"
#include "server/pages.h"

namespace collector {

double RateLimiter::take(const std::string& key) {
  if (rate_ <= 0) return 0;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  auto [it, fresh] = buckets_.try_emplace(key, Bucket{burst_, now});
  Bucket& b = it->second;
  if (!fresh) {
    const double elapsed = std::chrono::duration<double>(now - b.last).count();
    b.tokens = std::min(burst_, b.tokens + elapsed * rate_);
    b.last = now;
  }
  if (b.tokens >= 1) {
    b.tokens -= 1;
    return 0;
  }
  // Every token seen stays in the map; a map of hashes of valid tokens only (the caller checks
  // the token first) stays as small as the token table.
  return (1 - b.tokens) / rate_;
}

int64_t ServerContext::queue_depth() {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(depth_mutex_);
    if (now - depth_at_ < std::chrono::seconds(1)) return depth_;
  }
  const int64_t depth = with_db([](db::Connection* conn) { return collector::queue_depth(conn); });
  std::lock_guard<std::mutex> lock(depth_mutex_);
  depth_ = depth;
  depth_at_ = now;
  return depth_;
}

void send_json(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                  "application/json");
}

void send_error(httplib::Response& res, int status, const std::string& message) {
  send_json(res, status, nlohmann::json{{"error", message}});
}

std::optional<TokenInfo> authorize(ServerContext& ctx, const httplib::Request& req,
                                   httplib::Response& res, Scope scope) {
  const std::string header = req.get_header_value("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (header.compare(0, kBearer.size(), kBearer) != 0 || header.size() == kBearer.size()) {
    res.set_header("WWW-Authenticate", "Bearer");
    send_error(res, 401, "an Authorization: Bearer TOKEN header is needed");
    return std::nullopt;
  }
  const std::string token = header.substr(kBearer.size());
  std::optional<TokenInfo> info =
      ctx.with_db([&](db::Connection* conn) { return find_token(conn, token); });
  if (!info) {
    res.set_header("WWW-Authenticate", "Bearer error=\"invalid_token\"");
    send_error(res, 401, "unknown token");
    return std::nullopt;
  }
  if (info->scope != scope) {
    send_error(res, 403, std::string("this token's scope is ") + scope_name(info->scope) +
                             ", the request needs " + scope_name(scope));
    return std::nullopt;
  }
  return info;
}

namespace {

httplib::Server* g_server = nullptr;

// Signals are taken by one thread that stops the server; the request threads never see them.
void stop_on_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int signal_number = 0;
  sigwait(&set, &signal_number);
  if (g_server != nullptr) g_server->stop();
}

}  // namespace

int serve(const ServeOptions& options) {
  signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  db::Pool pool(options.db_url, static_cast<size_t>(options.db_connections));
  try {
    db::Pool::Lease conn = pool.acquire();
    db::require_current_schema(&*conn);
  } catch (const db::Error& e) {
    std::cerr << "sovrek_collect serve: " << e.what() << "\n";
    return 1;
  }
  ServerContext ctx(options, &pool);
  httplib::Server server;
  const int threads = options.threads;
  server.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
  server.set_payload_max_length(options.max_body);
  server.set_read_timeout(30, 0);
  server.set_write_timeout(30, 0);
  server.set_keep_alive_max_count(1000);
  server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
        try {
          std::rethrow_exception(error);
        } catch (const db::Error& e) {
          // The database is away (restarting): the client retries.
          res.set_header("Retry-After", "2");
          send_error(res, 503, std::string("database unavailable: ") + e.what());
        } catch (const std::exception& e) {
          send_error(res, 500, std::string("internal error: ") + e.what());
        }
      });
  // Answers the library gives itself (413 from the length limit, 404, 400) get a JSON body too.
  server.set_error_handler(httplib::Server::HandlerWithResponse(
      [&options](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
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
    port = server.bind_to_any_port(options.host.c_str());
  } else if (!server.bind_to_port(options.host.c_str(), port)) {
    port = -1;
  }
  if (port < 0) {
    std::cerr << "sovrek_collect serve: cannot listen on " << options.host << ":" << options.port
              << "\n";
    return 1;
  }
  g_server = &server;
  std::thread signals(stop_on_signals);
  signals.detach();
  std::cout << "listening on " << options.host << ":" << port << std::endl;
  const bool ok = server.listen_after_bind();
  g_server = nullptr;
  return ok ? 0 : 1;
}

}  // namespace collector
