#pragma once
// Fresh databases for one test, on the servers started by scripts/servers.sh; each is dropped (or its
// file removed) when the object goes away. A server that cannot be reached fails the test (see
// servers.hpp). Use them as members of a fixture or as locals:
//
//   tools::testing::PgDatabase pg;                      // CREATE DATABASE kvt_xxxxxxxxxxxx
//   auto conn = pg.connect();                           // std::unique_ptr<db::postgres::PgConn>
//   auto pool = pg.pool();                              // std::shared_ptr<db::Pool>
//   tools::testing::MariaDatabase my;                   // my.dsn(): "kv:kv@tcp(127.0.0.1:53306)/kvt_..."
//   tools::testing::SqliteFile lite;                    // lite.path(): a file in a fresh temporary folder

#include <filesystem>
#include <memory>
#include <string>

#include "common/backend/tools/db/mysql/mysql_conn.hpp"
#include "common/backend/tools/db/pool.hpp"
#include "common/backend/tools/db/postgres/pg_conn.hpp"
#include "common/backend/tools/db/sqlite/sqlite_conn.hpp"
#include "common/backend/tools/testing/servers.hpp"

namespace tools::testing {

class PgDatabase {
 public:
  PgDatabase();
  ~PgDatabase();
  PgDatabase(const PgDatabase&) = delete;
  PgDatabase& operator=(const PgDatabase&) = delete;

  const std::string& name() const { return name_; }
  // "host=127.0.0.1 port=<port> user=postgres dbname=<name>"
  std::string dsn() const;
  // "postgres://postgres@127.0.0.1:<port>/<name>"
  std::string url() const;
  // A new connection (a failure throws ServerUnavailable).
  std::unique_ptr<db::postgres::PgConn> connect() const;
  std::shared_ptr<db::Pool> pool(db::PoolOptions options = {}) const;

 private:
  std::string name_;
};

class MariaDatabase {
 public:
  MariaDatabase();
  ~MariaDatabase();
  MariaDatabase(const MariaDatabase&) = delete;
  MariaDatabase& operator=(const MariaDatabase&) = delete;

  const std::string& name() const { return name_; }
  // "kv:kv@tcp(127.0.0.1:<port>)/<name>?parseTime=true"
  std::string dsn() const;
  std::unique_ptr<db::mysql::MysqlConn> connect() const;
  std::shared_ptr<db::Pool> pool(db::PoolOptions options = {}) const;

 private:
  std::string name_;
};

class SqliteFile {
 public:
  SqliteFile();
  ~SqliteFile();
  SqliteFile(const SqliteFile&) = delete;
  SqliteFile& operator=(const SqliteFile&) = delete;

  // The database file (not created until first opened).
  std::string path() const { return (dir_ / "test.db").string(); }
  // The folder holding it (removed with everything in it at the end).
  const std::filesystem::path& dir() const { return dir_; }
  std::unique_ptr<db::sqlite::SqliteConn> connect() const;
  std::shared_ptr<db::Pool> pool(db::PoolOptions options = {}) const;

 private:
  std::filesystem::path dir_;
};

// A fresh temporary folder removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

}  // namespace tools::testing
