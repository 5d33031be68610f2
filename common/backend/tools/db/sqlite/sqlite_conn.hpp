#pragma once
// A SQLite connection over libsqlite3. Opened by file name; "PRAGMA foreign_keys = ON" runs on every new
// connection. The DSN is a file path, optionally followed by "?_busy_timeout=<ms>" (default 5000), or a
// "file:" URI handed to SQLite as it is.
//
// Result values follow the storage class (INTEGER -> int64, REAL -> double, TEXT -> text, BLOB -> Bytes);
// a column declared BOOLEAN reads as bool, one declared DATE, DATETIME or TIMESTAMP as a Time (text in
// SQL/RFC 3339 form or Unix seconds). Times are written as "2006-01-02 15:04:05.999999999+00:00".

#include <memory>
#include <string>

#include "common/backend/tools/db/conn.hpp"

struct sqlite3;
struct sqlite3_value;

namespace tools::db::sqlite {

class SqliteConn final : public Conn {
 public:
  static Result<std::unique_ptr<SqliteConn>> open(const std::string& dsn);
  ~SqliteConn() override;

  Dialect dialect() const override { return Dialect::Sqlite; }

  sqlite3* native() const { return db_; }

  // How a column's values read, by its declared type (see above).
  enum class Reading { Plain, Bool, Time };
  static Reading reading_of(const char* declared_type);
  // One value as a result row holds it.
  static Value read(sqlite3_value* v, Reading reading);

 protected:
  Result<QueryResult> run(std::string_view sql, const Params& params) override;
  Status run_script(std::string_view sql) override;
  Status run_ping() override;
  std::string_view begin_sql() const override { return "BEGIN IMMEDIATE"; }
  bool lost() const override { return db_ == nullptr; }
  void interrupt() override;

 private:
  explicit SqliteConn(sqlite3* db) : db_(db) {}
  platform::Error error(int rc) const;
  sqlite3* db_;
};

}  // namespace tools::db::sqlite
