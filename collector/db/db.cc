/*
 * Runs SQL over libpq and turns its failures into Error, whose connection_lost flag tells callers
 * whether a new connection could help. Connection's exec and exec_script hand a failed result to
 * fail, which sets that flag. Pool lends connections through Lease, which gives them back by
 * calling release; its mutex guards the idle list and the count of leases. Because acquire opens a
 * connection only when none is idle, leased and idle ones together stay within size_.
 */
#include "db/db.h"

#include <poll.h>

#include <charconv>

namespace collector::db {

Param text(std::string_view value) { return Param{std::string(value), false}; }
Param bytes(std::string_view value) { return Param{std::string(value), true}; }
Param null() { return Param{}; }
Param number(int64_t value) { return Param{std::to_string(value), false}; }

int64_t Result::int64(int row, int column) const {
  // libpq gives an empty string for SQL NULL, so NULL throws here just as "12abc" does, where
  // parsing stops before the end.
  const std::string_view value = get(row, column);
  int64_t out = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
  if (ec != std::errc() || end != value.data() + value.size()) {
    throw Error("not an integer in column " + std::to_string(column), "", false);
  }
  return out;
}

int64_t Result::affected() const {
  const char* text = PQcmdTuples(result_.get());
  // Commands that count no rows, such as BEGIN, give an empty string.
  return text[0] == '\0' ? 0 : std::stoll(text);
}

Connection::Connection(const std::string& url) : conn_(PQconnectdb(url.c_str()), PQfinish) {
  if (conn_ == nullptr) throw Error("out of memory connecting to the database", "", true);
  if (PQstatus(conn_.get()) != CONNECTION_OK) {
    std::string message = PQerrorMessage(conn_.get());
    while (!message.empty() && message.back() == '\n') message.pop_back();
    throw Error("cannot connect to the database: " + message, "", true);
  }
}

Result Connection::exec(const std::string& sql, const std::vector<Param>& params,
                        bool binary_results) {
  std::vector<const char*> values(params.size());
  std::vector<int> lengths(params.size()), formats(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    // A null pointer sends SQL NULL. The others borrow from params, which outlives the call; the
    // lengths matter only for binary values, since libpq reads text up to its NUL.
    values[i] = params[i].value ? params[i].value->data() : nullptr;
    lengths[i] = params[i].value ? static_cast<int>(params[i].value->size()) : 0;
    formats[i] = params[i].binary ? 1 : 0;
  }
  PGresult* raw = PQexecParams(conn_.get(), sql.c_str(), static_cast<int>(params.size()), nullptr,
                               values.data(), lengths.data(), formats.data(), binary_results ? 1 : 0);
  // Owns raw before the status check, so the result is cleared even when fail throws.
  Result result(raw);
  const ExecStatusType status = raw == nullptr ? PGRES_FATAL_ERROR : PQresultStatus(raw);
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return result;
  fail(raw);
}

void Connection::exec_script(const char* sql) {
  PGresult* raw = PQexec(conn_.get(), sql);
  Result result(raw);
  const ExecStatusType status = raw == nullptr ? PGRES_FATAL_ERROR : PQresultStatus(raw);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) fail(raw);
}

void Connection::fail(PGresult* raw) {
  const char* state = raw == nullptr ? nullptr : PQresultErrorField(raw, PG_DIAG_SQLSTATE);
  std::string message = raw == nullptr ? PQerrorMessage(conn_.get()) : PQresultErrorMessage(raw);
  while (!message.empty() && message.back() == '\n') message.pop_back();
  // Class 57P (operator intervention: shutdown) and 08 (connection exception) leave the session
  // unusable, as does a socket that closed.
  const std::string sqlstate = state == nullptr ? "" : state;
  // On a connection still up, 57P01 (server shutting down) counts as lost, while 57014 (query
  // cancelled) and 23505 do not.
  const bool lost = broken() || sqlstate.rfind("57P", 0) == 0 || sqlstate.rfind("08", 0) == 0;
  throw Error(message, sqlstate, lost);
}

bool Connection::wait_notification(std::chrono::milliseconds timeout) {
  auto drain = [&] {
    bool got = false;
    while (PGnotify* n = PQnotifies(conn_.get())) {
      PQfreemem(n);
      got = true;
    }
    return got;
  };
  PQconsumeInput(conn_.get());
  // An earlier exec may already have read a notification off the socket; poll would not see it and
  // could wait out the timeout.
  if (drain()) return true;
  struct pollfd fd = {PQsocket(conn_.get()), POLLIN, 0};
  if (fd.fd < 0) return false;
  if (poll(&fd, 1, static_cast<int>(timeout.count())) <= 0) return false;
  if (PQconsumeInput(conn_.get()) == 0) return false;  // the connection broke: broken() says so
  return drain();
}

Transaction::Transaction(Connection* conn, const char* begin) : conn_(conn) { conn_->exec(begin); }

Transaction::~Transaction() {
  if (!open_ || conn_->broken()) return;
  // A destructor must not throw, so a failed ROLLBACK ends here.
  try {
    conn_->exec("ROLLBACK");
  } catch (const Error&) {
    // The connection is dropped by its pool when it broke; nothing else to undo.
  }
}

void Transaction::commit() {
  // Cleared first, so a COMMIT that throws is not followed by a ROLLBACK from the destructor.
  open_ = false;
  conn_->exec("COMMIT");
}

// With size 0, acquire would wait forever, hence at least 1.
Pool::Pool(std::string url, size_t size) : url_(std::move(url)), size_(size == 0 ? 1 : size) {}

Pool::Lease Pool::acquire() {
  std::unique_ptr<Connection> conn;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    freed_.wait(lock, [&] { return in_use_ < size_; });
    // The slot is claimed under the lock but the connection is opened outside it, so a slow
    // connect does not hold up other threads. If connecting fails, the slot is given back and a
    // waiter woken.
    ++in_use_;
    if (!idle_.empty()) {
      conn = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!conn) {
    try {
      conn = std::make_unique<Connection>(url_);
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      --in_use_;
      freed_.notify_one();
      throw;
    }
  }
  return Lease(this, std::move(conn));
}

void Pool::drop_idle() {
  // Declared before the lock and so destroyed after it: the connections close with the mutex free.
  std::vector<std::unique_ptr<Connection>> dropped;
  std::lock_guard<std::mutex> lock(mutex_);
  dropped.swap(idle_);
}

void Pool::release(std::unique_ptr<Connection> conn) {
  std::lock_guard<std::mutex> lock(mutex_);
  --in_use_;
  if (!conn->broken()) idle_.push_back(std::move(conn));
  freed_.notify_one();
}

}  // namespace collector::db
