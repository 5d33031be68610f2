#pragma once
// A MySQL / MariaDB connection over libmariadb. Every statement is a prepared statement with MYSQL_BIND
// parameters (prepared, run and closed each time); results are typed by field type: integers -> int64
// (uint64 for UNSIGNED columns), FLOAT/DOUBLE -> double, DATE/DATETIME/TIMESTAMP -> Time (read as UTC),
// binary strings and BLOBs -> Bytes, everything else (DECIMAL, TIME, text, JSON) -> text.
//
//   auto c = MysqlConn::open("kv:kv@tcp(127.0.0.1:3306)/meta?parseTime=true");

#include <memory>
#include <string>

#include "common/backend/tools/db/conn.hpp"
#include "common/backend/tools/db/mysql/mysql_dsn.hpp"

struct st_mysql;

namespace tools::db::mysql {

class MysqlConn final : public Conn {
 public:
  // Connects with a DSN in the driver syntax of mysql_dsn.hpp.
  static Result<std::unique_ptr<MysqlConn>> open(const std::string& dsn);
  static Result<std::unique_ptr<MysqlConn>> open(const MysqlDsn& dsn);
  ~MysqlConn() override;

  Dialect dialect() const override { return Dialect::Mysql; }

  st_mysql* native() const { return m_; }

 protected:
  Result<QueryResult> run(std::string_view sql, const Params& params) override;
  Status run_script(std::string_view sql) override;
  Status run_ping() override;
  std::string_view begin_sql() const override { return "START TRANSACTION"; }
  bool lost() const override { return broken_; }
  // "KILL QUERY <this connection's id>" sent from a short-lived side connection.
  void interrupt() override;

 private:
  MysqlConn(st_mysql* m, MysqlDsn dsn);
  platform::Error error(unsigned code, const char* state, const char* msg);
  st_mysql* m_;
  MysqlDsn dsn_;
  unsigned long thread_id_ = 0;
  bool broken_ = false;
};

}  // namespace tools::db::mysql
