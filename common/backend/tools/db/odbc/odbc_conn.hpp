#pragma once
// One connection through unixODBC (the SQL Server driver FreeTDS, the PostgreSQL driver, a Vertica
// driver). Statements take "?" parameters, always bound (SQLBindParameter); rows are read with SQLFetch
// into the database layer's values (DECIMAL and NUMERIC as doubles). A context that ends cancels the running statement
// (SQLCancel). Not thread-safe: one per thread, or one per call from OdbcPool.
//
//   auto c = OdbcConn::open("Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=5432;Database=app;Uid=u;Pwd=p;");
//   auto rs = (*c)->query(ctx, "SELECT id, name FROM t WHERE id = ?", {42});

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/backend/tools/db/result.hpp"
#include "common/backend/tools/db/value.hpp"
#include "common/backend/tools/platform/ctx.hpp"

namespace tools::db::odbc {

using platform::Ctx;
using platform::Result;
using platform::Status;
using Params = std::vector<Value>;

class OdbcConn {
 public:
  // A connection string in ODBC's keyword=value; form. Errors never repeat the string (it holds secrets).
  static Result<std::unique_ptr<OdbcConn>> open(const std::string& connection_string);
  ~OdbcConn();
  OdbcConn(const OdbcConn&) = delete;
  OdbcConn& operator=(const OdbcConn&) = delete;

  // Rows of a statement; columns carry the ODBC type name ("INTEGER", "VARCHAR", "TIMESTAMP" ...) and the
  // SQL type code.
  Result<QueryResult> query(const Ctx& ctx, std::string_view sql, const Params& params = {});
  // Rows affected.
  Result<int64_t> exec(const Ctx& ctx, std::string_view sql, const Params& params = {});
  // The result columns of a statement without running it through (SQLPrepare + SQLDescribeCol).
  Result<Columns> describe(std::string_view sql);

  Status begin();
  Status commit();
  Status rollback();
  bool in_transaction() const { return in_tx_; }
  // Lost or unusable (a communication failure was reported).
  bool broken() const { return broken_; }
  Status ping(const Ctx& ctx);

 private:
  OdbcConn() = default;
  Result<QueryResult> run(const Ctx& ctx, std::string_view sql, const Params& params, bool fetch);
  Status end_tx(bool commit);

  void* env_ = nullptr;  // SQLHENV
  void* dbc_ = nullptr;  // SQLHDBC
  bool in_tx_ = false;
  bool broken_ = false;
};

// A small pool of ODBC connections of one connection string, safe for concurrent use.
class OdbcPool {
 public:
  explicit OdbcPool(std::string connection_string, std::size_t max_idle = 4);
  ~OdbcPool();

  class Lease {
   public:
    Lease(OdbcPool* pool, std::unique_ptr<OdbcConn> c) : pool_(pool), conn_(std::move(c)) {}
    Lease(Lease&&) noexcept = default;
    ~Lease();
    OdbcConn* operator->() const { return conn_.get(); }
    OdbcConn& operator*() const { return *conn_; }

   private:
    OdbcPool* pool_;
    std::unique_ptr<OdbcConn> conn_;
  };

  Result<Lease> acquire();
  // Closes the idle connections; later acquires open new ones.
  void close();

 private:
  void give_back(std::unique_ptr<OdbcConn> c);
  std::string connection_string_;
  std::size_t max_idle_;
  std::mutex mu_;
  std::vector<std::unique_ptr<OdbcConn>> idle_;
};

// The connection string with the values of PWD/Password (any case) replaced by "xxxxx".
std::string redact_connection_string(std::string_view s);

}  // namespace tools::db::odbc
