#pragma once
// A PostgreSQL connection over libpq. Statements go through PQexecParams (unnamed statements, never
// server-side named prepared statements); results come back as text and are converted by column type OID:
// bool, int2/int4/int8/oid -> int64, float4/float8 -> double, bytea -> Bytes, date/timestamp/timestamptz
// -> Time (timestamp without zone read as UTC), everything else (numeric, json, uuid, arrays...) -> text.
// Parameters: int64 travel as int8, double as float8, bool as bool, bytes as binary bytea; text, uint64
// and times are sent untyped so the server takes the type of the column they meet.
//
//   auto c = PgConn::open("host=127.0.0.1 port=5432 dbname=app user=app");
//   auto n = (*c)->copy_from("users", {"id", "login"}, rows);    // COPY FROM STDIN

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/backend/tools/db/conn.hpp"

struct pg_conn;
struct pg_cancel;

namespace tools::db::postgres {

class PgConn final : public Conn {
 public:
  // Connects with a libpq connection string or URI, unchanged.
  static Result<std::unique_ptr<PgConn>> open(const std::string& dsn);
  ~PgConn() override;

  Dialect dialect() const override { return Dialect::Postgres; }

  // Bulk load with COPY ... FROM STDIN (text format). Returns the number of rows loaded. Table and column
  // names are quoted here; a dotted table name is read as schema.table.
  Result<int64_t> copy_from(std::string_view table, const std::vector<std::string>& columns,
                            const std::vector<std::vector<Value>>& rows);
  // The same, pulling rows from next() until it returns false (or an error, which aborts the COPY).
  Result<int64_t> copy_from(std::string_view table, const std::vector<std::string>& columns,
                            const std::function<Result<bool>(std::vector<Value>& row)>& next);

  // The underlying libpq handle (for LISTEN/NOTIFY and the like).
  pg_conn* native() const { return conn_; }

  // One value in COPY text format ("\N" for null, backslash escapes).
  static void append_copy_value(std::string& out, const Value& v);

 protected:
  Result<QueryResult> run(std::string_view sql, const Params& params) override;
  Status run_script(std::string_view sql) override;
  Status run_ping() override;
  bool lost() const override;
  void interrupt() override;

 private:
  PgConn(pg_conn* c, pg_cancel* cancel) : conn_(c), cancel_(cancel) {}
  std::string type_name(unsigned oid);
  pg_conn* conn_;
  pg_cancel* cancel_;
  std::map<unsigned, std::string> type_names_;
};

}  // namespace tools::db::postgres
