// PostgreSQL through libpq: one connection, its results and transactions, and a pool that replaces
// connections the server dropped. Every statement takes its values as bound parameters; there is no
// way here to splice a value into SQL text.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace collector::db {

class Error : public std::runtime_error {
 public:
  Error(const std::string& message, std::string sqlstate, bool connection_lost)
      : std::runtime_error(message), sqlstate_(std::move(sqlstate)), lost_(connection_lost) {}
  // Five characters, e.g. 23505 for a unique violation; empty when the server sent none.
  const std::string& sqlstate() const { return sqlstate_; }
  // The connection is gone (server restarted, network): the statement may or may not have run.
  bool connection_lost() const { return lost_; }

 private:
  std::string sqlstate_;
  bool lost_;
};

// One bound parameter: text, SQL NULL, or raw bytes (bytea sent in binary, so NUL bytes pass).
struct Param {
  std::optional<std::string> value;
  bool binary = false;
};
Param text(std::string_view value);
Param bytes(std::string_view value);
Param null();
Param number(int64_t value);
template <typename T>
Param optional(const std::optional<T>& value) {
  if (!value) return null();
  if constexpr (std::is_integral_v<T>) {
    return number(*value);
  } else {
    return text(*value);
  }
}

class Result {
 public:
  explicit Result(PGresult* result) : result_(result, PQclear) {}
  int rows() const { return PQntuples(result_.get()); }
  bool is_null(int row, int column) const { return PQgetisnull(result_.get(), row, column) != 0; }
  std::string_view get(int row, int column) const {
    return std::string_view(PQgetvalue(result_.get(), row, column),
                            static_cast<size_t>(PQgetlength(result_.get(), row, column)));
  }
  std::string str(int row, int column) const { return std::string(get(row, column)); }
  int64_t int64(int row, int column) const;
  std::optional<std::string> optional_str(int row, int column) const {
    if (is_null(row, column)) return std::nullopt;
    return str(row, column);
  }
  // Rows changed by an INSERT/UPDATE/DELETE.
  int64_t affected() const;

 private:
  std::unique_ptr<PGresult, void (*)(PGresult*)> result_;
};

class Connection {
 public:
  // Throws Error when the server cannot be reached.
  explicit Connection(const std::string& url);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Results come as text, or as binary with binary_results (for bytea columns read whole).
  Result exec(const std::string& sql, const std::vector<Param>& params = {},
              bool binary_results = false);
  // Several statements of constant text, no parameters (migrations).
  void exec_script(const char* sql);
  bool broken() const { return PQstatus(conn_.get()) != CONNECTION_OK; }
  // After LISTEN: waits up to timeout for a notification; true when one (or more) came.
  bool wait_notification(std::chrono::milliseconds timeout);

 private:
  [[noreturn]] void fail(PGresult* raw);
  std::unique_ptr<PGconn, void (*)(PGconn*)> conn_;
};

// BEGIN on construction, ROLLBACK on destruction unless committed.
class Transaction {
 public:
  explicit Transaction(Connection* conn, const char* begin = "BEGIN");
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  Connection* conn_;
  bool open_ = true;
};

// Connections for many threads. A connection that broke is closed when returned, and the next
// acquire connects anew, so a restarted server is picked up without anyone noticing but the
// requests that were in flight.
class Pool {
 public:
  Pool(std::string url, size_t size);

  class Lease {
   public:
    Lease(Pool* pool, std::unique_ptr<Connection> conn) : pool_(pool), conn_(std::move(conn)) {}
    Lease(Lease&& other) noexcept = default;
    ~Lease() {
      if (conn_) pool_->release(std::move(conn_));
    }
    Connection* operator->() { return conn_.get(); }
    Connection& operator*() { return *conn_; }

   private:
    Pool* pool_;
    std::unique_ptr<Connection> conn_;
  };

  // Waits for a free slot; throws Error (connection_lost) when the server cannot be reached.
  Lease acquire();
  // Closes every idle connection: after one was found dropped (a server restart), the others are
  // from the same server and dropped too.
  void drop_idle();
  const std::string& url() const { return url_; }

 private:
  void release(std::unique_ptr<Connection> conn);

  std::string url_;
  size_t size_;
  size_t in_use_ = 0;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::mutex mutex_;
  std::condition_variable freed_;
};

}  // namespace collector::db
