#pragma once
// A PostgreSQL connection over libpq. Statements go through PQexecParams (unnamed statements) unless the
// connection was opened with a statement cache: then a query (SELECT, WITH, INSERT, UPDATE, DELETE, VALUES)
// whose text and parameter types come back is prepared once on the server under a name of this connection
// and executed with its values bound, so the server parses it once. The cache is bounded (the least recently
// used statement goes), forgets everything after a schema change made through the connection (a script,
// CREATE, ALTER, DROP ...), and a statement the server no longer knows or must re-plan to another result type
// is forgotten and, outside a transaction, run again unprepared. (Connection poolers that hand a session's
// statements to other server sessions need the cache off.)
// Results come back as text and are converted by column type OID:
// bool, int2/int4/int8/oid -> int64, float4/float8 -> double, bytea -> Bytes, date/timestamp/timestamptz
// -> Time (timestamp without zone read as UTC), everything else (numeric, json, uuid, arrays...) -> text.
// Parameters: int64 travel as int8, double as float8, bool as bool, bytes as binary bytea; text, uint64
// and times are sent untyped so the server takes the type of the column they meet.
//
//   auto c = PgConn::open("host=127.0.0.1 port=5432 dbname=app user=app");
//   auto n = (*c)->copy_from("users", {"id", "login"}, rows);    // COPY FROM STDIN

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/backend/tools/db/conn.hpp"

struct pg_conn;
struct pg_cancel;
struct pg_result;

namespace tools::db::postgres {

struct PgOptions {
  // Prepare repeated queries once per connection (see above).
  bool cache_statements = false;
  // Prepared statements kept at most per connection.
  std::size_t max_cached_statements = 256;
};

class PgConn final : public Conn {
 public:
  // Connects with a libpq connection string or URI, unchanged.
  static Result<std::unique_ptr<PgConn>> open(const std::string& dsn, PgOptions options = {});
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

  // Statements prepared on the server and kept by this connection now.
  std::size_t cached_statements() const { return prepared_.size(); }

 protected:
  Result<QueryResult> run(std::string_view sql, const Params& params) override;
  Status run_script(std::string_view sql) override;
  Status run_ping() override;
  bool lost() const override;
  void interrupt() override;

 private:
  PgConn(pg_conn* c, pg_cancel* cancel, PgOptions options) : conn_(c), cancel_(cancel), options_(options) {}
  std::string type_name(unsigned oid);
  // Runs one statement, prepared from the cache when it qualifies; the result is the caller's to clear.
  // columns is pointed at the prepared statement's last result columns (nullptr when it ran unprepared).
  ::pg_result* execute(const std::string& sql, int n, const unsigned* types, const char* const* values,
                       const int* lengths, const int* formats, std::shared_ptr<const Columns>** columns);
  // Forgets every prepared statement (deallocated on the server now, or before the next one is prepared).
  void forget_statements();
  // Deallocates what forget_statements left on the server, when no transaction is open.
  void settle_statements();
  pg_conn* conn_;
  pg_cancel* cancel_;
  PgOptions options_;
  std::map<unsigned, std::string> type_names_;
  struct Prepared {
    std::string name;
    std::uint64_t used = 0;
    // The columns its last result had, shared by the next result with the same names and types.
    std::shared_ptr<const Columns> columns;
  };
  std::unordered_map<std::string, Prepared> prepared_;  // by text and parameter types
  std::unordered_map<std::string, int> seen_;           // texts met once, not prepared yet
  std::vector<std::string> stale_;                      // names still to deallocate
  bool deallocate_all_ = false;                         // every name still to deallocate
  std::uint64_t uses_ = 0;
  std::uint64_t next_name_ = 0;
};

}  // namespace tools::db::postgres
