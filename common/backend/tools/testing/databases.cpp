#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/ctx.hpp"

#include <fmt/format.h>

#include <gtest/gtest.h>

namespace tools::testing {

namespace {

std::string pg_dsn(const std::string& db) {
  return fmt::format("host={} port={} user=postgres dbname={} connect_timeout=5", kHost, pg_port(), db);
}
std::string maria_dsn(const std::string& db) {
  return fmt::format("kv:kv@tcp({}:{})/{}?parseTime=true&timeout=5s", kHost, mariadb_port(), db);
}

std::unique_ptr<db::postgres::PgConn> pg_connect(const std::string& db) {
  auto c = db::postgres::PgConn::open(pg_dsn(db));
  if (!c) server_unavailable("PostgreSQL", "pg", pg_port(), c.error().what());
  return std::move(*c);
}

std::unique_ptr<db::mysql::MysqlConn> maria_connect(const std::string& db) {
  auto c = db::mysql::MysqlConn::open(maria_dsn(db));
  if (!c) server_unavailable("MariaDB", "mariadb", mariadb_port(), c.error().what());
  return std::move(*c);
}

std::filesystem::path make_temp_dir() {
  auto base = std::filesystem::temp_directory_path();
  for (int i = 0; i < 100; ++i) {
    auto p = base / unique_name("kvtest");
    std::error_code ec;
    if (std::filesystem::create_directory(p, ec)) return p;
  }
  throw std::runtime_error("cannot create a temporary folder under " + base.string());
}

template <class C>
db::ConnFactory factory_of(std::function<platform::Result<std::unique_ptr<C>>()> open) {
  return [open]() -> platform::Result<std::unique_ptr<db::Conn>> {
    auto c = open();
    if (!c) return std::unexpected(c.error());
    return std::unique_ptr<db::Conn>(std::move(*c));
  };
}

}  // namespace

PgDatabase::PgDatabase() : name_(unique_name("kvt")) {
  auto admin = pg_connect("postgres");
  auto r = admin->exec_script(::tools::testing::test_ctx(),
                              "CREATE DATABASE " + db::quote_ident(db::Dialect::Postgres, name_));
  if (!r) throw std::runtime_error("CREATE DATABASE " + name_ + " failed: " + r.error().what());
}

PgDatabase::~PgDatabase() {
  auto admin = db::postgres::PgConn::open(pg_dsn("postgres"));
  if (!admin) return;
  (void)(*admin)->exec_script(
      ::tools::testing::test_ctx(),
      "DROP DATABASE IF EXISTS " + db::quote_ident(db::Dialect::Postgres, name_) + " WITH (FORCE)");
}

std::string PgDatabase::dsn() const { return pg_dsn(name_); }
std::string PgDatabase::url() const { return fmt::format("postgres://postgres@{}:{}/{}", kHost, pg_port(), name_); }
std::unique_ptr<db::postgres::PgConn> PgDatabase::connect() const { return pg_connect(name_); }

std::shared_ptr<db::Pool> PgDatabase::pool(db::PoolOptions options) const {
  std::string dsn = this->dsn();
  return db::Pool::create(db::Dialect::Postgres,
                          factory_of<db::postgres::PgConn>([dsn] { return db::postgres::PgConn::open(dsn); }), options);
}

MariaDatabase::MariaDatabase() : name_(unique_name("kvt")) {
  auto admin = maria_connect("");
  auto r =
      admin->exec_script(::tools::testing::test_ctx(), "CREATE DATABASE " + db::quote_ident(db::Dialect::Mysql, name_) +
                                                           " CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci");
  if (!r) throw std::runtime_error("CREATE DATABASE " + name_ + " failed: " + r.error().what());
}

MariaDatabase::~MariaDatabase() {
  auto admin = db::mysql::MysqlConn::open(maria_dsn(""));
  if (!admin) return;
  (void)(*admin)->exec_script(::tools::testing::test_ctx(),
                              "DROP DATABASE IF EXISTS " + db::quote_ident(db::Dialect::Mysql, name_));
}

std::string MariaDatabase::dsn() const { return maria_dsn(name_); }
std::unique_ptr<db::mysql::MysqlConn> MariaDatabase::connect() const { return maria_connect(name_); }

std::shared_ptr<db::Pool> MariaDatabase::pool(db::PoolOptions options) const {
  std::string dsn = this->dsn();
  return db::Pool::create(db::Dialect::Mysql,
                          factory_of<db::mysql::MysqlConn>([dsn] { return db::mysql::MysqlConn::open(dsn); }), options);
}

SqliteFile::SqliteFile() : dir_(make_temp_dir()) {}

SqliteFile::~SqliteFile() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::unique_ptr<db::sqlite::SqliteConn> SqliteFile::connect() const {
  auto c = db::sqlite::SqliteConn::open(path());
  if (!c) throw std::runtime_error("opening " + path() + " failed: " + c.error().what());
  return std::move(*c);
}

std::shared_ptr<db::Pool> SqliteFile::pool(db::PoolOptions options) const {
  // Writers queue on SQLite's file lock; a loaded test machine can keep one waiting past the default 5 s.
  std::string p = path() + "?_busy_timeout=60000";
  return db::Pool::create(db::Dialect::Sqlite,
                          factory_of<db::sqlite::SqliteConn>([p] { return db::sqlite::SqliteConn::open(p); }), options);
}

TempDir::TempDir() : dir_(make_temp_dir()) {}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace tools::testing
