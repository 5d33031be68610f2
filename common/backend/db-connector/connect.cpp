/*
 * Opens SQL databases by kind name, and Redis clients, checking each link with a ping under a
 * timeout. OpenDB turns the options into a Config, picks a connection factory, and hands pool and
 * logger to a DB, reporting failures as a Result. ConnectDB calls it but prints the error and ends
 * the process, while ConnectRedis logs a failed ping and still returns the client with the status.
 */
#include "common/backend/db-connector/connect.hpp"

#include <cstdio>
#include <ctime>
#include <algorithm>
#include <thread>
#include <fmt/format.h>

#include "common/backend/tools/db/mysql/mysql_conn.hpp"
#include "common/backend/tools/logging/writers.hpp"
#include "common/backend/tools/db/postgres/pg_conn.hpp"
#include "common/backend/tools/db/sqlite/sqlite_conn.hpp"

namespace db_connector {

using tools::platform::Error;
using tools::platform::fail;
using tools::platform::Result;

namespace {

template <class C, class... Options>
db::ConnFactory factory(std::string dsn, Options... options) {
  // Captures by value because the pool keeps the factory and calls it after OpenDB's arguments may
  // be gone. Each call opens a new connection.
  return [dsn, options...]() -> Result<std::unique_ptr<db::Conn>> {
    auto c = C::open(dsn, options...);
    if (!c) return std::unexpected(c.error());
    return std::unique_ptr<db::Conn>(std::move(*c));
  };
}

// _Exit runs no destructors or exit handlers, so pending log lines and stdio buffers must be
// flushed first.
[[noreturn]] void die() {
  tools::logging::AsyncWriter::flush_all();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace

db::PoolOptions Config::default_pool_options() {
  db::PoolOptions o;
  // May be 0 when the count is unknown; the lower bound then gives 4 connections, while 8 cores
  // give 16.
  size_t cores = std::thread::hardware_concurrency();
  o.max_open = std::max<size_t>(4, 2 * cores);
  o.max_idle = o.max_open;
  return o;
}

std::string log_stamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  // The trailing space lets callers append the message directly.
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

namespace {

// A type of its own, like OptionFailed, so that ConnectDB can tell these errors from connection
// errors.
struct Unsupported : tools::platform::ErrorPayload {
  std::string kind;
  std::string text() const override { return "Structure DB driver `" + kind + "` type unsupported"; }
};
struct OptionFailed : tools::platform::ErrorPayload {
  std::string message;
  std::string text() const override { return message; }
};

}  // namespace

Result<std::shared_ptr<DB>> OpenDB(const std::string& kind, const std::string& dsn,
                                   const std::vector<Option>& options) {
  Config cfg;
  // Options apply in order, so a later one can override an earlier one. Empty ones are skipped,
  // and the first failure returns before anything is opened.
  for (const auto& opt : options) {
    if (!opt) continue;
    if (auto s = opt(cfg); !s) {
      OptionFailed of;
      of.message = s.error().what();
      return std::unexpected(Error::of(of));
    }
  }
  db::ConnFactory f;
  db::Dialect d;
  if (kind == "mysql") {
    f = factory<db::mysql::MysqlConn>(dsn);
    d = db::Dialect::Mysql;
  } else if (kind == "sqlite") {
    f = factory<db::sqlite::SqliteConn>(dsn);
    d = db::Dialect::Sqlite;
  } else if (kind == "postgres") {
    f = factory<db::postgres::PgConn>(dsn, db::postgres::PgOptions{.cache_statements = cfg.statement_cache});
    d = db::Dialect::Postgres;
  } else {
    Unsupported u;
    u.kind = kind;
    return std::unexpected(Error::of(u));
  }
  auto logger = std::make_shared<db::WriterSqlLogger>(cfg.log, cfg.log_writer);
  auto pool = db::Pool::create(d, std::move(f), cfg.pool);
  pool->set_logger(logger);
  {
    // Opens and checks the connection once.
    const tools::platform::Ctx check = tools::platform::Ctx().with_timeout(kOpenCheckTimeout);
    // Makes a bad address or login fail here rather than at the first query. The block releases
    // the connection before the pool moves into the DB.
    auto c = pool->acquire(check);
    if (!c) return std::unexpected(c.error());
    if (auto p = (*c)->ping(check); !p) return std::unexpected(p.error());
  }
  return std::make_shared<DB>(std::move(pool), std::move(logger), cfg.clock);
}

std::shared_ptr<DB> ConnectDB(const std::string& kind, const std::string& dsn, const std::vector<Option>& options) {
  auto r = OpenDB(kind, dsn, options);
  if (r) return *r;
  const Error& e = r.error();
  if (e.is<Unsupported>() || e.is<OptionFailed>()) {
    std::string line = log_stamp() + e.what() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  } else {
    std::string line = e.what();
    // Keeps a multi-line driver error on a single output line.
    for (char& c : line)
      if (c == '\n') c = ' ';
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  // Does not return, so no value is needed after it.
  die();
}

std::pair<std::shared_ptr<tools::redis::Client>, Status> ConnectRedis(const std::string& host, const std::string& port,
                                                                      const std::string& password,
                                                                      const std::string& username, int db) {
  tools::redis::Options o;
  o.host = host;
  try {
    // stoi throws for text without a leading number and for overflow; both give port 0.
    o.port = std::stoi(port);
  } catch (...) {
    o.port = 0;
  }
  o.password = password;
  o.username = username;
  o.db = db;
  auto client = tools::redis::Client::create(o);
  Status s = client->ping(tools::platform::Ctx().with_timeout(kOpenCheckTimeout));
  if (!s) {
    std::string line = log_stamp() + "Cannot Ping: " + s.error().what() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  return {client, s};
}

}  // namespace db_connector
