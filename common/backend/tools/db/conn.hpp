#pragma once
// One database connection. Not thread-safe: use one per thread, or take one from a Pool per operation or
// per transaction.
//
//   auto n = conn.exec("UPDATE users SET name = ? WHERE id = ?", {name, id});     // rows affected
//   auto rs = conn.query("SELECT id, name FROM users WHERE id IN (?, ?)", {1, 2});
//   for (const Row& r : rs->rows) { auto name = r.get<std::string>("name"); ... }
//   auto row = conn.query_row("SELECT ...", {...});       // NoRows when nothing matched
//   Status s = conn.transaction([&](Conn& c) -> Status { KV_TRY(c.exec(...)); return {}; });
//
// Statements take '?' placeholders (translated per client: $1.. for libpq); query_native() passes the
// text unchanged in the client's own placeholder syntax. Values are always bound, never spliced.

#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "common/backend/tools/db/db_error.hpp"
#include "common/backend/tools/db/dialect.hpp"
#include "common/backend/tools/db/result.hpp"
#include "common/backend/tools/db/sql_logger.hpp"
#include "common/backend/tools/db/value.hpp"

namespace tools::db {

using Params = std::vector<Value>;

class Conn {
 public:
  virtual ~Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  virtual Dialect dialect() const = 0;

  Result<QueryResult> query(std::string_view sql, const Params& params = {},
                            std::source_location where = std::source_location::current());
  // The statement in the client's own placeholder syntax ($1 for PostgreSQL, ? for the others).
  Result<QueryResult> query_native(std::string_view sql, const Params& params = {},
                                   std::source_location where = std::source_location::current());
  // The first row; an error with the NoRows payload when there is none.
  Result<Row> query_row(std::string_view sql, const Params& params = {},
                        std::source_location where = std::source_location::current());
  // Rows affected.
  Result<int64_t> exec(std::string_view sql, const Params& params = {},
                       std::source_location where = std::source_location::current());
  // Several statements separated by ';' without parameters (schema scripts).
  Status exec_script(std::string_view sql, std::source_location where = std::source_location::current());

  Status begin();
  Status commit();
  Status rollback();
  bool in_transaction() const { return in_tx_; }
  // begin, fn, commit; rollback when fn fails or throws (the exception is passed on).
  Status transaction(const std::function<Status(Conn&)>& fn);

  // The connection is lost or unusable; a pool drops it instead of reusing it.
  virtual bool broken() const = 0;
  virtual Status ping() = 0;

  void set_logger(std::shared_ptr<SqlLogger> logger) { logger_ = std::move(logger); }
  const std::shared_ptr<SqlLogger>& logger() const { return logger_; }

 protected:
  Conn() = default;
  // sql is in the client's own placeholder syntax.
  virtual Result<QueryResult> run(std::string_view sql, const Params& params) = 0;
  virtual Status run_script(std::string_view sql) = 0;
  virtual std::string_view begin_sql() const { return "BEGIN"; }

 private:
  Result<QueryResult> logged(std::string_view native_sql, const Params& params, std::source_location where);
  std::shared_ptr<SqlLogger> logger_;
  bool in_tx_ = false;
};

}  // namespace tools::db
